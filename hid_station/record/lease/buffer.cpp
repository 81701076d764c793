// The lease's buffer: made from the pool (its tables, the station's record, its batches and
// grants, and its chain's last row), opened, and kept agreeing with what the pool leases to it.
#include "record/lease/lease.h"
#include "record/lease/lease_inside.h"

#include "record/layout/layout.h"

#include "common/station_name.h"
#include "keys/secret_file.h"
#include "messages.h"

#include <cerrno>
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
// The holder's record and its first enrolment row, by which the buffer knows the pool's signing
// key (store_pool_signing_key) while the pool is out of reach: the rows this station signs there
// name the pool by it.
constexpr char HOLDER_ENROLMENT[] =
    "(SELECT id FROM journal WHERE event = 'enrolled'"
    " ORDER BY (CASE WHEN seq IS NULL THEN 1 ELSE 0 END), id LIMIT 1)";
constexpr auto HOLDER_ROW_TEXT =
    sql_join("SELECT name, public_key, enrolled_at, revoked_at, tag_key FROM stations"
             " WHERE name <> $1 AND name = (SELECT station FROM journal WHERE id = ",
             HOLDER_ENROLMENT, ")");
constexpr Sql HOLDER_ROW = {"reading the holder's record", HOLDER_ROW_TEXT.data()};
// (The holder's own buffer too: its enrolment names the pool there, beside its last row.)
constexpr auto HOLDER_ENROLLED_TEXT =
    sql_join("SELECT ", JOURNAL_ROW_COLUMNS, " FROM journal WHERE id = ", HOLDER_ENROLMENT);
constexpr Sql HOLDER_ENROLLED = {"reading the holder's enrolment", HOLDER_ENROLLED_TEXT.data()};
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
constexpr auto KEY_BY_NUMBER_TEXT =
    sql_join("SELECT ", KEY_COLUMNS, " FROM keys WHERE number = $1");
constexpr Sql KEY_BY_NUMBER = {"reading a key", KEY_BY_NUMBER_TEXT.data()};
// In the buffer a leased key is free: the station's own binding takes it, as in any pool.
constexpr auto LEASED_TEXT = sql_join("SELECT number, tag, envelope, line, sealed, 'free', NULL,"
                                      " imported_at, NULL, NULL, NULL FROM keys"
                                      " WHERE state = 'leased' AND station = $1 ORDER BY number");
constexpr Sql LEASED = {"reading the keys leased to the station", LEASED_TEXT.data()};
constexpr Sql COUNT_FREE = {"counting the buffer's keys",
                            "SELECT count(*) FROM keys WHERE state = 'free'"};
constexpr Sql COUNT_WAITING = {
    "counting the rows to upload",
    "SELECT count(*) FROM journal WHERE station = $1 AND seq > (SELECT uploaded FROM lease)"};
constexpr Sql LEASED_NUMBERS = {"reading the keys leased to the station",
                                "SELECT number FROM keys WHERE state = 'leased' AND station = $1"};
constexpr Sql BUFFER_NUMBERS = {"reading the buffer's keys", "SELECT number FROM keys"};
constexpr Sql FREE_NUMBERS = {"reading the buffer's free keys",
                              "SELECT number FROM keys WHERE state = 'free'"};
constexpr Sql DROP_GONE = {"dropping a key no longer leased",
                           "DELETE FROM keys WHERE number = $1 AND state = 'free'"};
constexpr Sql KEY_IN_POOL = {"reading what became of a key no longer leased",
                             "SELECT state, envelope FROM keys WHERE number = $1"};
constexpr unsigned JOURNAL_INTEGERS = bits({4, 7, 8});

