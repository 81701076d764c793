// A station's lease: keys of the central pool held for one station in a buffer of its own (an
// SQLite file of the pool's own layout), exactly as sealed in the pool, with the station's grant
// of each batch's data key, so that the station binds and stores them while the pool's server
// is out of reach, and without a round trip to it on a device's way. In the pool a leased key is
// the station's (state 'leased', its station column the lessee): no other station takes it.
//
// The station's chain of journal rows lives in the buffer: its rows are written there first and
// uploaded in their order, each with the change it tells of (a key bound, stored, set aside),
// idempotently (a row already in the pool under its station and seq is not written again). A
// chip bound in the pool before its binding here is uploaded keeps the pool's key, and the key
// bound here is wasted: both bindings stay in the journal.
//
// Order makes a crash harmless: keys are leased in the pool before the buffer holds them (and the
// buffer takes again whatever the pool says is leased to it), and given back from the buffer
// before the pool frees them. Keys the pool takes back without the station (release --station,
// revoke) are never freed: set aside for good, as the station may have bound them meanwhile.
//
// Here: leasing (a top-up under half the lease's size), giving back, and the pool's reports of
// leases; the buffer is buffer.cpp, the upload upload.cpp.
#include "record/lease/lease.h"
#include "record/lease/lease_inside.h"

#include "record/pool/key_changes.h"

#include "messages.h"

#include <string>
#include <vector>

using namespace store_db;

namespace {

constexpr Sql REVOKED_AT = {"reading whether the station is revoked",
                            "SELECT coalesce(revoked_at, '') FROM stations WHERE name = $1"};
constexpr Sql DROP_FREE = {"giving the buffer's free keys back",
                           "DELETE FROM keys WHERE state = 'free'"};

constexpr Sql LEASES = {"counting the leased keys",
                        "SELECT station, count(*) FROM keys WHERE state = 'leased'"
                        " GROUP BY station ORDER BY station"};
constexpr Sql CONFLICTS = {
    "reading the conflicts",
    "SELECT j.chip_id, j.station, k.number, coalesce((SELECT kept.number FROM keys AS kept"
    " WHERE kept.chip_id = j.chip_id), 0)"
    " FROM keys AS k JOIN journal AS j ON j.key_number = k.number AND j.event = 'bound'"
    " WHERE k.state = 'wasted' ORDER BY k.number"};

} // namespace

// A station revoked in the pool is revoked in its buffer too: its grants there deleted, so that
// no key of the buffer opens any more (revoke takes its lease back in the pool). Returns 1 when
// it is revoked, 0 when not, or -1 (printed).
int store_db::revoked_in_pool(KeyStore *central, KeyStore *buffer, const char *station) {
    std::string revoked_at;
    Rows rows = run(central, REVOKED_AT, {text_of(station)});
    if (next_row(central, &rows))
        revoked_at = text(&rows, 0);
    if (!finish(&rows))
        return -1;
    if (revoked_at.empty())
        return 0;
    if (begin(buffer) != 0)
        return -1;
    long long changed =
        exec(buffer, STATION_REVOKED, {text_of(station), text_of(revoked_at.c_str())});
    if (changed < 0 || exec(buffer, STATION_GRANTS_DROPPED, {text_of(station)}) < 0) {
        roll_back(buffer);
        return -1;
    }
    if (commit(buffer) != 0)
        return -1;
    if (changed > 0)
        print_error("station %s was revoked on %s: its lease in %s is of no use any more", station,
                    revoked_at.c_str(), buffer->name);
    return 1;
}

long long lease_top_up(KeyStore *central, KeyStore *buffer, const char *station, long long size) {
    int revoked = revoked_in_pool(central, buffer, station);
    if (revoked != 0)
        return revoked < 0 ? -1 : 0;
    LeaseCounts counts;
    if (lease_counts(buffer, station, &counts) != 0)
        return -1;
    long long leased = 0;
    if (lease_runs_low(&counts, size)) {
        leased = exec_again_if_lost(central, KEYS_LEASED,
                                    {text_of(station), integer_of(size - counts.free)});
        if (leased < 0)
            return -1;
    }
    return agree_with_pool(central, buffer, station) == 0 ? leased : -1;
}

bool lease_runs_low(const LeaseCounts *counts, long long size) {
    return counts->free * 2 < size;
}

long long lease_give_back(KeyStore *central, KeyStore *buffer, const char *station) {
    // The free keys leave the buffer only once nothing waits for upload, under the buffer's
    // write lock: no binding comes between, and none is made with them after.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (lease_upload(central, buffer, station) < 0 || begin(buffer) != 0)
            return -1;
        LeaseCounts counts;
        if (lease_counts(buffer, station, &counts) != 0) {
            roll_back(buffer);
            return -1;
        }
        if (counts.waiting != 0) {
            roll_back(buffer);
            continue;
        }
        if (exec(buffer, DROP_FREE) < 0) {
            roll_back(buffer);
            return -1;
        }
        if (commit(buffer) != 0)
            return -1;
        // Given back by the station itself, with nothing of it waiting: free for any station.
        return exec_again_if_lost(central, KEYS_FREED, {text_of(station)});
    }
    print_error("%s: rows kept coming while giving the lease back", buffer->name);
    return -1;
}

long long lease_take_back(KeyStore *central, const char *station, const char *now) {
    return exec_again_if_lost(central, KEYS_TAKEN_BACK, {text_of(station), text_of(now)});
}

int store_leases(KeyStore *store, std::vector<LeaseHolding> *leases,
                 std::vector<LeaseConflict> *conflicts) {
    leases->clear();
    conflicts->clear();
    Rows rows = run(store, LEASES);
    while (next_row(store, &rows))
        leases->push_back({text(&rows, 0), integer(&rows, 1)});
    if (!finish(&rows))
        return -1;
    rows = run(store, CONFLICTS);
    while (next_row(store, &rows))
        conflicts->push_back(
            {text(&rows, 0), text(&rows, 1), integer(&rows, 2), integer(&rows, 3)});
    return finish(&rows) ? 0 : -1;
}
