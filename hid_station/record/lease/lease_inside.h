// Inside the lease: what its units share (the buffer's copies of the pool's rows, and its lease).
#pragma once

#include "record/database/runner.h"
#include "record/journal/journal.h"

#include <initializer_list>
#include <string>

namespace store_db {

inline constexpr char KEY_COLUMNS[] =
    "number, tag, envelope, line, sealed, state, chip_id, imported_at,"
    " assigned_at, stored_at, station";
inline constexpr int KEY_COLUMN_COUNT = 11;
inline constexpr auto COPY_KEY_TEXT =
    sql_join("INSERT INTO keys (", KEY_COLUMNS,
             ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING");
inline constexpr Sql COPY_KEY = {"copying a key into the buffer", COPY_KEY_TEXT.data()};
inline constexpr auto LAST_ROW_TEXT = sql_join("SELECT ", JOURNAL_ROW_COLUMNS, LAST_ROW_OF_STATION);
inline constexpr Sql LAST_ROW = {"reading the station's last journal row", LAST_ROW_TEXT.data()};
inline constexpr auto INSERT_ROW_TEXT =
    sql_join(JOURNAL_INSERT, " ON CONFLICT (station, seq) DO NOTHING");
inline constexpr Sql INSERT_ROW = {"uploading a journal row", INSERT_ROW_TEXT.data()};

// Bits of a copy's columns.
inline constexpr unsigned bits(std::initializer_list<int> columns) {
    unsigned set = 0;
    for (int column : columns)
        set |= 1u << column;
    return set;
}
inline constexpr unsigned KEY_BLOBS = bits({1, 4});
inline constexpr unsigned KEY_INTEGERS = bits({0, 2, 3});

// Copies the rows of a query on one store into another with an insert of the same columns,
// each column as text, a whole number or bytes (blob_columns: a bit for each). Returns the
// rows copied, or -1 (printed).
long long copy_rows(KeyStore *from, const Sql &query, Values params, KeyStore *to,
                    const Sql &insert, int columns, unsigned blob_columns,
                    unsigned integer_columns);
// Copies the batches granted to the station and its grants. Returns 0, or -1 (printed).
int copy_batches(KeyStore *central, KeyStore *buffer, const char *station);
// The buffer holds the keys the pool leases to the station, and no others free: a lease the
// station crashed before it took is taken, and a key the pool took back (release --station,
// revoke) is never bound here once the station knows. Returns 0, or -1 (printed).
int agree_with_pool(KeyStore *central, KeyStore *buffer, const char *station);
// A station revoked in the pool is revoked in its buffer too: its grants there deleted, so that
// no key of the buffer opens any more. Returns 1 when it is revoked, 0 when not, or -1
// (printed).
int revoked_in_pool(KeyStore *central, KeyStore *buffer, const char *station);
// The buffer's lease: its station and how far it is uploaded. Returns 0, or -1 (printed).
int read_lease(KeyStore *buffer, std::string *station, long long *uploaded);

} // namespace store_db
