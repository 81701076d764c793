// hid_station: gives every chip a key of its own from a pool, once, and keeps the record of
// which chip got which key, when and where.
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

// "1 key", "2 keys".
static const char *keys_word(long long count) {
    return count == 1 ? "key" : "keys";
}

// Imports the file as a batch, its number alone on the last line for a script to read; or only
// checks it.
static int import_keys(KeyStore *store, const PoolSecret *secret, const StationArgs *args) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    long long batch = 0;
    long long keys =
        import_key_file(store, secret, args->key_file,
                        args->sealed ? KeyForm::SEALED : KeyForm::HEX, args->check, now, &batch);
    if (keys < 0)
        return STATION_FAILED;
    if (args->check)
        std::printf("%s: %lld %s, all good\n", args->key_file, keys, keys_word(keys));
    else
        std::printf("imported %lld %s as batch %lld\n%lld\n", keys, keys_word(keys), batch, batch);
    return STATION_DONE;
}

static int retire_batch(KeyStore *store, const StationArgs *args, const Actor *actor) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    long long keys = store_retire(store, args->batch, actor, now);
    if (keys < 0)
        return STATION_FAILED;
    std::printf("retired batch %lld: %lld free %s taken out of use\n", args->batch, keys,
                keys_word(keys));
    return STATION_DONE;
}

// The pool's counts as they always were (scripts read them), then a line a batch; or all of it
// as one JSON object.
static int show_status(KeyStore *store, bool json) {
    PoolStatus status;
    std::vector<BatchStatus> batches;
    std::vector<LeaseHolding> leases;
    std::vector<LeaseConflict> conflicts;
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
        if (!batch.retired_at.empty())
            std::printf(", %lld retired at %s", batch.retired, batch.retired_at.c_str());
        std::printf("; imported at %s%s%s\n", batch.imported_at.c_str(),
                    batch.source.empty() ? "" : " from ", batch.source.c_str());
    }
    // Leases and conflicts only where there are any.
    for (const LeaseHolding &lease : leases)
        std::printf("leased to %s: %lld %s\n", lease.station.c_str(), lease.keys,
                    keys_word(lease.keys));
    for (const LeaseConflict &conflict : conflicts)
        std::printf("conflict: chip %s has key %lld; key %lld, bound to it at %s, is wasted\n",
                    conflict.chip_id.c_str(), conflict.kept, conflict.wasted,
                    conflict.station.c_str());
    return STATION_DONE;
}

static int enroll_station(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                          const Actor *actor) {
    if (!seal_station_key_valid(args->enrolled_key)) {
        print_error("%s is no station's public key (64 hexadecimal digits, as station-key "
                    "prints it)",
                    args->enrolled_key);
        return STATION_FAILED;
    }
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    long long granted = store_enroll(store, secret, args->enrolled, args->enrolled_key, actor, now);
    if (granted < 0)
        return STATION_FAILED;
    std::printf("enrolled station %s: %lld %s granted\n", args->enrolled, granted,
                granted == 1 ? "batch" : "batches");
    return STATION_DONE;
}

static int revoke_station(KeyStore *store, const StationArgs *args, const Actor *actor) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    if (store_revoke(store, args->enrolled, actor, now) != 0)
        return STATION_FAILED;
    std::printf("revoked station %s\n", args->enrolled);
    return STATION_DONE;
}

static int show_stations(KeyStore *store, bool json) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return STATION_FAILED;
    if (json) {
        std::fputs(stations_json(stations, std::time(nullptr)).c_str(), stdout);
        return STATION_DONE;
    }
    for (const StationRecord &station : stations)
        std::printf("%s %s %s %s\n", station.name.c_str(), station.public_key.c_str(),
                    station.enrolled_at.c_str(),
                    station.revoked_at.empty() ? "-" : station.revoked_at.c_str());
    return STATION_DONE;
}

// station-key: this station's secret key file, made when there is none, and its public key.
static int station_key(const char *path, PoolSecret *secret) {
    bool made = false;
    if (seal_make_or_read_secret(path, secret, &made) != 0)
        return STATION_FAILED;
    if (made)
        std::fprintf(
            stderr, "made the station's secret key %s: keep it readable by its owner only\n", path);
    char hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, hex);
    std::printf("%s\n", hex);
    return STATION_DONE;
}

