// The one place where statements run, on SQLite or PostgreSQL: a statement, its parameters
// and its rows alike on both, the engines' own calls only in this part (engines.h). Here: the
// statement run and its rows read; waits.cpp: waiting for an answer; writes.cpp: statements run
// to their end, transactions, retries; copy.cpp: bulk writes.
#include "record/database/engines.h"

#include "common/hex.h"
#include "messages.h"

#include <cstdlib>
#include <cstring>

namespace store_db {

// The database's own words for what went wrong: one line.
std::string db_error(const KeyStore *store, const PGresult *result) {
    const char *text = store->engine == Engine::SQLITE ? sqlite3_errmsg(store->lite)
                       : result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                           : nullptr;
    // A result without a message field, or no result at all, leaves the connection's own message
    // to tell what happened.
    if (text == nullptr && store->engine == Engine::POSTGRES)
        text = PQerrorMessage(store->pg);
    std::string message = text != nullptr ? text : "";
    return message.substr(0, message.find('\n'));
}

void print_db_error(const KeyStore *store, const char *step) {
    print_error("%s: %s", step, db_error(store).c_str());
}

void print_db_error(const KeyStore *store, const char *step, const PGresult *result) {
    print_error("%s: %s", step, db_error(store, result).c_str());
}

void print_failure(const Rows *rows) {
    print_error("%s: %s", rows->sql->step, rows->error.c_str());
}

// SQLite's text of the statement: its own, or PostgreSQL's with ?N for $N.
std::string sqlite_text(const Sql &sql) {
    std::string text = sql.sqlite != nullptr ? sql.sqlite : sql.postgres;
    // Only a $ before a digit changes, so $12 becomes ?12. Quotes are not looked at: a literal in
    // a statement must not hold a $ and a digit.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '$' && text[i + 1] >= '0' && text[i + 1] <= '9')
            text[i] = '?';
    return text;
}

void bind_sqlite(sqlite3_stmt *stmt, int index, const Value &value) {
    switch (value.kind) {
    case Value::NUL:
        sqlite3_bind_null(stmt, index);
        break;
    case Value::TEXT:
        // SQLITE_STATIC makes no copy: the caller's text, and the bytes of a BLOB below, must stay
        // in place until the statement has been stepped.
        sqlite3_bind_text(stmt, index, value.text, -1, SQLITE_STATIC);
        break;
    case Value::INTEGER:
        sqlite3_bind_int64(stmt, index, value.integer);
        break;
    case Value::BLOB:
        sqlite3_bind_blob(stmt, index, value.bytes, value.size, SQLITE_STATIC);
        break;
    }
}

void fill_pg_params(const Value *params, std::size_t count, PgParams *pg) {
    constexpr Oid INT8 = 20, TEXT = 25, BYTEA = 17;
    for (std::size_t i = 0; i < count; ++i) {
        const Value &value = params[i];
        // A NULL goes untyped: the server takes the type its place in the statement needs.
        pg->types[i] = value.kind == Value::INTEGER ? INT8
                       : value.kind == Value::BLOB  ? BYTEA
                       : value.kind == Value::TEXT  ? TEXT
                                                    : 0;
        pg->values[i] = value.text;
        pg->lengths[i] = value.size;
        // Only bytes go in binary (1). An integer goes as decimal text, typed INT8, which spares
        // any care for byte order.
        pg->formats[i] = value.kind == Value::BLOB ? 1 : 0;
        if (value.kind == Value::INTEGER) {
            std::snprintf(pg->numbers[i], sizeof pg->numbers[i], "%lld", value.integer);
            // The pointer leads into pg itself, so a copied PgParams would still point at the
            // first one's digits.
            pg->values[i] = pg->numbers[i];
        } else if (value.kind == Value::BLOB) {
            pg->values[i] = reinterpret_cast<const char *>(value.bytes);
        }
    }
}

Rows run(KeyStore *store, const Sql &sql, Values params, bool report) {
    return run_with(store, sql, params.begin(), params.size(), report);
}

Rows run_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
              bool report) {
    Rows rows;
    rows.sql = &sql;
    rows.report = report;
    // PgParams has room for MAX_PARAMS (32) values; a 33rd would be written past its arrays, so
    // the process ends here instead.
    if (count > MAX_PARAMS)
        std::abort();
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        // For SQLite, ok means only that the statement compiled: it does its work when next_row
        // steps it, and a broken constraint shows up there. PostgreSQL has run the whole statement
        // by the time this function returns.
        rows.ok =
            sqlite3_prepare_v2(store->lite, text.c_str(), -1, &rows.stmt, nullptr) == SQLITE_OK;
        for (std::size_t i = 0; rows.ok && i < count; ++i)
            bind_sqlite(rows.stmt, static_cast<int>(i) + 1, params[i]);
    } else {
        PgParams pg;
        fill_pg_params(params, count, &pg);
        int n = static_cast<int>(count);
        bool sent = sql.name != nullptr
                        ? PQsendQueryPrepared(store->pg, sql.name, n, pg.values, pg.lengths,
                                              pg.formats, 0) == 1
                        : PQsendQueryParams(store->pg, sql.postgres, n, pg.types, pg.values,
                                            pg.lengths, pg.formats, 0) == 1;
        // With nothing sent, the result stays nullptr, which PQresultStatus reads as
        // PGRES_FATAL_ERROR, so both failures take the same path below.
        rows.result = sent ? await_result(store, &rows.error) : nullptr;
        ExecStatusType status = PQresultStatus(rows.result);
        rows.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    if (!rows.ok) {
        // await_result may have closed the connection, so its reason is kept; db_error is asked
        // only when it gave none.
        if (rows.error.empty())
            rows.error = db_error(store, rows.result);
        const char *code =
            rows.result != nullptr ? PQresultErrorField(rows.result, PG_DIAG_SQLSTATE) : nullptr;
        rows.sqlstate = code != nullptr ? code : "";
        if (report)
            print_failure(&rows);
    }
    // Rows has no destructor: the caller must pass it to finish even when ok is false, as a failed
    // result is still held. It also keeps the address of sql, which must outlive it.
    return rows;
}

