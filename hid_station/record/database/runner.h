// Inside the record: the one place that runs statements, on either engine, and the little the
// record's units share. A statement is written once where the engines agree, in PostgreSQL's
// words (SQLite reads $N as ?N); where they differ, both texts stand side by side.
#pragma once

#include "record/store.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

struct pg_result;
struct sqlite3_stmt;

namespace store_db {

struct Sql {
    const char *step;             // what it does, as its error message says
    const char *postgres;         // parameters $1, $2, ...
    const char *sqlite = nullptr; // SQLite's text where it differs
    const char *name = nullptr;   // PostgreSQL plans it once a connection, under this name
};

// The texts joined at compile time: one statement's variants written once. A part is a string
// literal, a constant array of text, or texts joined before.
template <typename Part> struct SqlLength;
template <std::size_t Size> struct SqlLength<char[Size]> {
    static constexpr std::size_t value = Size - 1;
};
template <std::size_t Size> struct SqlLength<std::array<char, Size>> {
    static constexpr std::size_t value = Size - 1;
};
template <typename... Parts> constexpr auto sql_join(const Parts &...parts) {
    std::array<char, (SqlLength<Parts>::value + ...) + 1> joined{};
    std::size_t at = 0;
    for (const char *part : {static_cast<const char *>(std::data(parts))...})
        for (; *part != '\0'; ++part)
            joined[at++] = *part;
    return joined;
}

// A statement's parameter: NULL, text, a whole number or bytes.
struct Value {
    enum Kind { NUL, TEXT, INTEGER, BLOB } kind = NUL;
    const char *text = nullptr;
    long long integer = 0;
    const std::uint8_t *bytes = nullptr;
    int size = 0;
};

inline Value text_of(const char *text) { // NULL for nullptr
    return {.kind = text != nullptr ? Value::TEXT : Value::NUL, .text = text};
}
inline Value integer_of(long long integer) {
    return {.kind = Value::INTEGER, .integer = integer};
}
inline Value blob_of(const std::uint8_t *bytes, int size) {
    return {.kind = Value::BLOB, .bytes = bytes, .size = size};
}
using Values = std::initializer_list<Value>;

// One statement's rows, read one after another.
struct Rows {
    const Sql *sql = nullptr;
    sqlite3_stmt *stmt = nullptr;
    pg_result *result = nullptr;
    int row = -1;
    bool ok = false;
    bool report = true;   // a failure is printed (else left to the caller)
    std::string error;    // the database's words when it failed
    std::string sqlstate; // and PostgreSQL's code for it (SQLite: UNIQUE_VIOLATION alone)
};

inline constexpr const char *UNIQUE_VIOLATION = "23505";

// SQLite takes the write lock at once, so two stations on one file queue up at BEGIN.
inline constexpr Sql BEGIN = {"starting a transaction", "BEGIN", "BEGIN IMMEDIATE"};
inline constexpr Sql COMMIT = {"committing", "COMMIT"};
inline constexpr Sql ROLLBACK = {"rolling back", "ROLLBACK"};

// Prints what the database last said went wrong, naming the step.
void print_db_error(const KeyStore *store, const char *step);

// Runs one statement. rows.ok tells whether it ran (a failure is printed, naming the step,
// unless report is false; rows.error has it either way).
Rows run(KeyStore *store, const Sql &sql, Values params = {}, bool report = true);
Rows run_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
              bool report = true);
// Prints the failure of rows, naming its step.
void print_failure(const Rows *rows);
// Has PostgreSQL plan a named statement for this connection (SQLite: nothing to do). Returns 0,
// or -1 (printed).
int prepare(KeyStore *store, const Sql &sql);
// Moves to the next row: true when there is one. A failed step is printed and ends the rows.
bool next_row(KeyStore *store, Rows *rows);
std::string text(const Rows *rows, int column);
std::optional<std::string> text_or_null(const Rows *rows, int column);
long long integer(const Rows *rows, int column);
bool is_null(const Rows *rows, int column);
// A column's text (read into value) as a parameter again, NULL kept.
Value nullable(const Rows *rows, int column, const std::string &value);
// Copies a column of bytes into out (at most max). Returns its size, or -1 when it is no bytes
// or longer.
int blob(const Rows *rows, int column, std::uint8_t *out, int max);
// Ends the rows. Returns whether everything ran.
bool finish(Rows *rows);

