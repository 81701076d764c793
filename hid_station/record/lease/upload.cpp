// The lease's upload: the buffer's journal rows into the pool, in their order, each with the key
// change it tells of (the pool's own statements), idempotently; a chip bound in the pool before
// its binding here is uploaded keeps the pool's key, and the key bound here is wasted.
#include "record/lease/lease.h"
#include "record/lease/lease_inside.h"

#include "record/pool/key_changes.h"

#include "common/hex.h"
#include "messages.h"

#include <array>
#include <climits>
#include <string>
#include <utility>
#include <vector>

using namespace store_db;

namespace {

constexpr auto WAITING_ROWS_TEXT =
    sql_join("SELECT ", LAST_ROW_COLUMNS,
             " FROM journal WHERE station = $1 AND seq > $2 AND seq <= $3 ORDER BY seq LIMIT 200");
constexpr Sql WAITING_ROWS = {"reading the rows to upload", WAITING_ROWS_TEXT.data()};
constexpr Sql SET_UPLOADED = {"recording the upload", "UPDATE lease SET uploaded = $1"};
constexpr auto POOL_END_TEXT = sql_join("SELECT ", LAST_ROW_COLUMNS, LAST_ROW_OF_STATION);
constexpr Sql POOL_END = {"reading the station's last journal row in the pool",
                          POOL_END_TEXT.data()};
constexpr auto ROW_AT_TEXT =
    sql_join("SELECT ", LAST_ROW_COLUMNS, " FROM journal WHERE station = $1 AND seq = $2");
constexpr Sql ROW_AT = {"reading a journal row in the pool", ROW_AT_TEXT.data()};
constexpr Sql ROW_SIGNATURE = {"reading a journal row in the pool",
                               "SELECT signature FROM journal WHERE station = $1 AND seq = $2"};
// A binding made here: the key is the chip's, unless the chip got another key meanwhile (at
// another station during the same outage): then this one is wasted. A key the pool took back
// (release --station, revoke) or retired with its batch before the buffer learnt it is the
// chip's so too: no other station got it. (A key freed by a station of old, while still free,
// likewise.)
constexpr auto BIND_LEASED_TEXT =
    sql_join(KEY_ASSIGNED_SET,
             " WHERE number = $4 AND ((state = 'leased' AND station = $3) OR state = 'free' OR ",
             KEY_TAKEN_BACK, " OR ", KEY_RETIRED_IN_LEASE,
             ") AND NOT EXISTS (SELECT 1 FROM keys AS other WHERE other.chip_id = $1)");
constexpr Sql BIND_LEASED = {"recording a binding", BIND_LEASED_TEXT.data()};
// Whether the pool took the key out of the station's lease before its binding came: its state
// then (set_aside: taken back; retired: with its batch), and its batch.
constexpr auto OUT_OF_LEASE_TEXT =
    sql_join("SELECT state, envelope FROM keys WHERE number = $1"
             " AND state IN ('set_aside', 'retired') AND station = $2 AND chip_id IS NULL",
             KEY_NEVER_BOUND);
constexpr Sql OUT_OF_LEASE = {"reading whether the pool took a key out of the lease",
                              OUT_OF_LEASE_TEXT.data()};
constexpr Sql WASTED_HERE = {"reading whether a key of the station's was wasted",
                             "SELECT count(*) FROM keys WHERE number = $1 AND state = 'wasted'"
                             " AND station = $2"};
constexpr Sql KEY_LEASED_TO = {"reading a key's lease",
                               "SELECT count(*) FROM keys WHERE number = $1 AND"
                               " ((state = 'leased' AND station = $2) OR chip_id IS NOT NULL"
                               " OR state IN ('wasted', 'set_aside'))"};

// The chip whose key here was wasted gets the pool's key in the buffer: provisioned here again,
// the device is given its chip's key. In the buffer's transaction, with the upload's mark: a
// process stopped after the pool's commit and before the buffer's uploads the same rows again,
// and the conflict, found wasted in the pool then (WASTED_HERE), is mended then. Returns 0, or -1
// (printed).
constexpr auto KEY_OF_CHIP_TEXT = sql_join("SELECT ", KEY_COLUMNS, " FROM keys WHERE chip_id = $1");
constexpr Sql KEY_OF_CHIP = {"reading the chip's key", KEY_OF_CHIP_TEXT.data()};
constexpr Sql WASTE_HERE = {"marking the key wasted in the buffer",
                            "UPDATE keys SET state = 'wasted', chip_id = NULL, stored_at = NULL"
                            " WHERE number = $1"};

int mend_conflict(KeyStore *central, KeyStore *buffer, const char *station, long long number,
                  const std::string &chip) {
    bool ok = copy_batches(central, buffer, station) == 0 &&
              exec(buffer, WASTE_HERE, {integer_of(number)}) >= 0 &&
              copy_rows(central, KEY_OF_CHIP, {text_of(chip.c_str())}, buffer, COPY_KEY,
                        KEY_COLUMN_COUNT, KEY_BLOBS, KEY_INTEGERS) >= 0;
    return ok ? 0 : -1;
}

// Uploads one row and the change it tells of, in the pool's transaction (a key wasted: its number
// into *wasted). Returns 0, or -1 (printed).
int upload_row(KeyStore *central, const JournalRow &row, long long *wasted) {
    const char *station = row.station.c_str();
    long long number = row.key_number;
    const char *chip = row.chip_id ? row.chip_id->c_str() : nullptr;
    long long changed = 0;
    if (row.event == "bound" && number != 0 && chip != nullptr) {
        std::string out_of_lease;
        long long batch = 0;
        Rows rows = run(central, OUT_OF_LEASE, {integer_of(number), text_of(station)});
        if (next_row(central, &rows)) {
            out_of_lease = text(&rows, 0);
            batch = integer(&rows, 1);
        }
        if (!finish(&rows))
            return -1;
        changed =
            exec(central, BIND_LEASED,
                 {text_of(chip), text_of(row.at.c_str()), text_of(station), integer_of(number)});
        if (changed == 1 && out_of_lease == "set_aside")
            print_error("conflict: station %s bound key %lld to chip %s after the pool had taken "
                        "its lease back (the key was set aside, no other chip got it): the key is "
                        "that chip's",
                        station, number, chip);
        else if (changed == 1 && out_of_lease == "retired")
            print_error("conflict: station %s bound key %lld to chip %s after batch %lld was "
                        "retired, before it learnt of it (no other chip got the key): the key is "
                        "that chip's",
                        station, number, chip, batch);
        if (changed == 0) {
            changed = exec(central, KEY_WASTED,
                           {integer_of(number), text_of(row.at.c_str()), text_of(station)});
            if (changed == 1)
                *wasted = number;
            if (changed == 1)
                print_error("chip %s was bound another key elsewhere before key %lld here: key "
                            "%lld is wasted",
                            chip, number, number);
        }
    } else if (row.event == "stored" && number != 0 && chip != nullptr) {
        changed =
            exec(central, KEY_STORED,
                 {text_of(row.at.c_str()), text_of(station), integer_of(number), text_of(chip)});
    } else if (row.event == "set_aside" && number != 0 && chip != nullptr) {
        changed =
            exec(central, KEY_SET_ASIDE, {integer_of(number), text_of(chip), text_of(station)});
    }
    if (changed < 0)
        return -1;
    if (row.event == "bound" && number != 0 && changed == 0) {
        // Uploaded before: wasted then, the conflict is mended again (nothing changes twice).
        long long wasted_here = 0;
        if (first_row_numbers(central, WASTED_HERE, {integer_of(number), text_of(station)},
                              &wasted_here, 1) != 1)
            return -1;
        if (wasted_here == 1 && chip != nullptr)
            *wasted = number;
        // Or no longer leased here: the pool's holder gave it back meanwhile.
        long long held = 0;
        if (first_row_numbers(central, KEY_LEASED_TO, {integer_of(number), text_of(station)}, &held,
                              1) != 1)
            return -1;
        if (held == 0)
            print_error("key %lld was bound to chip %s here, but the pool no longer leases it "
                        "to station %s",
                        number, chip, station);
    }
    std::array<Value, JOURNAL_ROW_VALUES> values = row_values(row);
    long long added = exec_with(central, INSERT_ROW, values.data(), values.size());
    if (added != 0)
        return added == 1 ? 0 : -1;
    // On record already: it must be this very row, not another of the same place in the chain.
    Rows rows = run(central, ROW_SIGNATURE, {text_of(station), integer_of(row.seq)});
    std::string signature = next_row(central, &rows) ? text(&rows, 0) : "";
    if (!finish(&rows))
        return -1;
    if (signature != row.signature) {
        print_error("station %s's journal row %lld in the pool is not the buffer's: the chain "
                    "went on elsewhere without this buffer",
                    station, row.seq);
        return -1;
    }
    return 0;
}

// Where the station's chain ends, as the buffer's rows must go on from it: at first the pool's
// last row of the station's, then the last row checked.
struct PoolEnd {
    long long seq = 0;
    // The next row's prev: the hash of the row at the end as of form 2 (which covers its
    // signature), or as of form 1 ("" when none may follow).
    std::string hash_2, hash_1;
    bool form_2 = false; // a row of the newer form was seen: none of the older may follow
    std::string pool;    // the pool's signing key (hexadecimal), which rows of form 2 name
    std::uint8_t key[POOL_KEY_SIZE] = {}; // the station's enrolled key
    bool revoked = false;
    // The buffer's row at the end, checked by its place and link but not yet by its signature:
    // proven by the next row's link when that covers it (form 2), checked on its own when not.
    bool unproven = false;
    JournalRow last;
};

// Sets the hashes the next row's prev may be after row (its place in the chain checked).
void end_at(PoolEnd *end, const JournalRow &row) {
    char link[ROW_HASH_HEX_SIZE];
    JournalRow named = row;
    named.pool = end->pool;
    chain_link(named, chain_form(named), link);
    end->hash_2 = link;
    named.pool.clear();
    chain_link(named, chain_form(named), link);
    end->hash_1 = link;
    end->seq = row.seq;
}

// Where the station's chain ends in the pool: its last row's seq and the hashes the next row's
// prev may be (its chain's origin when it has none). The row is the pool's, which the next row's
// link names by its hash: no signature of it is checked here. Returns 0, or -1 (printed).
int read_pool_end(KeyStore *central, const char *station, const StationRecord &record,
                  PoolEnd *end) {
    if (store_pool_signing_key(central, &end->pool) != 1) {
        print_error("the pool's record names no holder of the pool's key: nothing uploaded");
        return -1;
    }
    if (record.public_key.size() != 2 * POOL_KEY_SIZE ||
        decode_hex(record.public_key.data(), record.public_key.size(), end->key, sizeof end->key) !=
            POOL_KEY_SIZE) {
        print_error("station %s's public key on record is damaged: nothing uploaded", station);
        return -1;
    }
    end->revoked = !record.revoked_at.empty();
    Rows rows = run(central, POOL_END, {text_of(station)});
    bool found = next_row(central, &rows);
    JournalRow last;
    if (found)
        last = last_row_of(&rows, 0, station);
    if (!finish(&rows))
        return -1;
    if (found) {
        end_at(end, last);
    } else {
        char origin[ROW_HASH_HEX_SIZE];
        chain_origin(end->pool, station, record.public_key, origin);
        end->hash_2 = origin;
    }
    return 0;
}

// Why a row uploaded is refused: its seq, and what is wrong with it.
struct Refusal {
    long long seq = 0;
    std::string why;
};

// The row already on record in the pool: the same row, every field and the signature, or refused.
// Returns 0, 1 when refused (*refusal), or -1 (printed).
int check_on_record(KeyStore *central, const JournalRow &row, Refusal *refusal) {
    Rows rows = run(central, ROW_AT, {text_of(row.station.c_str()), integer_of(row.seq)});
    bool found = next_row(central, &rows);
    JournalRow there;
    if (found)
        there = last_row_of(&rows, 0, row.station.c_str());
    if (!finish(&rows))
        return -1;
    if (found && chain_form(there) == chain_form(row) && there.signature == row.signature)
        return 0;
    *refusal = {row.seq, "it is not the pool's row of that place in the chain (changed since "
                         "its upload, or the chain went on elsewhere without this buffer)"};
    return 1;
}

// Whether the row's signature holds by the station's key, as of form 2 (naming the pool) or of
// form 1 (form_1).
bool signed_as(const JournalRow &row, const PoolEnd *end, bool form_1) {
    JournalRow named = row;
    named.pool = form_1 ? "" : end->pool;
    return chain_signed_by(end->key, chain_form(named), row.signature);
}

const char BAD_SIGNATURE[] = "its signature does not hold by the station's enrolled key: changed "
                             "since the station signed it, or not its own";

// Checks the buffer's rows (in their order) as the next of the station's chain in the pool: each
// follows the one before (seq and prev), and is signed by the station's enrolled key. A row of
// form 2 is proven by the next row's link, which covers its signature: only the newest row's
// signature is checked (check_newest, once all are read), the others' hashes alone; a row of form
// 1, whose link does not cover its signature, is checked on its own. Rows already on record must
// be the pool's. Returns 0, 1 when one is refused (*refusal), or -1 (printed).
int check_rows(KeyStore *central, const std::vector<JournalRow> &rows, PoolEnd *end,
               Refusal *refusal) {
    for (const JournalRow &row : rows) {
        if (row.seq <= end->seq) {
            int held = check_on_record(central, row, refusal);
            if (held != 0)
                return held;
            continue;
        }
        if (end->revoked) {
            *refusal = {row.seq, "written after the station's chain ended at its revocation"};
            return 1;
        }
        if (row.seq != end->seq + 1) {
            *refusal = {row.seq, "not the next row of its chain (the pool's ends at row " +
                                     std::to_string(end->seq) + ")"};
            return 1;
        }
        if (row.prev == end->hash_2) {
            end->form_2 = true;
        } else if (!end->form_2 && !end->hash_1.empty() && row.prev == end->hash_1) {
            if (end->unproven && !signed_as(end->last, end, true)) {
                *refusal = {end->last.seq, BAD_SIGNATURE};
                return 1;
            }
        } else {
            *refusal = {row.seq, "not chained to the row before it (" + std::to_string(end->seq) +
                                     "): this row, or that one, was changed"};
            return 1;
        }
        end->unproven = true;
        end->last = row;
        end_at(end, row);
    }
    return 0;
}

// The newest row checked: its own signature, of form 2 (of form 1 only when no row of form 2
// came before it). Returns 0, or 1 when refused (*refusal).
int check_newest(const PoolEnd *end, Refusal *refusal) {
    if (!end->unproven || signed_as(end->last, end, false) ||
        (!end->form_2 && signed_as(end->last, end, true)))
        return 0;
    *refusal = {end->last.seq, BAD_SIGNATURE};
    return 1;
}

// The buffer's rows not yet uploaded (after seq after), up to a page of them. Returns 0, or -1
// (printed).
int read_waiting(KeyStore *buffer, const char *station, long long after, long long upto,
                 std::vector<JournalRow> *waiting) {
    waiting->clear();
    Rows rows = run(buffer, WAITING_ROWS, {text_of(station), integer_of(after), integer_of(upto)});
    while (next_row(buffer, &rows))
        waiting->push_back(last_row_of(&rows, 0, station));
    return finish(&rows) ? 0 : -1;
}

// Every row waiting in the buffer checked before any is applied: a row that fails stops the
// upload, the pool unchanged. Returns the seq of the last row checked (uploaded: none waits), or
// -1 (printed: an error, or the row refused).
long long check_waiting(KeyStore *central, KeyStore *buffer, const char *station,
                        long long uploaded) {
    StationRecord record;
    int found = store_station(central, station, &record);
    if (found <= 0) {
        if (found == 0)
            print_error("station %s is not enrolled in this pool: nothing of %s uploaded", station,
                        buffer->name);
        return -1;
    }
    PoolEnd end;
    if (read_pool_end(central, station, record, &end) != 0)
        return -1;
    if (end.revoked && revoked_in_pool(central, buffer, station) < 0)
        return -1;
    long long after = uploaded;
    for (;;) {
        std::vector<JournalRow> waiting;
        if (read_waiting(buffer, station, after, LLONG_MAX, &waiting) != 0)
            return -1;
        Refusal refusal;
        int held = waiting.empty() ? check_newest(&end, &refusal)
                                   : check_rows(central, waiting, &end, &refusal);
        if (held < 0)
            return -1;
        if (held == 1) {
            print_error("station %s's journal row %lld in %s is refused: %s; nothing uploaded",
                        station, refusal.seq, buffer->name, refusal.why.c_str());
            return -1;
        }
        if (waiting.empty())
            return after;
        after = waiting.back().seq;
    }
}

} // namespace