// The station enrolled, not revoked, with this public key (hex): the one a secret key file is.
// Returns 1 with its name, 0 when there is none, or -1 (printed).
static int station_of_key(KeyStore *store, const char *hex, std::string *name) {
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    for (const StationRecord &station : stations)
        if (station.public_key == hex && station.revoked_at.empty()) {
            *name = station.name;
            return 1;
        }
    return 0;
}

// That the station is enrolled in this pool, not revoked, with the key of secret, which signs its
// journal rows (path: the secret key file, as messages name it). Returns 0 with its record, or -1
// (printed, saying which).
static int check_station_key(KeyStore *store, const char *path, const char *station,
                             const PoolSecret *secret, StationRecord *record) {
    char hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, hex);
    int found = store_station(store, station, record);
    if (found < 0)
        return -1;
    // A name not enrolled, with the secret of a station that is: the name to use is that one.
    std::string other;
    if (found == 0 && station_of_key(store, hex, &other) == 1) {
        print_error("%s is the secret key of station %s, not of %s: use --station %s (or "
                    "HID_STATION_STATION=%s)",
                    path, other.c_str(), station, other.c_str(), other.c_str());
        return -1;
    }
    if (found == 0) {
        print_error("station %s is not enrolled in this pool (enroll it with hid_station enroll "
                    "%s %s, where the pool's secret key is)",
                    station, station, hex);
        return -1;
    }
    if (!record->revoked_at.empty()) {
        print_error("station %s was revoked on %s", station, record->revoked_at.c_str());
        return -1;
    }
    if (record->public_key != hex) {
        print_error("%s is not the secret of station %s (its public key is %s)", path, station,
                    record->public_key.c_str());
        return -1;
    }
    return 0;
}

// Before a station binds or sends anything: it is enrolled with its own secret key; then it opens
// the pool's tag key sealed to it. Returns 0, or -1 (printed).
static int check_enrolled(KeyStore *store, const char *path, const char *station,
                          PoolSecret *secret) {
    StationRecord record;
    if (seal_read_station_secret(path, store->public_key, secret) != 0 ||
        check_station_key(store, path, station, secret, &record) != 0)
        return -1;
    return seal_open_tag_key(secret, record.tag_key);
}

static int verify_status(VerifyResult result) {
    return result == RECORD_HOLDS    ? STATION_DONE
           : result == RECORD_BROKEN ? STATION_RECORD_BROKEN
                                     : STATION_FAILED;
}

static int run_command(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                       const Actor *actor) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    switch (args->command) {
    case StationCommand::INIT:
        if (store_init(store, args->secret_key, actor->station, now) != 0)
            return STATION_FAILED;
        std::printf("database ready: %s\n", store->name);
        return STATION_DONE;
    case StationCommand::IMPORT:
        return import_keys(store, secret, args);
    case StationCommand::PROVISION:
        return provision_device(store, secret, args, actor);
    case StationCommand::RUN:
        // This connection is the station's own (its start, its stop, its heartbeat): each
        // worker opens its own.
        return run_station(args, secret, actor->station, store);
    case StationCommand::STATUS:
        return show_status(store, args->json);
    case StationCommand::PUBLIC_KEY:
        std::printf("%s\n", store->public_key);
        return STATION_DONE;
    case StationCommand::SERVE:
        return serve_dashboard(store, args);
    case StationCommand::RETIRE:
        return retire_batch(store, args, actor);
    case StationCommand::ENROLL:
        return enroll_station(store, secret, args, actor);
    case StationCommand::REVOKE:
        return revoke_station(store, args, actor);
    case StationCommand::STATIONS:
        return show_stations(store, args->json);
    case StationCommand::VERIFY:
        return verify_status(verify_record(store, args->against));
    case StationCommand::RELEASE: {
        long long freed = lease_release_station(store, args->station);
        if (freed >= 0)
            std::printf("freed %lld %s leased to station %s\n", freed, keys_word(freed),
                        args->station);
        return freed >= 0 ? STATION_DONE : STATION_FAILED;
    }
    default:
        if (args->signed_record)
            return store_export_signed(store, stdout) == 0 ? STATION_DONE : STATION_FAILED;
        return store_export(store, stdout) == 0 ? STATION_DONE : STATION_FAILED;
    }
}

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