Value column_value(const Rows *rows, int column, std::vector<std::string> *texts) {
    if (is_null(rows, column))
        return Value{};
    texts->push_back(text(rows, column));
    return text_of(texts->back().c_str());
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

// What became of a key the pool no longer leases to the station, as the station is told it.
// Returns it ("" when the pool can't be read: printed).
std::string why_gone(KeyStore *central, long long number) {
    std::string state;
    long long batch = 0;
    Rows rows = run(central, KEY_IN_POOL, {integer_of(number)});
    if (next_row(central, &rows)) {
        state = text(&rows, 0);
        batch = integer(&rows, 1);
    }
    if (!finish(&rows))
        return "";
    if (state == "set_aside")
        return "taken back by the pool's holder and set aside for good";
    if (state == "retired")
        return "retired with batch " + std::to_string(batch);
    if (state == "free")
        return "given back to the pool";
    if (state.empty())
        return "no such key in the pool";
    return "it is " + state + " there";
}

// Makes the buffer at path.new.PID, and then at path (or leaves the one another process made
// there meanwhile): the pool's key and the station's record, its
// batches and grants, and the station's last journal row in the pool (with its key), which its
// chain goes on from. Returns 0, or -1 (printed; nothing at path).
int make_buffer(KeyStore *central, const char *path, const char *station) {
    // Made under a name of this process's own, then linked into place: of two processes making
    // the buffer at one moment, the first to link it wins and the other takes that one (a rename
    // would put a buffer in place over one the other may already bind keys from).
    std::string made = std::string(path) + ".new." + std::to_string(getpid());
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
                   0, JOURNAL_INTEGERS) >= 0 &&
         copy_rows(central, HOLDER_ROW, {text_of(station)}, &buffer, COPY_STATION, 5, bits({4}),
                   0) >= 0 &&
         copy_rows(central, HOLDER_ENROLLED, {}, &buffer, INSERT_ROW, JOURNAL_ROW_VALUES, 0,
                   JOURNAL_INTEGERS) >= 0;
    if (ok)
        ok = commit(&buffer) == 0;
    else
        roll_back(&buffer);
    store_close(&buffer);
    if (ok && link(made.c_str(), path) != 0 && errno != EEXIST) {
        print_error("can't make %s: %m", path);
        ok = false;
    }
    unlink(made.c_str());
    return ok ? 0 : -1;
}

} // namespace

// Copies the rows of a query on one store into another with an insert of the same columns,
// each column as text, a whole number or bytes (blob_columns: a bit for each). Returns the
// rows copied, or -1 (printed).
long long store_db::copy_rows(KeyStore *from, const Sql &query, Values params, KeyStore *to,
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

// Copies the batches granted to the station and its grants. Returns 0, or -1 (printed).
int store_db::copy_batches(KeyStore *central, KeyStore *buffer, const char *station) {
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

// The buffer holds the keys the pool leases to the station, and no others free: a lease the
// station crashed before it took is taken, and a key the pool took back (release --station,
// revoke: set aside there) is never bound here once the station knows. Returns 0, or -1
// (printed).
int store_db::agree_with_pool(KeyStore *central, KeyStore *buffer, const char *station) {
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
        std::string why = why_gone(central, number);
        if (why.empty())
            return -1;
        long long dropped = exec(buffer, DROP_GONE, {integer_of(number)});
        if (dropped < 0)
            return -1;
        if (dropped == 1)
            print_error("the pool no longer leases key %lld to station %s: %s; dropped from %s",
                        number, station, why.c_str(), buffer->name);
    }
    return 0;
}

// The buffer's lease: its station and how far it is uploaded. Returns 0, or -1 (printed).
int store_db::read_lease(KeyStore *buffer, std::string *station, long long *uploaded) {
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

int lease_open(KeyStore *central, const char *path, const char *station, KeyStore *buffer) {
    if (access(path, F_OK) != 0) {
        if (central == nullptr) {
            print_error("no buffer %s: the pool is out of reach and nothing is leased", path);
            return -1;
        }
        if (make_buffer(central, path, station) != 0)
            return -1;
    }
    // The buffer holds the station's chain and its lease, sealed as in the pool: taken only as
    // the station's secret key file is, the user's own and readable by it alone (a copy put back
    // by another user, or left readable, is not this station's own buffer).
    int fd = secret_file_open(path, "a lease's buffer");
    if (fd < 0)
        return -1;
    close(fd);
    if (store_open(path, false, buffer) != 0)
        return -1;
    std::string lessee;
    long long uploaded = 0;
    if (read_lease(buffer, &lessee, &uploaded) != 0) {
        store_close(buffer);
        return -1;
    }
    if (lessee != station) {
        print_error("%s is the buffer of station %s, not of %s", path, shown_name(lessee).c_str(),
                    station);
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

int lease_check_head(KeyStore *buffer, const char *station, const PoolSecret *secret) {
    const Actor actor = {station, nullptr, secret};
    long long ends = 0, wrote = 0;
    int standing = chain_against_head(buffer, &actor, &ends, &wrote);
    if (standing == HEAD_BEYOND) {
        std::string missing = ends + 1 == wrote ? "row " + std::to_string(wrote) + " is"
                                                : "rows " + std::to_string(ends + 1) + " to " +
                                                      std::to_string(wrote) + " are";
        print_error("%s is an older copy of station %s's buffer: it ends at row %lld of the "
                    "station's chain, which this station wrote up to row %lld (%s missing from "
                    "it, and keys bound in them would be bound again): refused",
                    buffer->name, station, ends, wrote, missing.c_str());
    } else if (standing == HEAD_OTHER) {
        print_error("station %s's journal row %lld in %s is refused: it is not the row the "
                    "station wrote there (the head of its chain it keeps says otherwise): the "
                    "buffer was changed, or is not its own",
                    station, wrote, buffer->name);
    }
    return standing == HEAD_HOLDS ? 0 : -1;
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