// Runs a statement to its end. Returns the rows it changed, or -1 (printed).
long long exec(KeyStore *store, const Sql &sql, Values params = {});
// Steps the rows to their end and ends them. Returns the rows the statement changed, or -1
// (printed if rows.report; rows.error and rows.sqlstate tell why).
long long changed_rows(KeyStore *store, Rows *rows);
// How a write failed, for a caller that tries again: another took its row's unique place, or the
// connection was lost (a restart, a primary lost and a standby promoted) and is open again.
struct WriteFailure {
    bool unique = false;
    bool lost = false;
};
// The same with count parameters. When failure is given, a statement outside a transaction that
// broke a unique constraint or lost its connection (opened again) is left to the caller, not
// printed, and *failure tells which.
long long exec_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
                    WriteFailure *failure = nullptr);
// The same for a statement on its own (no transaction) whose second run is right whether or not
// the first took effect: when the first lost its connection (a restart, a primary lost and a
// standby promoted), it runs once more on the connection opened again.
long long exec_again_if_lost(KeyStore *store, const Sql &sql, Values params = {});
// Waits ms, unless the station is told to stop at once (store_set_stop_fd). Returns false when
// it was.
bool pause_unless_stopped(int ms);
// Runs statements without parameters, one after another. Returns 0, or -1 (printed).
int exec_script(KeyStore *store, const Sql &sql);
// The same in a transaction of its own: all of it, or none. Returns 0, or -1 (printed).
int exec_script_at_once(KeyStore *store, const Sql &sql);
// Reads the first row's whole numbers (NULL: -1). Returns 1 with a row, 0 without, -1 (printed).
int first_row_numbers(KeyStore *store, const Sql &sql, Values params, long long *values, int count);
int begin(KeyStore *store);
// Commits, or rolls back when the commit fails. Returns 0, or -1 (printed).
int commit(KeyStore *store);
void roll_back(KeyStore *store);

// Rows on their way into a table: PostgreSQL's COPY, or one prepared SQLite insert.
struct BulkWrite {
    sqlite3_stmt *insert = nullptr;
    int used = 0; // bytes of COPY rows waiting in buffer
    char buffer[1 << 16];
};

// Bulk writes: PostgreSQL's COPY streams rows without a round trip each; SQLite inserts them one
// by one with one prepared statement. sql holds the COPY and, for SQLite, the INSERT.
int bulk_start(KeyStore *store, const Sql &sql, BulkWrite *bulk);
// Writes one row. Returns 0, or -1 (printed).
int bulk_row(KeyStore *store, const Sql &sql, BulkWrite *bulk, Values values);
// Ends a bulk write: rows is how many were written, checked against what arrived (abandon: none
// should stay). Returns 0, or -1 (printed).
int bulk_end(KeyStore *store, const Sql &sql, BulkWrite *bulk, long long rows, bool abandon);

// Opens the file (made when missing if create, readable by its owner only) or connects. Returns
// 0, or -1 (printed).
int open_sqlite(const char *path, bool create, KeyStore *store);
int open_postgres(const char *url, KeyStore *store);
void close_connection(KeyStore *store);
// After a failure: a PostgreSQL connection the server closed (a restart, a network cut, a primary
// lost) is opened anew, on whichever of the URL's hosts takes it (with target_session_attrs,
// the one that takes writes), tried again for up to 30 s while none does (a standby being
// promoted). Returns true when it was, false when it was not lost or can't be (printed).
bool reconnect_if_lost(KeyStore *store);

} // namespace store_db