// provision, run, sync and release with a lease (--buffer). provision asks the pool nothing on the
// device's way, unless the buffer is not made yet or holds no free key; its rows go up after.
static int leased_command(const StationArgs *args, PoolSecret *secret, const char *station) {
    KeyStore central, buffer;
    bool provisioning = args->command == StationCommand::PROVISION;
    bool running = args->command == StationCommand::RUN;
    bool reached = false;
    if (!provisioning || access(args->buffer, F_OK) != 0) {
        reached = store_open(args->db, false, &central) == 0;
        if (!reached && !provisioning && !running)
            return STATION_FAILED;
    }
    if (lease_open(reached ? &central : nullptr, args->buffer, station, &buffer) != 0) {
        if (reached)
            store_close(&central);
        return STATION_FAILED;
    }
    int status = STATION_DONE;
    LeaseCounts counts;
    if (lease_counts(&buffer, station, &counts) != 0)
        status = STATION_FAILED;
    if (provisioning && status == STATION_DONE) {
        if (counts.free == 0 && !reached)
            reached = store_open(args->db, false, &central) == 0;
        // (An upload that fails here stops no device the lease still serves.)
        if (reached && lease_runs_low(&counts, args->lease) &&
            sync_lease(&central, &buffer, station, args->lease, true) < 0) {
            store_close(&central);
            reached = false;
        }
        if (status == STATION_DONE && lease_counts(&buffer, station, &counts) != 0)
            status = STATION_FAILED;
        if (status == STATION_DONE &&
            check_enrolled(&buffer, args->secret_key, station, secret) != 0)
            status = STATION_FAILED;
        const Actor actor = {station, nullptr, secret};
        if (status == STATION_DONE)
            status = provision_device(&buffer, secret, args, &actor,
                                      reached || counts.free > 0
                                          ? nullptr
                                          : "the pool is out of reach and nothing is leased");
        // Off the device's way: its rows go up now, or wait for the pool.
        if (!reached)
            reached = store_open(args->db, false, &central) == 0;
        if (!reached || sync_lease(&central, &buffer, station, args->lease, true) < 0)
            print_error("the pool is out of reach: this station's record waits in %s (sync)",
                        args->buffer);
    } else if (running && status == STATION_DONE) {
        if (reached && sync_lease(&central, &buffer, station, args->lease, true) < 0) {
            store_close(&central);
            reached = false;
        }
        status = check_enrolled(&buffer, args->secret_key, station, secret) != 0
                     ? STATION_FAILED
                     : run_station(args, secret, station, &buffer, &central, reached);
        reached = false; // closed by the run
    } else if (args->command == StationCommand::SYNC && status == STATION_DONE) {
        // Only the upload: a station stopped (its keys given back) leases none again so.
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

// Whether the command seals keys or grants them, or changes the pool (journaled, signed by the
// pool's holder): then it needs the pool's secret key.
// (release --station NAME frees another station's lease: the holder's.)
static bool needs_pool_secret(const StationArgs *args) {
    StationCommand command = args->command;
    return command == StationCommand::IMPORT || command == StationCommand::ENROLL ||
           command == StationCommand::REVOKE || command == StationCommand::RETIRE ||
           (command == StationCommand::RELEASE && args->buffer == nullptr);
}

// Whether the command opens keys: then it needs this station's own secret key.
static bool needs_station_secret(StationCommand command) {
    return command == StationCommand::PROVISION || command == StationCommand::RUN;
}

// Whatever a command printed reached its standard output, or it fails: a full disk or a reader
// gone is not a success.
static int check_output(int status) {
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (written || status != STATION_DONE)
        return status;
    print_error("can't write the output: %s", std::strerror(errno));
    return STATION_FAILED;
}

int main(int argc, char **argv) {
    program_name = "hid_station";
    // A reader gone is an error of the write, told and handled, not a signal that kills the
    // station mid-store.
    std::signal(SIGPIPE, SIG_IGN);
    // The settings (the configuration file, then the environment) go before the command line's
    // own words, which override them.
    ScannedLine line;
    scan_station_line(argc, argv, &line);
    Settings settings;
    bool help = std::find(line.given.begin(), line.given.end(), "help") != line.given.end();
    if (!help && read_settings(line.config, &settings) != 0)
        return STATION_FAILED;
    std::vector<std::string> words = help ? std::vector<std::string>(argv, argv + argc)
                                          : command_line_with(settings, line, argc, argv);
    std::vector<char *> word_args;
    for (std::string &word : words)
        word_args.push_back(word.data());
    word_args.push_back(nullptr);
    StationArgs args;
    const char *error = nullptr;
    if (parse_station_args(static_cast<int>(words.size()), word_args.data(), &args, &error) != 0) {
        print_error("%s (see hid_station --help)", error);
        return STATION_FAILED;
    }
    if (args.command == StationCommand::HELP) {
        std::fputs(station_usage(args.help_for).c_str(), stdout);
        return check_output(STATION_DONE);
    }
    char host_name[256] = "station";
    if (args.station == nullptr && gethostname(host_name, sizeof host_name - 1) != 0)
        std::strcpy(host_name, "station");
    const char *station = args.station != nullptr ? args.station : host_name;
    if (args.command == StationCommand::CONFIG) {
        std::fputs(settings_text(settings, args, line, host_name).c_str(), stdout);
        return check_output(STATION_DONE);
    }

    if (seal_start() != 0)
        return STATION_FAILED;
    // From the start of a command that holds the pool's secret, nothing of memory leaves the
    // process; and a station whose token does not open goes no further.
    bool holds_secret = needs_pool_secret(&args) || needs_station_secret(args.command) ||
                        args.command == StationCommand::INIT ||
                        args.command == StationCommand::STATION_KEY;
    if (holds_secret && keep_memory_private() != 0)
        return STATION_FAILED;
    if (holds_secret && args.token != nullptr && token_open(args.token) != 0)
        return STATION_FAILED;
    PoolSecret *secret = holds_secret ? pool_secret_new() : nullptr;
    KeyStore store;
    int status = holds_secret && secret == nullptr ? STATION_FAILED : STATION_DONE;
    // A signed export is checked offline: no database, no secret.
    if (args.command == StationCommand::VERIFY && args.record_file != nullptr)
        return check_output(verify_status(verify_export(args.record_file, args.against)));
    if (status == STATION_DONE && args.command == StationCommand::STATION_KEY) {
        status = station_key(args.secret_key, secret);
        pool_secret_free(secret);
        token_close();
        return check_output(status);
    }
    if (status == STATION_DONE && args.buffer != nullptr) {
        status = leased_command(&args, secret, station);
        pool_secret_free(secret);
        token_close();
        return check_output(status);
    }
    if (status == STATION_DONE &&
        store_open(args.db, args.command == StationCommand::INIT, &store) != 0)
        status = STATION_FAILED;
    if (status != STATION_DONE) {
        pool_secret_free(secret);
        token_close();
        return status;
    }
    // A station without the pool's secret key, or not enrolled with its own, goes no further:
    // nothing bound, nothing sent.
    if (needs_pool_secret(&args) &&
        seal_read_pool_secret(args.secret_key, store.public_key, secret) != 0)
        status = STATION_FAILED;
    // The pool's holder signs what it changes as the station init enrolled with its key: by
    // that name unless another is given.
    std::string holder_name;
    if (status == STATION_DONE && needs_pool_secret(&args) && args.station == nullptr &&
        args.command != StationCommand::RELEASE) {
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_station_hex(secret, hex);
        if (station_of_key(&store, hex, &holder_name) == 1)
            station = holder_name.c_str();
    }
    StationRecord holder;
    if (status == STATION_DONE && needs_pool_secret(&args) &&
        args.command != StationCommand::IMPORT && args.command != StationCommand::RELEASE &&
        check_station_key(&store, args.secret_key, station, secret, &holder) != 0)
        status = STATION_FAILED;
    if (needs_station_secret(args.command) &&
        check_enrolled(&store, args.secret_key, station, secret) != 0)
        status = STATION_FAILED;
    // Every journal row is signed by the station that writes it.
    const Actor actor = {station, nullptr, secret};
    if (status == STATION_DONE)
        status = run_command(&store, secret, &args, &actor);
    pool_secret_free(secret);
    token_close();
    store_close(&store);
    return check_output(status);
}
