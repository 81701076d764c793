// The one place where statements run, on SQLite or PostgreSQL: a statement, its parameters
// and its rows alike on both, the engines' own calls only here.
#include "record/database/runner.h"

#include "common/hex.h"
#include "messages.h"
#include "monotonic.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

namespace store_db {

static constexpr int MAX_PARAMS = 32;

// The database's own words for what went wrong: one line.
static std::string db_error(const KeyStore *store, const PGresult *result = nullptr) {
    const char *text = store->engine == Engine::SQLITE ? sqlite3_errmsg(store->lite)
                       : result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                           : nullptr;
    if (text == nullptr && store->engine == Engine::POSTGRES)
        text = PQerrorMessage(store->pg);
    std::string message = text != nullptr ? text : "";
    return message.substr(0, message.find('\n'));
}

void print_db_error(const KeyStore *store, const char *step) {
    print_error("%s: %s", step, db_error(store).c_str());
}

static void print_db_error(const KeyStore *store, const char *step, const PGresult *result) {
    print_error("%s: %s", step, db_error(store, result).c_str());
}

void print_failure(const Rows *rows) {
    print_error("%s: %s", rows->sql->step, rows->error.c_str());
}

// SQLite's text of the statement: its own, or PostgreSQL's with ?N for $N.
static std::string sqlite_text(const Sql &sql) {
    std::string text = sql.sqlite != nullptr ? sql.sqlite : sql.postgres;
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '$' && text[i + 1] >= '0' && text[i + 1] <= '9')
            text[i] = '?';
    return text;
}

