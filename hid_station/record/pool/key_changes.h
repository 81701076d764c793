// Inside the record: each change of a key's state written once, and a station's revocation. The
// pool makes them as a station provisions; a lease's upload makes the same changes in the pool
// for what the station did in its buffer, with the same statements, so the two cannot drift.
#pragma once

#include "record/database/runner.h"

namespace store_db {

// A key is a chip's once: a free key that a `bound` journal row gives to a chip other than $1
// was made free again behind the stations' backs (the line's columns allow it), and is passed
// over for good; verify names it. Read along the journal's (key_number, event) index: one probe
// a free key looked at, however long the journal.
inline constexpr char KEY_BOUND_BEFORE[] =
    " AND NOT EXISTS (SELECT 1 FROM journal WHERE journal.key_number = keys.number"
    " AND journal.event = 'bound'";
inline constexpr auto KEY_NOT_BOUND_TO_ANOTHER_CHIP =
    sql_join(KEY_BOUND_BEFORE, " AND journal.chip_id <> $1)");
// (A lease knows no chip yet: a key bound to any chip is passed over.)
inline constexpr auto KEY_NEVER_BOUND = sql_join(KEY_BOUND_BEFORE, ")");

// leased: the lowest free keys leased to the station ($1, up to $2 of them), passing over those
// another station is taking and those bound before.
inline constexpr auto KEYS_LEASED_POSTGRES =
    sql_join("UPDATE keys SET state = 'leased', station = $1 WHERE number IN (SELECT number FROM"
             " keys WHERE state = 'free'",
             KEY_NEVER_BOUND, " ORDER BY number LIMIT $2 FOR NO KEY UPDATE SKIP LOCKED)");
inline constexpr auto KEYS_LEASED_SQLITE =
    sql_join("UPDATE keys SET state = 'leased', station = $1 WHERE number IN (SELECT number FROM"
             " keys WHERE state = 'free'",
             KEY_NEVER_BOUND, " ORDER BY number LIMIT $2)");
inline constexpr Sql KEYS_LEASED = {"leasing keys", KEYS_LEASED_POSTGRES.data(),
                                    KEYS_LEASED_SQLITE.data()};

// The stations and the batches change one at a time: an import grants its batch to exactly the
// stations enrolled and not revoked when it commits, and an enrolment grants every batch committed
// before it. PostgreSQL: a lock of the transaction, on a number of this program's own, taken before
// either reads what it grants from (imports take it too, to add their keys one after another: each
// sees the keys of the one before, so two imports of one file at once add it once); SQLite: the
// pool's write lock, which a transaction takes at its start.
inline constexpr Sql GRANTS_IN_TURN = {"waiting for another import, enrolment or revocation",
                                       "SELECT pg_advisory_xact_lock(7412075330615165001)"};
inline bool grants_in_turn(KeyStore *store) {
    return store->engine != Engine::POSTGRES || exec(store, GRANTS_IN_TURN) >= 0;
}

// free again: the keys leased to the station $1 and not bound go back to the pool, once the
// station itself gave them back (nothing of its buffer waits for upload, and its free keys left
// the buffer first).
inline constexpr Sql KEYS_FREED = {"freeing the station's lease",
                                   "UPDATE keys SET state = 'free', station = NULL"
                                   " WHERE state = 'leased' AND station = $1"};

// taken back: the keys leased to the station $1 are set aside for good when the pool takes them
// back without the station (its holder ends the lease, or revokes the station): the station may
// have bound them to chips while out of reach, so no other station ever gets one. Their station
// stays the lessee, their assigned_at the time $2 they were taken back (a key set aside has one),
// no chip, no binding on record: the lessee's own `bound` row, uploaded later, still gives such a
// key to its chip (KEY_TAKEN_BACK).
inline constexpr Sql KEYS_TAKEN_BACK = {"taking the station's lease back",
                                        "UPDATE keys SET state = 'set_aside', assigned_at = $2"
                                        " WHERE state = 'leased' AND station = $1"};
// A key taken back from the station $3 (as KEYS_TAKEN_BACK leaves it), in a key change's WHERE.
inline constexpr auto KEY_TAKEN_BACK =
    sql_join("(state = 'set_aside' AND station = $3 AND chip_id IS NULL", KEY_NEVER_BOUND, ")");

// A key retired while leased to the station $3 (as LEASED_KEYS_RETIRED leaves it), in a key
// change's WHERE: the station may have bound it before it learnt of the retirement.
inline constexpr auto KEY_RETIRED_IN_LEASE =
    sql_join("(state = 'retired' AND station = $3 AND chip_id IS NULL", KEY_NEVER_BOUND, ")");

// assigned: bound to the chip $1 at the time $2 by the station $3; each binding adds which key.
inline constexpr char KEY_ASSIGNED_SET[] =
    "UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3";

// stored: the key $3 of the chip $4, at the time $1 by the station $2. A chip stored again keeps
// its first store's time and station: when it became a device.
inline constexpr char KEY_STORED_SET[] =
    "UPDATE keys SET state = 'stored', stored_at = coalesce(stored_at, $1),"
    " station = CASE WHEN stored_at IS NULL THEN $2 ELSE station END"
    " WHERE number = $3 AND chip_id = $4";
inline constexpr Sql KEY_STORED = {"marking the key stored", KEY_STORED_SET};

// set aside: the key $1 leaves its chip $2 for good (it did not open as its row's key), by the
// station $3; a stored one loses its time (the journal keeps it).
inline constexpr Sql KEY_SET_ASIDE = {
    "setting the key aside",
    "UPDATE keys SET state = 'set_aside', chip_id = NULL, stored_at = NULL, station = $3"
    " WHERE number = $1 AND chip_id = $2"};

// wasted: the key $1, leased to the station $3 (or taken back from it, retired while leased to
// it, or freed meanwhile by a station of old), was bound at the time $2 to a chip that got
// another key first.
inline constexpr auto KEY_WASTED_TEXT =
    sql_join("UPDATE keys SET state = 'wasted', assigned_at = $2, station = $3"
             " WHERE number = $1 AND ((state = 'leased' AND station = $3) OR state = 'free' OR ",
             KEY_TAKEN_BACK, " OR ", KEY_RETIRED_IN_LEASE, ")");
inline constexpr Sql KEY_WASTED = {"recording a wasted key", KEY_WASTED_TEXT.data()};

// retired: the keys of the batch $1 leased to stations (LEASED_KEYS_RETIRED), then its free keys
// (KEYS_RETIRED), out of use for good, in one transaction. A leased key keeps its lessee as
// station: a station learns it the next time it reaches the pool and drops it from its buffer;
// one it bound before it learnt it is its chip's all the same when its `bound` row is uploaded
// (KEY_RETIRED_IN_LEASE), and none is ever freed again (a lease given back frees only keys still
// leased). The second statement takes leased keys too: on PostgreSQL a key leased or given back
// by another station between the two (the first locks only the keys leased when it ran) is
// retired all the same. A free key another station is binding at this moment is waited for,
// and then left to it.
inline constexpr Sql LEASED_KEYS_RETIRED = {
    "retiring the batch's leased keys",
    "UPDATE keys SET state = 'retired' WHERE envelope = $1 AND state = 'leased'"};
inline constexpr Sql KEYS_RETIRED = {
    "retiring the batch's free keys",
    "UPDATE keys SET state = 'retired' WHERE envelope = $1 AND state IN ('free', 'leased')"};

// A station revoked: the time $2 on the record of the station $1, its sealed tag key gone; then
// its grants (STATION_GRANTS_DROPPED) and its lease (KEYS_TAKEN_BACK).
inline constexpr Sql STATION_REVOKED = {"revoking the station",
                                        "UPDATE stations SET revoked_at = $2, tag_key = NULL"
                                        " WHERE name = $1 AND revoked_at IS NULL"};
inline constexpr Sql STATION_GRANTS_DROPPED = {"deleting the station's grants",
                                               "DELETE FROM grants WHERE station = $1"};

} // namespace store_db
