// A command on the record, dispatched to what does it.
#include "commands/commands.h"

#include "commands/import_file.h"
#include "common/clock.h"
#include "common/json_text.h"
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

// Any result other than holding or broken counts as a failure to check, so a script can tell a
// broken record from a verification that did not finish.
int verify_status(VerifyResult result) {
    return result == RECORD_HOLDS    ? STATION_DONE
           : result == RECORD_BROKEN ? STATION_RECORD_BROKEN
                                     : STATION_FAILED;
}

// The pool's signing key on record: alone (pool-key), or saying what it is (init).
static int show_pool_key(KeyStore *store, bool told) {
    std::string hex;
    int found = store_pool_signing_key(store, &hex);
    // Only 0, no key on record, is explained here; any other result but 1 just becomes the failed
    // status.
    if (found == 0)
        print_error("%s has no station enrolled with the pool's secret key (run init where the "
                    "pool's secret key is)",
                    store->name);
    if (found != 1)
        return STATION_FAILED;
    // Without told the key stands alone on its line, so that a script can take the output as it
    // is.
    if (told)
        std::printf("the pool's signing key (pin it in each station; an auditor checks the record "
                    "from it): %s\n",
                    hex.c_str());
    else
        std::printf("%s\n", hex.c_str());
    return STATION_DONE;
}

// heads: a checkpoint, one JSON object on one line.
static int show_heads(KeyStore *store) {
    std::string pool_key;
    std::vector<ChainHead> heads;
    int found = store_pool_signing_key(store, &pool_key);
    if (found == 0)
        print_error("%s has no station enrolled with the pool's secret key", store->name);
    if (found != 1)
        return STATION_FAILED;
    store_name_pool(pool_key.c_str());
    if (store_heads(store, &heads) != 0)
        return STATION_FAILED;
    // The object is built whole and printed only at the end, after both reads of the store have
    // succeeded, so a failure leaves no partial JSON on standard output.
    std::string out =
        "{\"type\":\"heads\",\"pool_key\":" + json_string(pool_key) + ",\"stations\":[";
    for (const ChainHead &head : heads) {
        // Comparing addresses finds the first element, which works because the loop takes each
        // head by reference; with a copy, every element would get a comma.
        if (&head != &heads.front())
            out += ",";
        out += "{\"name\":" + json_string(head.name) +
               ",\"public_key\":" + json_string(head.public_key) +
               ",\"seq\":" + std::to_string(head.seq) + ",\"hash\":" + json_string(head.hash) + "}";
    }
    std::printf("%s]}\n", out.c_str());
    return STATION_DONE;
}

// Picks the function for the command and returns its exit status. Some cases return what the
// called function gives, while others map a store result to STATION_DONE or STATION_FAILED here.
int run_command(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                const Actor *actor) {
    // Taken once before the switch; only init and release use it.
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    switch (args->command) {
    case StationCommand::INIT:
        // The key can be shown only after store_init succeeds, so init ends with the status of
        // show_pool_key: it fails when the key can't be read back, even though the database is
        // ready.
        if (store_init(store, args->secret_key, actor->station, now) != 0)
            return STATION_FAILED;
        std::printf("database ready: %s\n", store->name);
        return show_pool_key(store, true);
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
    // Printed from the field the open store already holds, with no further query.
    case StationCommand::PUBLIC_KEY:
        std::printf("%s\n", store->public_key);
        return STATION_DONE;
    case StationCommand::HEADS:
        return show_heads(store);
    case StationCommand::POOL_KEY:
        return show_pool_key(store, false);
    case StationCommand::SERVE:
        return serve_dashboard(store, args);
    case StationCommand::RETIRE:
        return retire_batch(store, args, actor);
    case StationCommand::ENROLL:
        return enroll_station(store, secret, args, actor);
    case StationCommand::REVOKE:
        return revoke_station(store, secret, args, actor);
    case StationCommand::STATIONS:
        return show_stations(store, args->json);
    case StationCommand::VERIFY:
        // The verifier's result is not an exit status, so it goes through verify_status.
        return verify_status(
            verify_record(store, args->against, args->pool_key, args->every_row, args->progress));
    // The braces keep taken in a scope of its own; without them the jump to default would cross
    // its initialization, which C++ does not allow.
    case StationCommand::RELEASE: {
        // The lease taken back is that of args->station, the station named on the command line,
        // not of the actor. A count of 0 is still success: "took back 0 keys"; only a negative
        // result fails.
        long long taken = lease_take_back(store, args->station, now);
        if (taken >= 0)
            std::printf("took back %lld %s leased to station %s: set aside for good (it may have "
                        "bound them while out of reach; its rows still tell when it syncs)\n",
                        taken, keys_word(taken), args->station);
        return taken >= 0 ? STATION_DONE : STATION_FAILED;
    }
    // The export, signed or plain, written to standard output. Every command without a case above
    // ends here, so a new StationCommand needs its own case or it will export the record.
    default:
        if (args->signed_record)
            return store_export_signed(store, stdout, args->progress) == 0 ? STATION_DONE
                                                                           : STATION_FAILED;
        return store_export(store, stdout, args->progress) == 0 ? STATION_DONE : STATION_FAILED;
    }
}
