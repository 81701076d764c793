// Who the station is: its secret key file's identity, enrolled in the pool and not revoked.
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

// The station enrolled, not revoked, with this public key (hex): the one a secret key file is.
// Returns 1 with its name, 0 when there is none, or -1 (printed).
int station_of_key(KeyStore *store, const char *hex, std::string *name) {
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
int check_station_key(KeyStore *store, const char *path, const char *station,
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
                    path, shown_name(other).c_str(), shown_name(station).c_str(),
                    shown_name(other).c_str(), shown_name(other).c_str());
        return -1;
    }
    if (found == 0) {
        print_error("station %s is not enrolled in this pool (enroll it with hid_station enroll "
                    "%s %s, where the pool's secret key is)",
                    shown_name(station).c_str(), shown_name(station).c_str(), hex);
        return -1;
    }
    if (!record->revoked_at.empty()) {
        print_error("station %s was revoked on %s", shown_name(station).c_str(),
                    record->revoked_at.c_str());
        return -1;
    }
    if (record->public_key != hex) {
        print_error("%s is not the secret of station %s (its public key is %s)", path,
                    shown_name(station).c_str(), record->public_key.c_str());
        return -1;
    }
    return 0;
}

int name_the_pool(KeyStore *store, const PoolSecret *secret, bool holder) {
    if (holder) {
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_station_hex(secret, hex);
        store_name_pool(hex);
        return 0;
    }
    std::string hex;
    if (store == nullptr)
        return 0;
    int found = store_pool_signing_key(store, &hex);
    if (found == 1)
        store_name_pool(hex.c_str());
    return found < 0 ? -1 : 0;
}

namespace {

// What a station without a pin is told: how to pin.
void say_how_to_pin(const char *path) {
    print_error("this station has pinned no pool key: pin the pool's signing key once with"
                " hid_station --secret-key %s%s station-key --pool-key HEX, HEX as hid_station"
                " pool-key prints it where the pool's secret key is kept",
                path, token_in_use() ? " --token URI" : "");
}

// The pin against the pool's key on record (on_record: "" when the record names none).
// Returns 0, or -1 (printed).
int check_pin_against(const char *on_record, const PoolSecret *secret) {
    char pinned[STATION_PUBLIC_HEX_SIZE];
    seal_pinned_hex(secret, pinned);
    if (on_record[0] == '\0') {
        print_error("the pool's record names no holder of the pool's key: nothing of it can be "
                    "trusted");
        return -1;
    }
    if (std::strcmp(on_record, pinned) == 0)
        return 0;
    print_error("the pool's signing key on record (%s) is not the one this station pinned (%s): "
                "this is another pool, or its record was changed",
                on_record, pinned);
    return -1;
}

// A lease's buffer names the pool it was made from (its holder's enrolment, copied at its making):
// that must be the pool this station pinned (buffer: the buffer's path, as messages name it).
// Returns 0, or -1 (printed).
int check_buffer_pool(const char *buffer, const char *on_record, const PoolSecret *secret) {
    char pinned[STATION_PUBLIC_HEX_SIZE];
    seal_pinned_hex(secret, pinned);
    // A buffer made by an older station names none: its grants, each checked against the pin
    // before any key is bound, still tell whose it is.
    if (on_record[0] == '\0')
        return 0;
    if (std::strcmp(on_record, pinned) == 0)
        return 0;
    print_error("%s holds a lease of another pool (its signing key is %s, this station pinned %s): "
                "nothing is provisioned from it",
                buffer, on_record, pinned);
    return -1;
}

} // namespace

int check_pinned(KeyStore *pool, const char *path, const PoolSecret *secret) {
    if (!secret->pinned) {
        say_how_to_pin(path);
        return -1;
    }
    if (pool == nullptr)
        return 0;
    std::string on_record;
    int found = store_pool_signing_key(pool, &on_record);
    return found < 0 ? -1 : check_pin_against(on_record.c_str(), secret);
}

// Before a station binds or sends anything: it is enrolled with its own secret key, and has
// pinned the pool's key; then it opens the pool's tag key sealed to it. Returns 0, or -1
// (printed).
int check_enrolled(KeyStore *store, const char *path, const char *station, PoolSecret *secret,
                   bool buffer) {
    StationRecord record;
    if (seal_read_station_secret(path, store->public_key, secret) != 0)
        return -1;
    if (!secret->pinned) {
        say_how_to_pin(path);
        return -1;
    }
    if (check_station_key(store, path, station, secret, &record) != 0 ||
        (buffer ? check_buffer_pool(store->name, record.pool_key.c_str(), secret)
                : check_pin_against(record.pool_key.c_str(), secret)) != 0 ||
        seal_open_tag_key(secret, record.tag_key) != 0)
        return -1;
    // The rows it signs name the pool by that key (read with the record: no round trip more).
    if (!buffer)
        store_name_pool(record.pool_key.c_str());
    // Every grant the station may be given a key under is the pool's, before any is bound: a
    // grant of anyone else's would have the station send a key of theirs, or set genuine keys
    // aside.
    for (const BatchGrant &grant : record.grants)
        if (!seal_grant_holds(secret, grant.sealed, grant.batch)) {
            print_error("batch %lld's grant to station %s is not a grant of that batch boxed by "
                        "the pool's key this station pinned (forged, or made before: the pool's "
                        "holder upgrades the pool with init): nothing bound",
                        grant.batch, station);
            return -1;
        }
    return 0;
}
