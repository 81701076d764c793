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
// before the pool frees them.
#include "record/key_changes.h"
#include "record/layout.h"

#include "messages.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace store_db;

namespace {

// The buffer: the pool's tables, and how far its journal is uploaded (the seq of the station's
// last row on record in the pool).
constexpr auto BUFFER_TABLES = sql_join(TABLES_SQLITE, "CREATE TABLE lease ("
                                                       " id INTEGER PRIMARY KEY CHECK (id = 1),"
                                                       " station TEXT NOT NULL,"
                                                       " uploaded INTEGER NOT NULL) STRICT;");
constexpr Sql MAKE_BUFFER = {"making the buffer", BUFFER_TABLES.data(), BUFFER_TABLES.data()};
constexpr Sql BUFFER_POOL = {"recording the pool in the buffer",
                             "INSERT INTO pool (id, version, public_key) VALUES (1, $1, $2)"};
constexpr Sql BUFFER_LEASE = {"recording the lease",
                              "INSERT INTO lease (id, station, uploaded) VALUES (1, $1, $2)"};
constexpr Sql LEASE_OF = {"reading the lease", "SELECT station, uploaded FROM lease"};

// --- what the buffer copies from the pool ---

constexpr Sql STATION_ROW = {
    "reading the station's record",
    "SELECT name, public_key, enrolled_at, revoked_at, tag_key FROM stations WHERE name = $1"};
constexpr Sql COPY_STATION = {"copying the station's record",
                              "INSERT INTO stations (name, public_key, enrolled_at, revoked_at,"
                              " tag_key) VALUES ($1, $2, $3, $4, $5)"};
constexpr Sql GRANTED_BATCHES = {
    "reading the batches granted to the station",
    "SELECT e.id, e.sealed, e.made_at, e.source, e.retired_at, g.sealed"
    " FROM envelopes e JOIN grants g ON g.envelope = e.id AND g.station = $1 ORDER BY e.id"};
constexpr Sql COPY_BATCH = {"copying a batch",
                            "INSERT INTO envelopes (id, sealed, made_at, source, retired_at)"
                            " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING"};
constexpr Sql COPY_GRANT = {"copying a grant",
                            "INSERT INTO grants (envelope, station, sealed) VALUES ($1, $2, $3)"
                            " ON CONFLICT (envelope, station) DO NOTHING"};
constexpr char KEY_COLUMNS[] = "number, tag, envelope, line, sealed, state, chip_id, imported_at,"
                               " assigned_at, stored_at, station";
constexpr int KEY_COLUMN_COUNT = 11;
constexpr auto KEY_BY_NUMBER_TEXT =
    sql_join("SELECT ", KEY_COLUMNS, " FROM keys WHERE number = $1");
constexpr Sql KEY_BY_NUMBER = {"reading a key", KEY_BY_NUMBER_TEXT.data()};
// In the buffer a leased key is free: the station's own binding takes it, as in any pool.
constexpr auto LEASED_TEXT = sql_join("SELECT number, tag, envelope, line, sealed, 'free', NULL,"
                                      " imported_at, NULL, NULL, NULL FROM keys"
                                      " WHERE state = 'leased' AND station = $1 ORDER BY number");
constexpr Sql LEASED = {"reading the keys leased to the station", LEASED_TEXT.data()};
constexpr auto COPY_KEY_TEXT =
    sql_join("INSERT INTO keys (", KEY_COLUMNS,
             ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING");
constexpr Sql COPY_KEY = {"copying a key into the buffer", COPY_KEY_TEXT.data()};
constexpr auto LAST_ROW_TEXT =
    sql_join("SELECT ", JOURNAL_ROW_COLUMNS,
             " FROM journal WHERE station = $1 AND seq IS NOT NULL ORDER BY seq DESC LIMIT 1");
constexpr Sql LAST_ROW = {"reading the station's last journal row", LAST_ROW_TEXT.data()};
constexpr auto INSERT_ROW_TEXT = sql_join("INSERT INTO journal (", JOURNAL_ROW_COLUMNS,
                                          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"
                                          " ON CONFLICT (station, seq) DO NOTHING");
constexpr Sql INSERT_ROW = {"uploading a journal row", INSERT_ROW_TEXT.data()};

// --- leasing, uploading, giving back ---

constexpr Sql COUNT_FREE = {"counting the buffer's keys",
                            "SELECT count(*) FROM keys WHERE state = 'free'"};
constexpr Sql WAITING_ROWS = {
    "reading the rows to upload",
    "SELECT at, station, slot, chip_id, key_number, event, message, batch, seq, prev_hash,"
    " signature FROM journal WHERE station = $1 AND seq > $2 ORDER BY seq LIMIT 200"};
constexpr Sql COUNT_WAITING = {
    "counting the rows to upload",
    "SELECT count(*) FROM journal WHERE station = $1 AND seq > (SELECT uploaded FROM lease)"};
constexpr Sql SET_UPLOADED = {"recording the upload", "UPDATE lease SET uploaded = $1"};
constexpr Sql ROW_SIGNATURE = {"reading a journal row in the pool",
                               "SELECT signature FROM journal WHERE station = $1 AND seq = $2"};
// A binding made here: the key is the chip's, unless the chip got another key meanwhile (at
// another station during the same outage): then this one is wasted. A key the pool's holder
// freed (release --station) before the buffer learnt it is taken so too, while still free.
constexpr auto BIND_LEASED_TEXT =
    sql_join(KEY_ASSIGNED_SET,
             " WHERE number = $4 AND ((state = 'leased' AND station = $3) OR state = 'free')"
             " AND NOT EXISTS (SELECT 1 FROM keys AS other WHERE other.chip_id = $1)");
constexpr Sql BIND_LEASED = {"recording a binding", BIND_LEASED_TEXT.data()};
constexpr Sql KEY_LEASED_TO = {"reading a key's lease",
                               "SELECT count(*) FROM keys WHERE number = $1 AND"
                               " ((state = 'leased' AND station = $2) OR chip_id IS NOT NULL"
                               " OR state IN ('wasted', 'set_aside'))"};
constexpr Sql LEASED_NUMBERS = {"reading the keys leased to the station",
                                "SELECT number FROM keys WHERE state = 'leased' AND station = $1"};
constexpr Sql BUFFER_NUMBERS = {"reading the buffer's keys", "SELECT number FROM keys"};
constexpr Sql FREE_NUMBERS = {"reading the buffer's free keys",
                              "SELECT number FROM keys WHERE state = 'free'"};
constexpr Sql DROP_GONE = {"dropping a key no longer leased",
                           "DELETE FROM keys WHERE number = $1 AND state = 'free'"};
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

Value column_value(const Rows *rows, int column, std::vector<std::string> *texts) {
    if (is_null(rows, column))
        return Value{};
    texts->push_back(text(rows, column));
    return text_of(texts->back().c_str());
}

// Copies the rows of a query on one store into another with an insert of the same columns,
// each column as text, a whole number or bytes (blob_columns: a bit for each). Returns the
// rows copied, or -1 (printed).
long long copy_rows(KeyStore *from, const Sql &query, Values params, KeyStore *to,
                    const Sql &insert, int columns, unsigned blob_columns,
                    unsigned integer_columns) {
    Rows rows = run(from, query, params);
    long long copied = 0;
    while (next_row(from, &rows)) {
        std::vector<std::string> texts;
        texts.reserve(columns);
        std::vector<std::vector<std::uint8_t>> blobs(columns);
        std::vector<Value> values;
        for (int column = 0; column < columns; ++column) {
            if (is_null(&rows, column)) {
                values.push_back(Value{});
            } else if ((blob_columns >> column) & 1) {
                blobs[column].resize(1024);
                int size = blob(&rows, column, blobs[column].data(), 1024);
                values.push_back(blob_of(blobs[column].data(), size < 0 ? 0 : size));
            } else if ((integer_columns >> column) & 1) {
                values.push_back(integer_of(integer(&rows, column)));
            } else {
                values.push_back(column_value(&rows, column, &texts));
            }
        }
        if (exec_with(to, insert, values.data(), values.size()) < 0) {
            finish(&rows);
            return -1;
        }
        ++copied;
    }
    return finish(&rows) ? copied : -1;
}

// Bits of a copy's columns.
constexpr unsigned bits(std::initializer_list<int> columns) {
    unsigned set = 0;
    for (int column : columns)
        set |= 1u << column;
    return set;
}
constexpr unsigned KEY_BLOBS = bits({1, 4});
constexpr unsigned KEY_INTEGERS = bits({0, 2, 3});
constexpr unsigned JOURNAL_INTEGERS = bits({4, 7, 8});

// Copies the batches granted to the station and its grants. Returns 0, or -1 (printed).
int copy_batches(KeyStore *central, KeyStore *buffer, const char *station) {
    Rows rows = run(central, GRANTED_BATCHES, {text_of(station)});
    bool ok = true;
    while (ok && next_row(central, &rows)) {
        std::uint8_t sealed[SEALED_DATA_KEY_SIZE], grant[SEALED_DATA_KEY_SIZE];
        std::vector<std::string> texts;
        texts.reserve(3);
        long long id = integer(&rows, 0);
        ok = blob(&rows, 1, sealed, sizeof sealed) == SEALED_DATA_KEY_SIZE &&
             blob(&rows, 5, grant, sizeof grant) == SEALED_DATA_KEY_SIZE;
        Value batch[] = {integer_of(id), blob_of(sealed, SEALED_DATA_KEY_SIZE),
                         column_value(&rows, 2, &texts), column_value(&rows, 3, &texts),
                         column_value(&rows, 4, &texts)};
        ok = ok && exec_with(buffer, COPY_BATCH, batch, 5) >= 0 &&
             exec(buffer, COPY_GRANT,
                  {integer_of(id), text_of(station), blob_of(grant, SEALED_DATA_KEY_SIZE)}) >= 0;
    }
    return finish(&rows) && ok ? 0 : -1;
}

// Takes into the buffer every key the pool has leased to the station and the buffer does not
// hold yet (with the batches granted since). Returns 0, or -1 (printed; the buffer's
// transaction rolled back).
int take_leased(KeyStore *central, KeyStore *buffer, const char *station) {
    if (begin(buffer) != 0)
        return -1;
    bool ok = copy_batches(central, buffer, station) == 0 &&
              copy_rows(central, LEASED, {text_of(station)}, buffer, COPY_KEY, KEY_COLUMN_COUNT,
                        KEY_BLOBS, KEY_INTEGERS) >= 0;
    if (!ok) {
        roll_back(buffer);
        return -1;
    }
    return commit(buffer);
}

// The numbers a query returns. Returns 0, or -1 (printed).
int numbers_of(KeyStore *store, const Sql &query, Values params, std::set<long long> *numbers) {
    Rows rows = run(store, query, params);
    while (next_row(store, &rows))
        numbers->insert(integer(&rows, 0));
    return finish(&rows) ? 0 : -1;
}

// The buffer holds the keys the pool leases to the station, and no others free: a lease the
// station crashed before it took is taken, and a key the pool's holder freed (release --station)
// is never bound here. Returns 0, or -1 (printed).
int agree_with_pool(KeyStore *central, KeyStore *buffer, const char *station) {
    std::set<long long> leased, held, free;
    if (numbers_of(central, LEASED_NUMBERS, {text_of(station)}, &leased) != 0 ||
        numbers_of(buffer, BUFFER_NUMBERS, {}, &held) != 0 ||
        numbers_of(buffer, FREE_NUMBERS, {}, &free) != 0)
        return -1;
    bool missing = false;
    for (long long number : leased)
        missing = missing || held.count(number) == 0;
    if (missing && take_leased(central, buffer, station) != 0)
        return -1;
    for (long long number : free) {
        if (leased.count(number) != 0)
            continue;
        // (Unless a device bound it meanwhile: then its upload tells.)
        if (exec(buffer, DROP_GONE, {integer_of(number)}) < 0)
            return -1;
        print_error("key %lld is no longer leased to station %s: dropped from %s", number, station,
                    buffer->name);
    }
    return 0;
}

// The buffer's lease: its station and how far it is uploaded. Returns 0, or -1 (printed).
int read_lease(KeyStore *buffer, std::string *station, long long *uploaded) {
    Rows rows = run(buffer, LEASE_OF);
    bool found = next_row(buffer, &rows);
    if (found) {
        *station = text(&rows, 0);
        *uploaded = integer(&rows, 1);
    }
    if (!finish(&rows))
        return -1;
    if (!found)
        print_error("%s: the buffer's lease is damaged", buffer->name);
    return found ? 0 : -1;
}

// Makes the buffer at path.new, and then at path: the pool's key and the station's record, its
// batches and grants, and the station's last journal row in the pool (with its key), which its
// chain goes on from. Returns 0, or -1 (printed; nothing at path).
int make_buffer(KeyStore *central, const char *path, const char *station) {
    std::string made = std::string(path) + ".new";
    unlink(made.c_str());
    KeyStore buffer;
    if (open_sqlite(made.c_str(), true, &buffer) != 0)
        return -1;
    buffer.name = path;
    long long seed_key = 0, seq = 0;
    {
        Rows rows = run(central, LAST_ROW, {text_of(station)});
        if (next_row(central, &rows)) {
            seed_key = is_null(&rows, 4) ? 0 : integer(&rows, 4);
            seq = integer(&rows, 8);
        }
        if (!finish(&rows)) {
            store_close(&buffer);
            unlink(made.c_str());
            return -1;
        }
    }
    bool ok = begin(&buffer) == 0;
    ok = ok && exec_script(&buffer, MAKE_BUFFER) == 0 &&
         exec(&buffer, BUFFER_POOL, {integer_of(SCHEMA_VERSION), text_of(central->public_key)}) ==
             1 &&
         exec(&buffer, BUFFER_LEASE, {text_of(station), integer_of(seq)}) == 1 &&
         copy_rows(central, STATION_ROW, {text_of(station)}, &buffer, COPY_STATION, 5, bits({4}),
                   0) == 1 &&
         copy_batches(central, &buffer, station) == 0 &&
         (seed_key == 0 || copy_rows(central, KEY_BY_NUMBER, {integer_of(seed_key)}, &buffer,
                                     COPY_KEY, KEY_COLUMN_COUNT, KEY_BLOBS, KEY_INTEGERS) == 1) &&
         copy_rows(central, LAST_ROW, {text_of(station)}, &buffer, INSERT_ROW, JOURNAL_ROW_VALUES,
                   0, JOURNAL_INTEGERS) >= 0;
    if (ok)
        ok = commit(&buffer) == 0;
    else
        roll_back(&buffer);
    store_close(&buffer);
    if (ok && rename(made.c_str(), path) != 0) {
        print_error("can't make %s: %m", path);
        ok = false;
    }
    if (!ok)
        unlink(made.c_str());
    return ok ? 0 : -1;
}

// The chip whose key here was wasted gets the pool's key in the buffer: provisioned here again,
// the device is given its chip's key. Returns 0, or -1 (printed; rolled back).
constexpr auto KEY_OF_CHIP_TEXT = sql_join("SELECT ", KEY_COLUMNS, " FROM keys WHERE chip_id = $1");
constexpr Sql KEY_OF_CHIP = {"reading the chip's key", KEY_OF_CHIP_TEXT.data()};
constexpr Sql WASTE_HERE = {"marking the key wasted in the buffer",
                            "UPDATE keys SET state = 'wasted', chip_id = NULL, stored_at = NULL"
                            " WHERE number = $1"};

int mend_conflict(KeyStore *central, KeyStore *buffer, const char *station, long long number,
                  const std::string &chip) {
    if (begin(buffer) != 0)
        return -1;
    bool ok = copy_batches(central, buffer, station) == 0 &&
              exec(buffer, WASTE_HERE, {integer_of(number)}) >= 0 &&
              copy_rows(central, KEY_OF_CHIP, {text_of(chip.c_str())}, buffer, COPY_KEY,
                        KEY_COLUMN_COUNT, KEY_BLOBS, KEY_INTEGERS) >= 0;
    if (!ok) {
        roll_back(buffer);
        return -1;
    }
    return commit(buffer);
}

// Uploads one row and the change it tells of, in the pool's transaction (a key wasted: its number
// into *wasted). Returns 0, or -1 (printed).
int upload_row(KeyStore *central, const JournalRow &row, long long *wasted) {
    const char *station = row.station.c_str();
    long long number = row.key_number;
    const char *chip = row.chip_id ? row.chip_id->c_str() : nullptr;
    long long changed = 0;
    if (row.event == "bound" && number != 0 && chip != nullptr) {
        changed =
            exec(central, BIND_LEASED,
                 {text_of(chip), text_of(row.at.c_str()), text_of(station), integer_of(number)});
        if (changed == 0) {
            changed = exec(central, KEY_WASTED,
                           {integer_of(number), text_of(station), text_of(row.at.c_str())});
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
        // Uploaded before, or no longer leased here: the pool's holder gave it back meanwhile.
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

JournalRow journal_row_of(const Rows *rows) {
    JournalRow row;
    row.at = text(rows, 0);
    row.station = text(rows, 1);
    row.slot = text_or_null(rows, 2);
    row.chip_id = text_or_null(rows, 3);
    row.key_number = is_null(rows, 4) ? 0 : integer(rows, 4);
    row.event = text(rows, 5);
    row.message = text_or_null(rows, 6);
    row.batch = is_null(rows, 7) ? 0 : integer(rows, 7);
    row.seq = integer(rows, 8);
    row.prev = text(rows, 9);
    row.signature = text(rows, 10);
    return row;
}

} // namespace

int lease_open(KeyStore *central, const char *path, const char *station, KeyStore *buffer) {
    if (access(path, F_OK) != 0) {
        if (central == nullptr) {
            print_error("no buffer %s: the pool is out of reach and nothing is leased", path);
            return -1;
        }
        if (make_buffer(central, path, station) != 0)
            return -1;
    }
    if (store_open(path, false, buffer) != 0)
        return -1;
    std::string lessee;
    long long uploaded = 0;
    if (read_lease(buffer, &lessee, &uploaded) != 0) {
        store_close(buffer);
        return -1;
    }
    if (lessee != station) {
        print_error("%s is the buffer of station %s, not of %s", path, lessee.c_str(), station);
        store_close(buffer);
        return -1;
    }
    if (central != nullptr && std::strcmp(central->public_key, buffer->public_key) != 0) {
        print_error("%s holds a lease of another pool (its public key is %s)", path,
                    buffer->public_key);
        store_close(buffer);
        return -1;
    }
    return 0;
}

int lease_counts(KeyStore *buffer, const char *station, LeaseCounts *counts) {
    *counts = LeaseCounts{};
    long long free = 0, waiting = 0;
    if (first_row_numbers(buffer, COUNT_FREE, {}, &free, 1) != 1 ||
        first_row_numbers(buffer, COUNT_WAITING, {text_of(station)}, &waiting, 1) != 1)
        return -1;
    counts->free = free;
    counts->waiting = waiting;
    return 0;
}

long long lease_upload(KeyStore *central, KeyStore *buffer, const char *station) {
    long long total = 0;
    for (;;) {
        std::string lessee;
        long long uploaded = 0;
        if (read_lease(buffer, &lessee, &uploaded) != 0)
            return -1;
        std::vector<JournalRow> waiting;
        Rows rows = run(buffer, WAITING_ROWS, {text_of(station), integer_of(uploaded)});
        while (next_row(buffer, &rows))
            waiting.push_back(journal_row_of(&rows));
        if (!finish(&rows))
            return -1;
        if (waiting.empty())
            return total;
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
        for (const auto &[number, chip] : conflicts)
            if (mend_conflict(central, buffer, station, number, chip) != 0)
                return -1;
        // A crash here uploads the same rows again: nothing changes twice.
        if (exec(buffer, SET_UPLOADED, {integer_of(waiting.back().seq)}) != 1)
            return -1;
        total += static_cast<long long>(waiting.size());
    }
}

// A station revoked in the pool is revoked in its buffer too: its grants there deleted, so that
// no key of the buffer opens any more (revoke frees its lease in the pool). Returns 1 when it
// is revoked, 0 when not, or -1 (printed).
static int revoked_in_pool(KeyStore *central, KeyStore *buffer, const char *station) {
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
    if (counts.free * 2 < size) {
        leased = exec_again_if_lost(central, KEYS_LEASED,
                                    {text_of(station), integer_of(size - counts.free)});
        if (leased < 0)
            return -1;
    }
    return agree_with_pool(central, buffer, station) == 0 ? leased : -1;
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
        return lease_release_station(central, station);
    }
    print_error("%s: rows kept coming while giving the lease back", buffer->name);
    return -1;
}

long long lease_release_station(KeyStore *central, const char *station) {
    return exec_again_if_lost(central, KEYS_FREED, {text_of(station)});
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