int prepare(KeyStore *store, const Sql &sql) {
    if (store->engine == Engine::SQLITE)
        return 0;
    // No parameter types are given, so the server infers them from the statement. The plan belongs
    // to this connection: after a reconnect the statement must be prepared again.
    PGresult *result = PQprepare(store->pg, sql.name, sql.postgres, 0, nullptr);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

// False means the end or a failure; rows->ok tells them apart. A caller must stop at the first
// false, because stepping SQLite again after SQLITE_DONE starts the statement over.
bool next_row(KeyStore *store, Rows *rows) {
    if (!rows->ok)
        return false;
    if (store->engine == Engine::SQLITE) {
        int step = sqlite3_step(rows->stmt);
        if (step == SQLITE_ROW)
            return true;
        if (step != SQLITE_DONE) {
            rows->error = db_error(store);
            // The plain code is the same for every kind of constraint; the extended one tells a
            // taken unique or primary key, both 23505 in PostgreSQL, from a broken reference.
            int code = sqlite3_extended_errcode(store->lite);
            if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
                rows->sqlstate = UNIQUE_VIOLATION;
            if (rows->report)
                print_failure(rows);
            rows->ok = false;
        }
        return false;
    }
    // row starts at -1, so with two rows the calls give 0 and 1, then 2 ends the loop. A statement
    // that returns no rows ends at the first call.
    return ++rows->row < PQntuples(rows->result);
}

std::string text(const Rows *rows, int column) {
    const char *value =
        rows->stmt != nullptr
            ? reinterpret_cast<const char *>(sqlite3_column_text(rows->stmt, column))
            : PQgetvalue(rows->result, rows->row, column);
    // NULL reads as "" on both engines; where the difference matters, text_or_null or is_null
    // tells it.
    return value != nullptr ? value : "";
}

std::optional<std::string> text_or_null(const Rows *rows, int column) {
    if (is_null(rows, column))
        return std::nullopt;
    return text(rows, column);
}

long long integer(const Rows *rows, int column) {
    if (rows->stmt != nullptr)
        return sqlite3_column_int64(rows->stmt, column);
    // Results are asked for as text, hence the parsing. A NULL comes out as 0, as it does from
    // SQLite.
    return std::strtoll(PQgetvalue(rows->result, rows->row, column), nullptr, 10);
}

bool is_null(const Rows *rows, int column) {
    return rows->stmt != nullptr ? sqlite3_column_type(rows->stmt, column) == SQLITE_NULL
                                 : PQgetisnull(rows->result, rows->row, column) != 0;
}

Value nullable(const Rows *rows, int column, const std::string &value) {
    // The Value points into value's characters, so that string must stay alive and unchanged until
    // the statement using it has run.
    return is_null(rows, column) ? Value{} : text_of(value.c_str());
}

int blob(const Rows *rows, int column, std::uint8_t *out, int max) {
    if (rows->stmt != nullptr) {
        if (sqlite3_column_type(rows->stmt, column) != SQLITE_BLOB)
            return -1;
        int size = sqlite3_column_bytes(rows->stmt, column);
        // The size is checked before the copy, so a column that is too long leaves out untouched.
        if (size > max)
            return -1;
        std::memcpy(out, sqlite3_column_blob(rows->stmt, column), static_cast<std::size_t>(size));
        return size;
    }
    // bytea as text: "\x" and hexadecimal digits
    const char *value = PQgetvalue(rows->result, rows->row, column);
    std::size_t length = std::strlen(value);
    // A NULL arrives as an empty string and fails here with -1. For \x0aff, the four digits after
    // the prefix go on to decode_hex.
    if (length < 2 || value[0] != '\\' || value[1] != 'x')
        return -1;
    return decode_hex(value + 2, length - 2, out, max);
}

bool finish(Rows *rows) {
    // Both calls accept nullptr, so the engine need not be asked, and clearing the pointers makes
    // a second finish harmless. ok covers only what was stepped: an SQLite statement must go
    // through next_row first.
    sqlite3_finalize(rows->stmt);
    PQclear(rows->result);
    rows->stmt = nullptr;
    rows->result = nullptr;
    return rows->ok;
}

} // namespace store_db
