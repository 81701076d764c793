// The pool's commands: import, retire, status, enroll, revoke, stations, station-key.
#include "commands/commands.h"

#include "commands/import_file.h"
#include "common/clock.h"
#include "common/station_name.h"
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

// "1 key", "2 keys".
const char *keys_word(long long count) {
    // Only 1 is singular, so a count of nothing reads "0 keys".
    return count == 1 ? "key" : "keys";
}

// Imports the file as a batch, its number alone on the last line for a script to read; or only
// checks it.
int import_keys(KeyStore *store, const PoolSecret *secret, const StationArgs *args) {
    // One stamp serves the whole import: import_key_file hands it both to the begin and to the
    // finish of the batch, however long the file takes to read.
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    long long batch = 0;
    long long keys = import_key_file(store, secret, args->key_file,
                                     args->sealed ? KeyForm::SEALED : KeyForm::HEX, args->check,
                                     args->progress, now, &batch);
    // The reason is printed already, with the line's number when a line is at fault. A file with
    // no key in it ends here too, since stream_keys gives that up as a failure.
    if (keys < 0)
        return STATION_FAILED;
    // A check adds nothing to the pool, so no batch number is printed that a script could take for
    // a real one.
    if (args->check)
        std::printf("%s: %lld %s, all good\n", args->key_file, keys, keys_word(keys));
    else
        std::printf("imported %lld %s as batch %lld\n%lld\n", keys, keys_word(keys), batch, batch);
    return STATION_DONE;
}

// Retires one batch and tells its free keys apart from those out on a lease, which the stations
// holding them still have to drop.
int retire_batch(KeyStore *store, const StationArgs *args, const Actor *actor) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    long long leased = 0;
    long long keys = store_retire(store, args->batch, actor, now, &leased);
    if (keys < 0)
        return STATION_FAILED;
    // store_retire's count includes the leased keys: with 10 retired and 4 of them leased, the
    // line says 6 free keys taken out of use, then 4 leased to stations.
    long long free = keys - leased;
    std::printf("retired batch %lld: %lld free %s taken out of use", args->batch, free,
                keys_word(free));
    if (leased > 0)
        std::printf(", and %lld leased to stations (each drops them from its lease when it next "
                    "reaches the pool)",
                    leased);
    std::printf("\n");
    return STATION_DONE;
}

// The pool's counts as they always were (scripts read them), then a line a batch; or all of it
// as one JSON object.
int show_status(KeyStore *store, bool json) {
    PoolStatus status;
    std::vector<BatchStatus> batches;
    std::vector<LeaseHolding> leases;
    std::vector<LeaseConflict> conflicts;
    // All the reads come before the first print, so a read that fails leaves standard output empty
    // instead of half a report.
    if (store_status(store, &status) != 0 || store_batches(store, &batches) != 0 ||
        store_leases(store, &leases, &conflicts) != 0)
        return STATION_FAILED;
    if (json) {
        std::fputs(pool_json(status, batches, leases, conflicts).c_str(), stdout);
        return STATION_DONE;
    }
    std::printf("keys free: %lld\nkeys assigned: %lld\nkeys stored: %lld\n"
                "devices provisioned: %lld\nfailures: %lld\n",
                status.free, status.assigned, status.stored, status.devices, status.failures);
    for (const BatchStatus &batch : batches) {
        std::printf("batch %lld: %lld free, %lld bound, %lld stored", batch.id, batch.free,
                    batch.assigned, batch.stored);
        // An empty retired_at marks a batch still in use. For a retired one the count is printed
        // even when it is 0, as the time is worth telling by itself.
        if (!batch.retired_at.empty())
            std::printf(", %lld retired at %s", batch.retired, batch.retired_at.c_str());
        std::printf("; imported at %s%s%s\n", batch.imported_at.c_str(),
                    batch.source.empty() ? "" : " from ", batch.source.c_str());
    }
    // Leases and conflicts only where there are any.
    for (const LeaseHolding &lease : leases)
        std::printf("leased to %s: %lld %s\n", shown_name(lease.station).c_str(), lease.keys,
                    keys_word(lease.keys));
    // One chip ended up with two keys: kept is the one that stands, wasted the one that the named
    // station bound to it.
    for (const LeaseConflict &conflict : conflicts)
        std::printf("conflict: chip %s has key %lld; key %lld, bound to it at %s, is wasted\n",
                    conflict.chip_id.c_str(), conflict.kept, conflict.wasted,
                    shown_name(conflict.station).c_str());
    return STATION_DONE;
}

