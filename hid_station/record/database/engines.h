// Inside the database part: what its units share of the engines' own calls. Included by the
// database part alone (the only one that may include SQLite's and libpq's headers).
#pragma once

#include "record/database/runner.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <string>

namespace store_db {

inline constexpr int MAX_PARAMS = 32;

// The database's own words for what went wrong: one line.
std::string db_error(const KeyStore *store, const PGresult *result = nullptr);
void print_db_error(const KeyStore *store, const char *step, const PGresult *result);
// SQLite's text of a statement: $N read as ?N.
std::string sqlite_text(const Sql &sql);
void bind_sqlite(sqlite3_stmt *stmt, int index, const Value &value);

// PostgreSQL is told each parameter's type (its built-in types' fixed ids); bytes go as they
// are, in binary.
struct PgParams {
    Oid types[MAX_PARAMS];
    const char *values[MAX_PARAMS];
    int lengths[MAX_PARAMS];
    int formats[MAX_PARAMS];
    char numbers[MAX_PARAMS][24];
};

void fill_pg_params(const Value *params, std::size_t count, PgParams *pg);

// Waits for the answer to the statement sent. Returns it (the first result; the rest are read
// and dropped), or nullptr with why in *error (and the connection closed).
PGresult *await_result(KeyStore *store, std::string *error);

} // namespace store_db
