// The commands with a lease (--buffer): provision, run, sync and release, through one lease keeper
// (line/lease_keeper.h).
#include "commands/commands.h"

#include "commands/import_file.h"
#include "common/clock.h"
#include "dashboard/serve.h"
#include "dashboard/status_json.h"
#include "keys/seal.h"
#include "keys/secret_memory.h"
#include "keys/token.h"
#include "line/lease_keeper.h"
#include "line/provision.h"
#include "line/run.h"
#include "messages.h"
#include "record/journal/verify.h"
#include "record/lease/lease.h"
#include "record/store.h"
#include "settings.h"
#include "station_args.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// After a device, or for sync: the buffer's rows uploaded, and (size > 0) the lease topped up
// when it fell under half. Returns the rows still waiting, or -1 (printed).
static long long sync_lease(KeyStore *central, KeyStore *buffer, const char *station,
                            long long size, bool quiet) {
    LeaseCounts counts;
    long long uploaded = keep_lease(central, buffer, station, size, &counts);
    if (uploaded < 0)
        return -1;
    if (!quiet)
        std::printf("uploaded %lld journal %s; %lld %s free in %s\n", uploaded,
                    uploaded == 1 ? "row" : "rows", counts.free, keys_word(counts.free),
                    buffer->name);
    return counts.waiting;
}

// Opens the pool of --db once a device's rows are to go up (or the lease is empty): only the pool
// this station pinned, whose record the buffer was made from; another (--db naming a pool the
// station is also enrolled in) gets nothing of this buffer. Returns whether it is open (*opened:
// whether the pool answered at all).
static bool reach_own_pool(const StationArgs *args, const PoolSecret *secret, KeyStore *central,
                           bool *opened, const KeyStore *buffer) {
    *opened = store_open(args->db, false, central) == 0;
    if (!*opened)
        return false;
    bool own = secret == nullptr || check_pinned(central, args->secret_key, secret) == 0;
    if (own && std::strcmp(central->public_key, buffer->public_key) != 0) {
        print_error("%s holds a lease of another pool than %s: nothing of it goes there",
                    buffer->name, args->db);
        own = false;
    }
    if (!own)
        store_close(central);
    return own;
}

} // namespace

// provision, run, sync and release with a lease (--buffer). provision asks the pool nothing on the
// device's way, unless the buffer is not made yet or holds no free key; its rows go up after.
int leased_command(const StationArgs *args, PoolSecret *secret, const char *station) {
    KeyStore central, buffer;
    bool provisioning = args->command == StationCommand::PROVISION;
    bool running = args->command == StationCommand::RUN;
    bool reached = false;
    if (!provisioning || access(args->buffer, F_OK) != 0) {
        reached = store_open(args->db, false, &central) == 0;
        if (!reached && !provisioning && !running)
            return STATION_FAILED;
    }
    // Nothing is leased nor uploaded for a station that has not pinned the pool's key, or whose
    // pin is not the key the pool's record names.
    if (reached && secret != nullptr &&
        (seal_read_station_secret(args->secret_key, central.public_key, secret) != 0 ||
         check_pinned(&central, args->secret_key, secret) != 0)) {
        store_close(&central);
        return STATION_FAILED;
    }
    if (lease_open(reached ? &central : nullptr, args->buffer, station, &buffer) != 0) {
        if (reached)
            store_close(&central);
        return STATION_FAILED;
    }
    int status = STATION_DONE;
    // The rows name the pool by the key its record has: the pool's, or the buffer's copy of it.
    if (name_the_pool(reached ? &central : &buffer, secret, false) != 0)
        status = STATION_FAILED;
    LeaseCounts counts;
    if (lease_counts(&buffer, station, &counts) != 0)
        status = STATION_FAILED;
    if (provisioning && status == STATION_DONE) {
        bool opened_first = false;
        if (counts.free == 0 && !reached && secret != nullptr &&
            seal_read_station_secret(args->secret_key, buffer.public_key, secret) != 0)
            status = STATION_FAILED;
        if (status == STATION_DONE && counts.free == 0 && !reached)
            reached = reach_own_pool(args, secret, &central, &opened_first, &buffer);
        // (An upload that fails here stops no device the lease still serves.)
        if (reached && lease_runs_low(&counts, args->lease) &&
            sync_lease(&central, &buffer, station, args->lease, true) < 0) {
            store_close(&central);
            reached = false;
        }
        if (status == STATION_DONE && lease_counts(&buffer, station, &counts) != 0)
            status = STATION_FAILED;
        if (status == STATION_DONE &&
            (check_enrolled(&buffer, args->secret_key, station, secret, true) != 0 ||
             lease_check_head(&buffer, station, secret) != 0))
            status = STATION_FAILED;
        const Actor actor = {station, nullptr, secret};
        if (status == STATION_DONE)
            status = provision_device(&buffer, secret, args, &actor,
                                      reached || counts.free > 0
                                          ? nullptr
                                          : "the pool is out of reach and nothing is leased");
        // Off the device's way: its rows go up now, or wait for the pool.
        bool opened = reached;
        if (!reached)
            reached = reach_own_pool(args, secret, &central, &opened, &buffer);
        // (What stopped an upload the pool answered is printed above it.)
        if (!opened)
            print_error("the pool is out of reach: this station's record waits in %s (sync)",
                        args->buffer);
        else if (!reached || sync_lease(&central, &buffer, station, args->lease, true) < 0)
            print_error("this station's record waits in %s (sync)", args->buffer);
    } else if (running && status == STATION_DONE) {
        if (reached && sync_lease(&central, &buffer, station, args->lease, true) < 0) {
            store_close(&central);
            reached = false;
        }
        status = check_enrolled(&buffer, args->secret_key, station, secret, true) != 0 ||
                         lease_check_head(&buffer, station, secret) != 0
                     ? STATION_FAILED
                     : run_station(args, secret, station, &buffer, &central, reached);
        reached = false; // closed by the run
    } else if (status == STATION_DONE && secret != nullptr &&
               lease_check_head(&buffer, station, secret) != 0) {
        status = STATION_FAILED;
    } else if (args->command == StationCommand::SYNC && status == STATION_DONE) {
        // The upload (by a station pinned to this pool's key, checked above), and the keys the
        // pool took out of the lease dropped; nothing more leased: a station stopped (its keys
        // given back) leases none again so.
        long long waiting = sync_lease(&central, &buffer, station, 0, false);
        if (waiting > 0)
            print_error("%lld journal %s still wait for upload", waiting,
                        waiting == 1 ? "row" : "rows");
        status = waiting == 0 ? STATION_DONE : STATION_FAILED;
    } else if (status == STATION_DONE) {
        long long given = lease_give_back(&central, &buffer, station);
        if (given >= 0)
            std::printf("gave %lld %s back to the pool\n", given, keys_word(given));
        status = given >= 0 ? STATION_DONE : STATION_FAILED;
    }
    store_close(&buffer);
    if (reached)
        store_close(&central);
    return status;
}