// Enrolls a station under its public key and grants it the pool's batches. Running it again for
// the same station is no error: it grants the batches still missing.
int enroll_station(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                   const Actor *actor) {
    // Checked before the record is touched, so a mistyped key enrolls nothing.
    if (!seal_station_key_valid(args->enrolled_key)) {
        print_error("%s is no station's public key (64 hexadecimal digits, as station-key "
                    "prints it)",
                    args->enrolled_key);
        return STATION_FAILED;
    }
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    bool again = false;
    long long granted =
        store_enroll(store, secret, args->enrolled, args->enrolled_key, actor, now, &again);
    // Only a negative count is a failure; 0 means there was no batch to grant, as when a station
    // enrolled already lacks none.
    if (granted < 0)
        return STATION_FAILED;
    // Both formats take the same arguments in the same order (name, count, noun): a change to one
    // must keep to that.
    std::printf(again ? "station %s is enrolled already: %lld missing %s granted\n"
                      : "enrolled station %s: %lld %s granted\n",
                args->enrolled, granted, granted == 1 ? "batch" : "batches");
    return STATION_DONE;
}

// Revokes a station and reports the batches resealed for it. A station keeps the data keys it was
// granted, so the free keys move under new ones, in new batches.
int revoke_station(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                   const Actor *actor) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    std::vector<ResealedBatch> resealed;
    if (store_revoke(store, secret, args->enrolled, actor, now, &resealed) != 0)
        return STATION_FAILED;
    std::printf("revoked station %s\n", args->enrolled);
    long long keys = 0;
    // Batch 3 with 5 free keys and batch 4 with 2 give a line each, then a total of 7; with no
    // batch resealed only the total is printed, as 0.
    for (const ResealedBatch &batch : resealed) {
        std::printf("batch %lld: %lld free %s sealed again under a new data key, as batch %lld\n",
                    batch.batch, batch.keys, keys_word(batch.keys), batch.now_batch);
        keys += batch.keys;
    }
    std::printf("resealed %lld free %s out of the reach of what station %s kept\n", keys,
                keys_word(keys), args->enrolled);
    return STATION_DONE;
}

// Lists the stations of the record, the revoked ones included, as JSON or as a line each whose
// last column is "-" while the station is not revoked.
int show_stations(KeyStore *store, bool json) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return STATION_FAILED;
    if (json) {
        std::fputs(stations_json(stations, std::time(nullptr)).c_str(), stdout);
        return STATION_DONE;
    }
    for (const StationRecord &station : stations)
        std::printf("%s %s %s %s\n", shown_name(station.name).c_str(), station.public_key.c_str(),
                    station.enrolled_at.c_str(),
                    station.revoked_at.empty() ? "-" : station.revoked_at.c_str());
    return STATION_DONE;
}

// station-key: this station's secret key file, made when there is none, and its public key; with
// pool_key, the pool's signing key pinned beside it.
int station_key(const char *path, PoolSecret *secret, const char *pool_key) {
    bool made = false;
    if (seal_make_or_read_secret(path, secret, &made) != 0)
        return STATION_FAILED;
    // Notices go to standard error, so that standard output holds the public key alone and a
    // script can capture it.
    if (made)
        std::fprintf(
            stderr, "made the station's secret key %s: keep it readable by its owner only\n", path);
    bool pinned = false;
    // The pin comes after the secret is made or read, as it is made with that secret. Without
    // pool_key this is skipped and pinned stays false.
    if (pool_key != nullptr && seal_pin_pool_key(path, secret, pool_key, &pinned) != 0)
        return STATION_FAILED;
    if (pinned) {
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_pinned_hex(secret, hex);
        std::fprintf(stderr, "pinned the pool's key %s for this station in %s.pin\n", hex, path);
    }
    char hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, hex);
    std::printf("%s\n", hex);
    return STATION_DONE;
}