static void bind_sqlite(sqlite3_stmt *stmt, int index, const Value &value) {
    switch (value.kind) {
    case Value::NUL:
        sqlite3_bind_null(stmt, index);
        break;
    case Value::TEXT:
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

// PostgreSQL is told each parameter's type (its built-in types' fixed ids); bytes go as they
// are, in binary.
struct PgParams {
    Oid types[MAX_PARAMS];
    const char *values[MAX_PARAMS];
    int lengths[MAX_PARAMS];
    int formats[MAX_PARAMS];
    char numbers[MAX_PARAMS][24];
};

static void fill_pg_params(const Value *params, std::size_t count, PgParams *pg) {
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
        pg->formats[i] = value.kind == Value::BLOB ? 1 : 0;
        if (value.kind == Value::INTEGER) {
            std::snprintf(pg->numbers[i], sizeof pg->numbers[i], "%lld", value.integer);
            pg->values[i] = pg->numbers[i];
        } else if (value.kind == Value::BLOB) {
            pg->values[i] = reinterpret_cast<const char *>(value.bytes);
        }
    }
}

// Every statement has a time limit: the server's own (statement_timeout), and, for a server that
// no longer answers at all (stopped, or a network that drops everything), the station's, a
// little longer. A stop signal of the station cuts the wait short too. Either way the
// connection is closed: what the server did of the statement is undone with it.
constexpr int ANSWER_LIMIT_MS = 130 * 1000;
constexpr int STOPPING_GRACE_MS = 2000;
int stop_fd = -1;

// Waits for the answer to the statement sent. Returns it (the first result; the rest are read
// and dropped), or nullptr with why in *error (and the connection closed).
static PGresult *await_result(KeyStore *store, std::string *error) {
    long long deadline = monotonic_ms() + ANSWER_LIMIT_MS;
    int stop = stop_fd;
    const char *late = "the database did not answer within 130 s";
    while (PQisBusy(store->pg)) {
        pollfd ready[2] = {{.fd = PQsocket(store->pg), .events = POLLIN, .revents = 0},
                           {.fd = stop, .events = POLLIN, .revents = 0}};
        long long left = deadline - monotonic_ms();
        int polled = left > 0 ? poll(ready, 2, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        // Once stopping, a server that answers still gets a moment (the device's failure is
        // journaled so); one that doesn't is given up.
        if (polled > 0 && ready[1].revents != 0) {
            stop = -1;
            deadline = std::min(deadline, monotonic_ms() + STOPPING_GRACE_MS);
            late = "stopped while waiting for the database";
        }
        const char *why = polled == 0 ? late : polled < 0 ? std::strerror(errno) : nullptr;
        if (why == nullptr && (ready[0].revents == 0 || PQconsumeInput(store->pg) == 1))
            continue;
        *error = why != nullptr ? why : db_error(store);
        // A connection the server closed (a restart, a primary lost) is left as libpq marked
        // it, to be opened again; one given up here is closed.
        if (why == nullptr && PQstatus(store->pg) == CONNECTION_BAD)
            return nullptr;
        PQfinish(store->pg);
        store->pg = nullptr;
        return nullptr;
    }
    PGresult *result = PQgetResult(store->pg);
    for (PGresult *more; (more = PQgetResult(store->pg)) != nullptr;)
        PQclear(more);
    return result;
}

bool pause_unless_stopped(int ms) {
    pollfd stop = {.fd = stop_fd, .events = POLLIN, .revents = 0};
    long long deadline = monotonic_ms() + ms;
    for (long long left = ms; left > 0; left = deadline - monotonic_ms()) {
        int polled = poll(&stop, 1, static_cast<int>(left));
        if (polled > 0)
            return false;
        if (polled < 0 && errno != EINTR)
            break;
    }
    return true;
}

Rows run(KeyStore *store, const Sql &sql, Values params, bool report) {
    return run_with(store, sql, params.begin(), params.size(), report);
}

Rows run_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
              bool report) {
    Rows rows;
    rows.sql = &sql;
    if (count > MAX_PARAMS)
        std::abort();
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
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
        rows.result = sent ? await_result(store, &rows.error) : nullptr;
        ExecStatusType status = PQresultStatus(rows.result);
        rows.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    if (!rows.ok) {
        if (rows.error.empty())
            rows.error = db_error(store, rows.result);
        const char *code =
            rows.result != nullptr ? PQresultErrorField(rows.result, PG_DIAG_SQLSTATE) : nullptr;
        rows.sqlstate = code != nullptr ? code : "";
        if (report)
            print_failure(&rows);
    }
    return rows;
}

int prepare(KeyStore *store, const Sql &sql) {
    if (store->engine == Engine::SQLITE)
        return 0;
    PGresult *result = PQprepare(store->pg, sql.name, sql.postgres, 0, nullptr);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

bool next_row(KeyStore *store, Rows *rows) {
    if (!rows->ok)
        return false;
    if (store->engine == Engine::SQLITE) {
        int step = sqlite3_step(rows->stmt);
        if (step == SQLITE_ROW)
            return true;
        if (step != SQLITE_DONE) {
            rows->error = db_error(store);
            print_failure(rows);
            rows->ok = false;
        }
        return false;
    }
    return ++rows->row < PQntuples(rows->result);
}

std::string text(const Rows *rows, int column) {
    const char *value =
        rows->stmt != nullptr
            ? reinterpret_cast<const char *>(sqlite3_column_text(rows->stmt, column))
            : PQgetvalue(rows->result, rows->row, column);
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
    return std::strtoll(PQgetvalue(rows->result, rows->row, column), nullptr, 10);
}

bool is_null(const Rows *rows, int column) {
    return rows->stmt != nullptr ? sqlite3_column_type(rows->stmt, column) == SQLITE_NULL
                                 : PQgetisnull(rows->result, rows->row, column) != 0;
}

Value nullable(const Rows *rows, int column, const std::string &value) {
    return is_null(rows, column) ? Value{} : text_of(value.c_str());
}

int blob(const Rows *rows, int column, std::uint8_t *out, int max) {
    if (rows->stmt != nullptr) {
        if (sqlite3_column_type(rows->stmt, column) != SQLITE_BLOB)
            return -1;
        int size = sqlite3_column_bytes(rows->stmt, column);
        if (size > max)
            return -1;
        std::memcpy(out, sqlite3_column_blob(rows->stmt, column), static_cast<std::size_t>(size));
        return size;
    }
    // bytea as text: "\x" and hexadecimal digits
    const char *value = PQgetvalue(rows->result, rows->row, column);
    std::size_t length = std::strlen(value);
    if (length < 2 || value[0] != '\\' || value[1] != 'x')
        return -1;
    return decode_hex(value + 2, length - 2, out, max);
}

// The rows the statement changed (once stepped to its end).
static long long changes(KeyStore *store, const Rows *rows) {
    if (store->engine == Engine::SQLITE)
        return sqlite3_changes64(store->lite);
    return std::strtoll(PQcmdTuples(rows->result), nullptr, 10);
}

bool finish(Rows *rows) {
    sqlite3_finalize(rows->stmt);
    PQclear(rows->result);
    rows->stmt = nullptr;
    rows->result = nullptr;
    return rows->ok;
}

// Steps the rows to their end. Returns the rows the statement changed, or -1.
static long long changed_rows(KeyStore *store, Rows *rows) {
    while (next_row(store, rows)) {
    }
    long long changed = rows->ok ? changes(store, rows) : -1;
    return finish(rows) ? changed : -1;
}

long long exec(KeyStore *store, const Sql &sql, Values params) {
    Rows rows = run(store, sql, params);
    return changed_rows(store, &rows);
}

long long exec_again_if_lost(KeyStore *store, const Sql &sql, Values params) {
    bool alone = store->engine == Engine::POSTGRES && store->pg != nullptr &&
                 PQtransactionStatus(store->pg) == PQTRANS_IDLE;
    Rows rows = run(store, sql, params, !alone);
    if (rows.ok || !alone)
        return changed_rows(store, &rows);
    if (!reconnect_if_lost(store)) {
        print_failure(&rows);
        finish(&rows);
        return -1;
    }
    finish(&rows);
    rows = run(store, sql, params);
    return changed_rows(store, &rows);
}

long long exec_with(KeyStore *store, const Sql &sql, const Value *params, std::size_t count,
                    WriteFailure *failure) {
    bool alone = store->engine == Engine::POSTGRES && store->pg != nullptr &&
                 PQtransactionStatus(store->pg) == PQTRANS_IDLE;
    Rows rows = run_with(store, sql, params, count, false);
    if (!rows.ok && failure != nullptr && alone) {
        failure->unique = rows.sqlstate == UNIQUE_VIOLATION;
        failure->lost = !failure->unique && reconnect_if_lost(store);
        if (failure->unique || failure->lost) {
            finish(&rows);
            return -1;
        }
    }
    if (!rows.ok)
        print_failure(&rows);
    return changed_rows(store, &rows);
}

int exec_script(KeyStore *store, const Sql &sql) {
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_exec(store->lite, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    PGresult *result = PQexec(store->pg, sql.postgres);
    bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

int first_row_numbers(KeyStore *store, const Sql &sql, Values params, long long *values,
                      int count) {
    Rows rows = run(store, sql, params);
    bool found = next_row(store, &rows);
    for (int i = 0; found && i < count; ++i)
        values[i] = is_null(&rows, i) ? -1 : integer(&rows, i);
    if (!finish(&rows))
        return -1;
    return found ? 1 : 0;
}

int exec_script_at_once(KeyStore *store, const Sql &sql) {
    if (begin(store) != 0)
        return -1;
    if (exec_script(store, sql) != 0) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

// A transaction the database has ended itself (SQLite rolls back a commit that failed for a full
// disk) is not rolled back again: that would only add a wrong second message.
void roll_back(KeyStore *store) {
    bool open = store->engine == Engine::SQLITE
                    ? sqlite3_get_autocommit(store->lite) == 0
                    : store->pg != nullptr && PQtransactionStatus(store->pg) != PQTRANS_IDLE;
    if (open)
        exec(store, ROLLBACK);
}

int begin(KeyStore *store) {
    return exec(store, BEGIN) < 0 ? -1 : 0;
}

int commit(KeyStore *store) {
    if (exec(store, COMMIT) >= 0)
        return 0;
    roll_back(store);
    return -1;
}

// --- bulk writes: PostgreSQL's COPY, or one prepared SQLite insert ---

static void copy_flush(KeyStore *store, BulkWrite *bulk, bool *ok) {
    if (*ok && bulk->used > 0 && PQputCopyData(store->pg, bulk->buffer, bulk->used) != 1) {
        print_db_error(store, "streaming rows");
        *ok = false;
    }
    bulk->used = 0;
}

static void copy_put(KeyStore *store, BulkWrite *bulk, const char *bytes, std::size_t size,
                     bool *ok) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bulk->used == static_cast<int>(sizeof bulk->buffer))
            copy_flush(store, bulk, ok);
        bulk->buffer[bulk->used++] = bytes[i];
    }
}

// One value in COPY's text form: \N for NULL, bytes as \\x and hexadecimal, text escaped.
static void copy_value(KeyStore *store, BulkWrite *bulk, const Value &value, bool *ok) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char number[24];
    switch (value.kind) {
    case Value::NUL:
        copy_put(store, bulk, "\\N", 2, ok);
        break;
    case Value::INTEGER:
        copy_put(
            store, bulk, number,
            static_cast<std::size_t>(std::snprintf(number, sizeof number, "%lld", value.integer)),
            ok);
        break;
    case Value::BLOB:
        copy_put(store, bulk, "\\\\x", 3, ok);
        for (int i = 0; i < value.size; ++i) {
            char pair[2] = {DIGITS[value.bytes[i] >> 4], DIGITS[value.bytes[i] & 0xf]};
            copy_put(store, bulk, pair, 2, ok);
        }
        break;
    case Value::TEXT:
        for (const char *c = value.text; *c != '\0'; ++c) {
            const char *escaped = *c == '\\'   ? "\\\\"
                                  : *c == '\t' ? "\\t"
                                  : *c == '\n' ? "\\n"
                                  : *c == '\r' ? "\\r"
                                               : nullptr;
            copy_put(store, bulk, escaped != nullptr ? escaped : c, escaped != nullptr ? 2 : 1, ok);
        }
        break;
    }
}

int bulk_start(KeyStore *store, const Sql &sql, BulkWrite *bulk) {
    bulk->used = 0;
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_prepare_v2(store->lite, text.c_str(), -1, &bulk->insert, nullptr) == SQLITE_OK)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    PGresult *result = PQexec(store->pg, sql.postgres);
    bool ok = PQresultStatus(result) == PGRES_COPY_IN;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

int bulk_row(KeyStore *store, const Sql &sql, BulkWrite *bulk, Values values) {
    if (store->engine == Engine::SQLITE) {
        int index = 1;
        for (const Value &value : values)
            bind_sqlite(bulk->insert, index++, value);
        int step = sqlite3_step(bulk->insert);
        sqlite3_reset(bulk->insert);
        if (step == SQLITE_DONE)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    bool ok = true;
    bool first = true;
    for (const Value &value : values) {
        if (!first)
            copy_put(store, bulk, "\t", 1, &ok);
        first = false;
        copy_value(store, bulk, value, &ok);
    }
    copy_put(store, bulk, "\n", 1, &ok);
    return ok ? 0 : -1;
}

int bulk_end(KeyStore *store, const Sql &sql, BulkWrite *bulk, long long rows, bool abandon) {
    if (store->engine == Engine::SQLITE) {
        sqlite3_finalize(bulk->insert);
        bulk->insert = nullptr;
        return abandon ? -1 : 0;
    }
    bool ok = true;
    if (!abandon)
        copy_flush(store, bulk, &ok);
    bulk->used = 0;
    bool ended = PQputCopyEnd(store->pg, abandon || !ok ? "given up" : nullptr) == 1;
    PGresult *result = PQgetResult(store->pg);
    ok = ok && ended && !abandon && PQresultStatus(result) == PGRES_COMMAND_OK;
    if (ok && std::strtoll(PQcmdTuples(result), nullptr, 10) != rows) {
        print_error("%s: %s rows arrived of %lld", sql.step, PQcmdTuples(result), rows);
        ok = false;
    } else if (!ok && !abandon) {
        print_db_error(store, sql.step, result);
    }
    PQclear(result);
    while ((result = PQgetResult(store->pg)) != nullptr)
        PQclear(result);
    return ok ? 0 : -1;
}

} // namespace store_db

void store_set_stop_fd(int fd) {
    store_db::stop_fd = fd;
}