long long lease_upload(KeyStore *central, KeyStore *buffer, const char *station) {
    long long total = 0;
    for (;;) {
        std::string lessee;
        long long uploaded = 0;
        if (read_lease(buffer, &lessee, &uploaded) != 0)
            return -1;
        // The pool applies nothing of the buffer it has not checked: all that waits is checked
        // first, and only that is applied (rows written meanwhile wait for the next round).
        long long checked = check_waiting(central, buffer, station, uploaded);
        if (checked < 0)
            return -1;
        if (checked == uploaded)
            return total;
        while (uploaded < checked) {
            std::vector<JournalRow> waiting;
            if (read_waiting(buffer, station, uploaded, checked, &waiting) != 0)
                return -1;
            if (waiting.empty())
                break;
            if (begin(central) != 0)
                return -1;
            bool ok = true;
            std::vector<std::pair<long long, std::string>> conflicts;
            for (const JournalRow &row : waiting) {
                long long wasted = 0;
                ok = ok && upload_row(central, row, &wasted) == 0;
                if (wasted != 0)
                    conflicts.emplace_back(wasted, *row.chip_id);
            }
            if (!ok) {
                roll_back(central);
                return -1;
            }
            if (commit(central) != 0)
                return -1;
            // A crash before the buffer's commit uploads the same rows again: nothing changes
            // twice in the pool, and the buffer's conflicts are mended then.
            if (begin(buffer) != 0)
                return -1;
            for (const auto &[number, chip] : conflicts)
                ok = ok && mend_conflict(central, buffer, station, number, chip) == 0;
            uploaded = waiting.back().seq;
            ok = ok && exec(buffer, SET_UPLOADED, {integer_of(uploaded)}) == 1;
            if (!ok) {
                roll_back(buffer);
                return -1;
            }
            if (commit(buffer) != 0)
                return -1;
            total += static_cast<long long>(waiting.size());
        }
    }
}
