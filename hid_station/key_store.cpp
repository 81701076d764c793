// The record in SQLite or PostgreSQL. Each statement is written once where the engines agree
// (in PostgreSQL's words: SQLite reads $N as ?N); where they differ, both texts stand side by
// side. Values are passed as parameters, never spliced into SQL.
#include "key_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

struct Sql {
    const char *step;             // what it does, as its error message says
    const char *postgres;         // parameters $1, $2, ...
    const char *sqlite = nullptr; // SQLite's text where it differs
};

// --- the tables ---

constexpr Sql CREATE_TABLES = {
    "making the tables",
    "CREATE TABLE pool ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL,"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64));"
    "CREATE TABLE envelopes ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " sealed BYTEA NOT NULL CHECK (length(sealed) = 80),"
    " made_at TEXT NOT NULL);"
    "CREATE TABLE keys ("
    " number BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " tag BYTEA NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope BIGINT NOT NULL REFERENCES envelopes (id),"
    " sealed BYTEA NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT,"
    " CHECK ((state = 'free') = (chip_id IS NULL)),"
    " CHECK ((state = 'free') = (assigned_at IS NULL)),"
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL)));"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
    "CREATE TABLE journal ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
    " key_number BIGINT REFERENCES keys (number),"
    " event TEXT NOT NULL CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed')),"
    " slot TEXT, message TEXT);",

    "CREATE TABLE pool ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL,"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64)) STRICT;"
    "CREATE TABLE envelopes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sealed BLOB NOT NULL CHECK (length(sealed) = 80),"
    " made_at TEXT NOT NULL) STRICT;"
    "CREATE TABLE keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tag BLOB NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope INTEGER NOT NULL REFERENCES envelopes (id),"
    " sealed BLOB NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT,"
    " CHECK ((state = 'free') = (chip_id IS NULL)),"
    " CHECK ((state = 'free') = (assigned_at IS NULL)),"
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL))) STRICT;"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
    "CREATE TABLE journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
    " key_number INTEGER REFERENCES keys (number),"
    " event TEXT NOT NULL CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed')),"
    " slot TEXT, message TEXT) STRICT;"};
static_assert(SEALED_DATA_KEY_SIZE == 80 && KEY_TAG_SIZE == 16);
static_assert(SEALED_KEY_MIN == 41 && SEALED_KEY_MAX == 550);

constexpr Sql ADD_POOL = {"recording the pool",
                          "INSERT INTO pool (id, version, public_key) VALUES (1, $1, $2)"};

// Which of the tables are there: none (a fresh database), keys alone (the layout of old, with the
// keys in the clear), or the pool.
constexpr Sql LAYOUT = {
    "reading the database's layout",
    "SELECT (to_regclass('pool') IS NOT NULL)::int, (to_regclass('keys') IS NOT NULL)::int",
    "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'pool'),"
    " (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'keys')"};

// On PostgreSQL the session's lock timeout rides along, to spare a round trip: a station waits
// that long for a key another station holds, and then gives up instead of hanging.
constexpr Sql POOL = {
    "reading the pool",
    "SELECT version, public_key, set_config('lock_timeout', '30s', false) FROM pool",
    "SELECT version, public_key, '' FROM pool"};

// SQLite takes the write lock at once, so two stations on one file queue up here.
constexpr Sql BEGIN = {"starting a transaction", "BEGIN", "BEGIN IMMEDIATE"};
constexpr Sql COMMIT = {"committing", "COMMIT"};
constexpr Sql ROLLBACK = {"rolling back", "ROLLBACK"};

// --- import ---

constexpr Sql ADD_ENVELOPE = {
    "recording the import's envelope key",
    "INSERT INTO envelopes (sealed, made_at) VALUES ($1, $2) RETURNING id"};
constexpr Sql MAKE_INCOMING = {
    "making the import's scratch table",
    "CREATE TEMP TABLE incoming (line BIGINT NOT NULL, tag BYTEA NOT NULL, sealed BYTEA NOT NULL)",
    "CREATE TEMP TABLE incoming (line INTEGER NOT NULL, tag BLOB NOT NULL, sealed BLOB NOT NULL)"};
// Bulk writes: COPY streams rows without a round trip each; SQLite inserts them one by one with
// one prepared statement.
constexpr Sql FILL_INCOMING = {"streaming the keys", "COPY incoming (line, tag, sealed) FROM STDIN",
                               "INSERT INTO incoming (line, tag, sealed) VALUES (?1, ?2, ?3)"};
// The first line whose key is in the file before it, or already in the pool.
constexpr Sql FIRST_CLASH = {
    "looking for keys twice",
    "SELECT line, earlier FROM ("
    " SELECT later.line AS line, min(earlier.line) AS earlier FROM incoming later"
    " JOIN incoming earlier ON earlier.tag = later.tag AND earlier.line < later.line"
    " GROUP BY later.line"
    " UNION ALL"
    " SELECT incoming.line, NULL FROM incoming JOIN keys ON keys.tag = incoming.tag) AS clash"
    " ORDER BY line LIMIT 1"};
constexpr Sql ADD_KEYS = {"adding the keys to the pool",
                          "INSERT INTO keys (tag, envelope, sealed, imported_at)"
                          " SELECT tag, $1, sealed, $2 FROM incoming ORDER BY line"};
constexpr Sql DROP_INCOMING = {"dropping the import's scratch table", "DROP TABLE incoming"};

// --- provisioning ---

// The columns a key is read with: number, state, its sealed bytes, its envelope's sealed key,
// and whether it was bound just now.
// PostgreSQL: the bound key, or else the lowest free key bound now with its journal line, in
// one statement (one round trip). A free key another station is taking is passed over (SKIP
// LOCKED); only when every free key is being taken at this moment does the second choice wait
// for the lowest one (and take the next if that one went), at most the lock timeout.
constexpr Sql TAKE_KEY = {
    "taking a key for the chip",
    "WITH bound AS ("
    " SELECT number, state, sealed, envelope, 0 AS new_binding FROM keys WHERE chip_id = $1),"
    " taken AS ("
    " UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3"
    " WHERE state = 'free' AND number = COALESCE("
    " (SELECT number FROM keys WHERE state = 'free' AND NOT EXISTS (SELECT FROM bound)"
    " ORDER BY number LIMIT 1 FOR UPDATE SKIP LOCKED),"
    " (SELECT number FROM keys WHERE state = 'free' AND NOT EXISTS (SELECT FROM bound)"
    " ORDER BY number LIMIT 1 FOR UPDATE))"
    " RETURNING number, state, sealed, envelope, 1 AS new_binding),"
    " noted AS ("
    " INSERT INTO journal (at, station, slot, chip_id, key_number, event)"
    " SELECT $2, $3, $4, $1, number, 'bound' FROM taken)"
    " SELECT k.number, k.state, k.sealed, envelopes.sealed, k.new_binding"
    " FROM (SELECT * FROM bound UNION ALL SELECT * FROM taken) AS k"
    " JOIN envelopes ON envelopes.id = k.envelope"};
// SQLite: the same in one transaction that holds the database's only write lock.
constexpr Sql BOUND_KEY = {
    "looking up the chip's key",
    "SELECT number, state, sealed,"
    " (SELECT sealed FROM envelopes WHERE envelopes.id = keys.envelope), 0"
    " FROM keys WHERE chip_id = $1"};
constexpr Sql BIND_FREE_KEY = {
    "binding a free key to the chip",
    "UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3"
    " WHERE number = (SELECT number FROM keys WHERE state = 'free' ORDER BY number LIMIT 1)"
    " RETURNING number, state, sealed,"
    " (SELECT sealed FROM envelopes WHERE envelopes.id = keys.envelope), 1"};

// Marking stored changes exactly one row, and its journal line comes with it: on PostgreSQL in
// one statement, on SQLite in one transaction.
constexpr Sql MARK_STORED = {
    "marking the key stored",
    "WITH marked AS ("
    " UPDATE keys SET state = 'stored', stored_at = $1, station = $2"
    " WHERE number = $3 AND chip_id = $4 RETURNING number)"
    " INSERT INTO journal (at, station, slot, chip_id, key_number, event)"
    " SELECT $1, $2, $5, $4, number, 'stored' FROM marked",
    "UPDATE keys SET state = 'stored', stored_at = ?1, station = ?2"
    " WHERE number = ?3 AND chip_id = ?4"};
constexpr Sql JOURNAL = {
    "writing the journal",
    "INSERT INTO journal (at, station, slot, chip_id, key_number, event, message)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)"};

// --- reports ---

constexpr Sql COUNT_KEYS = {
    "counting the keys",
    "SELECT"
    " (SELECT count(*) FROM keys WHERE state = 'free'),"
    " (SELECT count(*) FROM keys WHERE state = 'assigned'),"
    " (SELECT count(*) FROM keys WHERE state = 'stored'),"
    " (SELECT count(DISTINCT chip_id) FROM keys WHERE state = 'stored'),"
    " (SELECT count(*) FROM journal WHERE event IN ('refused', 'failed'))"};
constexpr Sql RECORD = {
    "reading the record",
    "SELECT chip_id, number, state, assigned_at, coalesce(stored_at, ''), station FROM keys"
    " WHERE chip_id IS NOT NULL ORDER BY number"};

// --- the upgrade of a pool kept in the clear (layout 1) ---

constexpr Sql RENAME_OLD = {"setting the old tables aside",
                            "ALTER TABLE keys RENAME TO keys_v1;"
                            "ALTER TABLE journal RENAME TO journal_v1;"};
constexpr Sql OLD_KEYS = {"reading the old keys",
                          "SELECT number, key_hex, state, chip_id, imported_at, assigned_at,"
                          " stored_at, station FROM keys_v1 WHERE number > $1"
                          " ORDER BY number LIMIT 1000"};
constexpr Sql FILL_KEYS = {"sealing the old keys",
                           "COPY keys (number, tag, envelope, sealed, state, chip_id, imported_at,"
                           " assigned_at, stored_at, station) FROM STDIN",
                           "INSERT INTO keys (number, tag, envelope, sealed, state, chip_id,"
                           " imported_at, assigned_at, stored_at, station)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"};
constexpr Sql COPY_JOURNAL = {
    "keeping the journal",
    "INSERT INTO journal (id, at, station, chip_id, key_number, event) OVERRIDING SYSTEM VALUE"
    " SELECT id, at, station, chip_id, key_number, event FROM journal_v1 ORDER BY id",
    "INSERT INTO journal (id, at, station, chip_id, key_number, event)"
    " SELECT id, at, station, chip_id, key_number, event FROM journal_v1 ORDER BY id"};
constexpr Sql COUNT_MOVED = {"checking that every row moved",
                             "SELECT (SELECT count(*) FROM keys_v1) - (SELECT count(*) FROM keys),"
                             " (SELECT count(*) FROM journal_v1) - (SELECT count(*) FROM journal)"};
constexpr Sql DROP_OLD = {"dropping the old tables", "DROP TABLE keys_v1; DROP TABLE journal_v1;"};
// PostgreSQL's identity counters go on after the numbers kept; SQLite's do so by themselves.
constexpr Sql GO_ON_COUNTING = {
    "setting the counters",
    "SELECT setval(pg_get_serial_sequence('keys', 'number'), (SELECT max(number) FROM keys)),"
    " setval(pg_get_serial_sequence('journal', 'id'), (SELECT max(id) FROM journal))",
    "SELECT 0"};

// --- running statements ---

// A statement's parameter: NULL, text, a whole number or bytes.
struct Value {
    enum Kind { NUL, TEXT, INTEGER, BLOB } kind = NUL;
    const char *text = nullptr;
    long long integer = 0;
    const std::uint8_t *bytes = nullptr;
    int size = 0;
};

Value text_of(const char *text) {
    Value value;
    value.kind = text != nullptr ? Value::TEXT : Value::NUL;
    value.text = text;
    return value;
}

Value integer_of(long long integer) {
    Value value;
    value.kind = Value::INTEGER;
    value.integer = integer;
    return value;
}

Value blob_of(const std::uint8_t *bytes, int size) {
    Value value;
    value.kind = Value::BLOB;
    value.bytes = bytes;
    value.size = size;
    return value;
}

using Values = std::initializer_list<Value>;

constexpr int MAX_PARAMS = 12;

// One statement's rows, read one after another.
struct Rows {
    const Sql *sql = nullptr;
    sqlite3_stmt *stmt = nullptr;
    PGresult *result = nullptr;
    int row = -1;
    bool ok = false;
};

// The database's own words for what went wrong: one line.
void print_db_error(const KeyStore *store, const char *step, const PGresult *result = nullptr) {
    const char *text = store->engine == Engine::SQLITE ? sqlite3_errmsg(store->lite)
                       : result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                           : nullptr;
    if (text == nullptr && store->engine == Engine::POSTGRES)
        text = PQerrorMessage(store->pg);
    std::string message = text != nullptr ? text : "";
    message = message.substr(0, message.find('\n'));
    std::fprintf(stderr, "hid_station: %s: %s\n", step, message.c_str());
}

// SQLite's text of the statement: its own, or PostgreSQL's with ?N for $N.
std::string sqlite_text(const Sql &sql) {
    std::string text = sql.sqlite != nullptr ? sql.sqlite : sql.postgres;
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

void fill_pg_params(Values params, PgParams *pg) {
    constexpr Oid INT8 = 20, TEXT = 25, BYTEA = 17;
    int i = 0;
    for (const Value &value : params) {
        pg->types[i] = value.kind == Value::INTEGER ? INT8 : value.kind == Value::BLOB ? BYTEA : TEXT;
        pg->values[i] = value.text;
        pg->lengths[i] = value.size;
        pg->formats[i] = value.kind == Value::BLOB ? 1 : 0;
        if (value.kind == Value::INTEGER) {
            std::snprintf(pg->numbers[i], sizeof pg->numbers[i], "%lld", value.integer);
            pg->values[i] = pg->numbers[i];
        } else if (value.kind == Value::BLOB) {
            pg->values[i] = reinterpret_cast<const char *>(value.bytes);
        }
        ++i;
    }
}

// Runs one statement. rows.ok tells whether it ran (a failure is printed, naming the step).
Rows run(KeyStore *store, const Sql &sql, Values params = {}, bool report = true) {
    Rows rows;
    rows.sql = &sql;
    if (params.size() > MAX_PARAMS)
        std::abort();
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_prepare_v2(store->lite, text.c_str(), -1, &rows.stmt, nullptr) != SQLITE_OK) {
            if (report)
                print_db_error(store, sql.step);
            return rows;
        }
        int index = 1;
        for (const Value &value : params)
            bind_sqlite(rows.stmt, index++, value);
        rows.ok = true;
        return rows;
    }
    PgParams pg;
    fill_pg_params(params, &pg);
    rows.result = PQexecParams(store->pg, sql.postgres, static_cast<int>(params.size()), pg.types,
                               pg.values, pg.lengths, pg.formats, 0);
    ExecStatusType status = PQresultStatus(rows.result);
    rows.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!rows.ok && report)
        print_db_error(store, sql.step, rows.result);
    return rows;
}

// Moves to the next row: true when there is one. A failed step is printed and ends the rows.
bool next_row(KeyStore *store, Rows *rows) {
    if (!rows->ok)
        return false;
    if (store->engine == Engine::SQLITE) {
        int step = sqlite3_step(rows->stmt);
        if (step == SQLITE_ROW)
            return true;
        if (step != SQLITE_DONE) {
            print_db_error(store, rows->sql->step);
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

long long integer(const Rows *rows, int column) {
    if (rows->stmt != nullptr)
        return sqlite3_column_int64(rows->stmt, column);
    return std::strtoll(PQgetvalue(rows->result, rows->row, column), nullptr, 10);
}

bool is_null(const Rows *rows, int column) {
    return rows->stmt != nullptr ? sqlite3_column_type(rows->stmt, column) == SQLITE_NULL
                                 : PQgetisnull(rows->result, rows->row, column) != 0;
}

// A column's text (read into value) as a parameter again, NULL kept.
Value nullable(const Rows *rows, int column, const std::string &value) {
    return is_null(rows, column) ? Value{} : text_of(value.c_str());
}

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Decodes length hexadecimal digits into out (at most max bytes). Returns the bytes, or -1.
int decode_hex(const char *hex, std::size_t length, std::uint8_t *out, int max) {
    if (length % 2 != 0 || length / 2 > static_cast<std::size_t>(max))
        return -1;
    for (std::size_t i = 0; i < length / 2; ++i) {
        int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return -1;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return static_cast<int>(length / 2);
}

// Copies a column of bytes into out (at most max). Returns its size, or -1 when it is no bytes
// or longer.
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
long long changes(KeyStore *store, const Rows *rows) {
    if (store->engine == Engine::SQLITE)
        return sqlite3_changes64(store->lite);
    return std::strtoll(PQcmdTuples(rows->result), nullptr, 10);
}

// Ends the rows. Returns whether everything ran.
bool finish(Rows *rows) {
    sqlite3_finalize(rows->stmt);
    PQclear(rows->result);
    rows->stmt = nullptr;
    rows->result = nullptr;
    return rows->ok;
}

// Runs a statement to its end. Returns the rows it changed, or -1 (printed).
long long exec(KeyStore *store, const Sql &sql, Values params = {}) {
    Rows rows = run(store, sql, params);
    while (next_row(store, &rows)) {
    }
    long long changed = rows.ok ? changes(store, &rows) : -1;
    return finish(&rows) ? changed : -1;
}

// Runs statements without parameters, one after another. Returns 0, or -1 (printed).
int exec_script(KeyStore *store, const Sql &sql) {
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_exec(store->lite, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            return 0;
        print_db_error(store, sql.step);
        return -1;
    }
    PGresult *result = PQexec(store->pg, sql.postgres);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok)
        print_db_error(store, sql.step, result);
    PQclear(result);
    return ok ? 0 : -1;
}

// Reads the first row's whole numbers into values. Returns 1 with a row, 0 without, -1 (printed).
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

void roll_back(KeyStore *store) {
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

void copy_flush(KeyStore *store, KeyImport *bulk, bool *ok) {
    if (*ok && bulk->used > 0 && PQputCopyData(store->pg, bulk->buffer, bulk->used) != 1) {
        print_db_error(store, "streaming rows");
        *ok = false;
    }
    bulk->used = 0;
}

void copy_put(KeyStore *store, KeyImport *bulk, const char *bytes, std::size_t size, bool *ok) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bulk->used == static_cast<int>(sizeof bulk->buffer))
            copy_flush(store, bulk, ok);
        bulk->buffer[bulk->used++] = bytes[i];
    }
}

// One value in COPY's text form: \N for NULL, bytes as \\x and hexadecimal, text escaped.
void copy_value(KeyStore *store, KeyImport *bulk, const Value &value, bool *ok) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char number[24];
    switch (value.kind) {
    case Value::NUL:
        copy_put(store, bulk, "\\N", 2, ok);
        break;
    case Value::INTEGER:
        copy_put(store, bulk, number,
                 static_cast<std::size_t>(
                     std::snprintf(number, sizeof number, "%lld", value.integer)),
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
            const char *escaped = *c == '\\' ? "\\\\"
                                  : *c == '\t' ? "\\t"
                                  : *c == '\n' ? "\\n"
                                  : *c == '\r' ? "\\r"
                                               : nullptr;
            copy_put(store, bulk, escaped != nullptr ? escaped : c, escaped != nullptr ? 2 : 1,
                     ok);
        }
        break;
    }
}

// Starts a bulk write. Returns 0, or -1 (printed).
int bulk_start(KeyStore *store, const Sql &sql, KeyImport *bulk) {
    bulk->used = 0;
    if (store->engine == Engine::SQLITE) {
        std::string text = sqlite_text(sql);
        if (sqlite3_prepare_v2(store->lite, text.c_str(), -1, &bulk->insert, nullptr) ==
            SQLITE_OK)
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

// Writes one row. Returns 0, or -1 (printed).
int bulk_row(KeyStore *store, const Sql &sql, KeyImport *bulk, Values values) {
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

// Ends a bulk write: rows are the rows written, checked against what arrived (abandon: none
// should). Returns 0, or -1 (printed).
int bulk_end(KeyStore *store, const Sql &sql, KeyImport *bulk, long long rows, bool abandon) {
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
        std::fprintf(stderr, "hid_station: %s: %s rows arrived of %lld\n", sql.step,
                     PQcmdTuples(result), rows);
        ok = false;
    } else if (!ok && !abandon) {
        print_db_error(store, sql.step, result);
    }
    PQclear(result);
    while ((result = PQgetResult(store->pg)) != nullptr)
        PQclear(result);
    return ok ? 0 : -1;
}

// --- opening ---

int open_sqlite(const char *path, bool create, KeyStore *store) {
    if (create) {
        // Made here, readable by its owner only; SQLite's journal files take the same mode.
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "hid_station: can't create %s: %s\n", path, std::strerror(errno));
            return -1;
        }
        close(fd);
    }
    store->engine = Engine::SQLITE;
    if (sqlite3_open_v2(path, &store->lite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        if (!create && access(path, F_OK) != 0)
            std::fprintf(stderr, "hid_station: no database %s (make one with init)\n", path);
        else
            print_db_error(store, path);
        store_close(store);
        return -1;
    }
    // Another station's transaction may hold the file for a moment.
    sqlite3_busy_timeout(store->lite, 30000);
    // A commit is on the disk before the station goes on: a power cut loses no binding.
    sqlite3_exec(store->lite, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(store->lite, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return 0;
}

// Notices ("already exists, skipping") are not for the operator.
void ignore_notice(void *, const char *) {}

int open_postgres(const char *url, KeyStore *store) {
    store->engine = Engine::POSTGRES;
    // Defaults the URL may override (it comes after them): a server that does not answer, or a
    // network gone dead in the middle of a statement, ends in an error, not in a station that
    // hangs for ever. Where a statement waits for a lock is the pool's lock timeout.
    const char *keywords[] = {"connect_timeout",     "tcp_user_timeout", "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "dbname",
                              nullptr};
    const char *values[] = {"10", "30000", "30", "10", "3", url, nullptr};
    store->pg = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(store->pg) != CONNECTION_OK) {
        print_db_error(store, "connecting to the database");
        store_close(store);
        return -1;
    }
    PQsetNoticeProcessor(store->pg, ignore_notice, nullptr);
    return 0;
}

struct Layout {
    bool pool = false;
    bool keys = false;
};

int read_layout(KeyStore *store, Layout *layout) {
    long long found[2] = {};
    if (first_row_numbers(store, LAYOUT, {}, found, 2) != 1)
        return -1;
    layout->pool = found[0] > 0;
    layout->keys = found[1] > 0;
    return 0;
}

// Reads the pool's version and public key. Returns 0, or -1 (printed: a database without a pool,
// one kept in the clear by an older station, or one newer than this program).
int read_pool(KeyStore *store) {
    const char *db = store->name;
    Rows rows = run(store, POOL, {}, false);
    bool found = next_row(store, &rows);
    long long version = found ? integer(&rows, 0) : 0;
    std::string public_key = found ? text(&rows, 1) : "";
    if (!finish(&rows)) {
        // Why: the tables tell, or else the database's own words.
        Layout layout;
        if (read_layout(store, &layout) != 0)
            return -1;
        if (layout.pool)
            finish(&(rows = run(store, POOL)));
        else if (layout.keys)
            std::fprintf(stderr,
                         "hid_station: %s keeps its keys in the clear (made by an older "
                         "hid_station): seal them with hid_station init\n",
                         db);
        else
            std::fprintf(stderr, "hid_station: %s holds no pool (make one with init)\n", db);
        return -1;
    }
    if (version > SCHEMA_VERSION) {
        std::fprintf(stderr,
                     "hid_station: %s has the layout of version %lld, newer than this "
                     "hid_station knows (%d): use a newer hid_station\n",
                     db, version, SCHEMA_VERSION);
        return -1;
    }
    if (!found || version != SCHEMA_VERSION || public_key.size() != POOL_PUBLIC_HEX_SIZE - 1) {
        std::fprintf(stderr, "hid_station: %s: the pool's record is damaged\n", db);
        return -1;
    }
    std::memcpy(store->public_key, public_key.c_str(), POOL_PUBLIC_HEX_SIZE);
    return 0;
}

// --- making and upgrading the pool ---

int make_pool(KeyStore *store, const PoolSecret *secret) {
    char public_key[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, public_key);
    if (begin(store) != 0)
        return -1;
    if (exec_script(store, CREATE_TABLES) != 0 ||
        exec(store, ADD_POOL, {integer_of(SCHEMA_VERSION), text_of(public_key)}) != 1) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

// Records an envelope key. Returns its id, or -1 (printed).
long long add_envelope(KeyStore *store, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                       const char *now) {
    long long id = -1;
    if (first_row_numbers(store, ADD_ENVELOPE, {blob_of(sealed, SEALED_DATA_KEY_SIZE), text_of(now)},
                          &id, 1) != 1)
        return -1;
    return id;
}

// Seals one chunk of the old keys (numbers after *last) into the new table. Returns the keys
// moved (0: none left), or -1 (printed).
long long seal_old_keys(KeyStore *store, const PoolSecret *secret, const DataKey *data_key,
                        long long envelope, long long *last, KeyImport *bulk) {
    Rows rows = run(store, OLD_KEYS, {integer_of(*last)});
    bool ok = rows.ok && bulk_start(store, FILL_KEYS, bulk) == 0;
    bool started = ok;
    long long moved = 0;
    while (ok && next_row(store, &rows)) {
        long long number = integer(&rows, 0);
        std::string hex = text(&rows, 1);
        std::uint8_t key[KEY_PAYLOAD_MAX];
        int size = decode_hex(hex.data(), hex.size(), key, KEY_PAYLOAD_MAX);
        wipe(hex.data(), hex.size());
        if (size < 1) {
            std::fprintf(stderr,
                         "hid_station: key %lld of the old pool is not 1 to 510 bytes in "
                         "hexadecimal: nothing upgraded\n",
                         number);
            ok = false;
            break;
        }
        KeyTag tag;
        std::uint8_t sealed[SEALED_KEY_MAX];
        seal_key(secret, data_key, key, size, &tag, sealed);
        wipe(key, sizeof key);
        std::string fields[6];
        for (int i = 0; i < 6; ++i)
            fields[i] = text(&rows, 2 + i);
        ok = bulk_row(store, FILL_KEYS, bulk,
                      {integer_of(number), blob_of(tag.bytes, KEY_TAG_SIZE), integer_of(envelope),
                       blob_of(sealed, size + KEY_SEAL_OVERHEAD), nullable(&rows, 2, fields[0]),
                       nullable(&rows, 3, fields[1]), nullable(&rows, 4, fields[2]),
                       nullable(&rows, 5, fields[3]), nullable(&rows, 6, fields[4]),
                       nullable(&rows, 7, fields[5])}) == 0;
        *last = number;
        ++moved;
    }
    ok = finish(&rows) && ok;
    if (started)
        ok = bulk_end(store, FILL_KEYS, bulk, moved, !ok) == 0 && ok;
    return ok ? moved : -1;
}

// Moves a pool of layout 1 into this layout in one transaction: each key sealed, every binding
// and journal line kept under its number. Returns the keys sealed, or -1 (printed).
long long upgrade_pool(KeyStore *store, const PoolSecret *secret, const char *now,
                       KeyImport *bulk) {
    char public_key[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, public_key);
    DataKey data_key;
    seal_new_data_key(secret, &data_key);
    long long sealed = 0;
    bool ok = begin(store) == 0;
    if (ok) {
        long long envelope = -1;
        ok = exec_script(store, RENAME_OLD) == 0 && exec_script(store, CREATE_TABLES) == 0 &&
             exec(store, ADD_POOL, {integer_of(SCHEMA_VERSION), text_of(public_key)}) == 1 &&
             (envelope = add_envelope(store, data_key.sealed, now)) > 0;
        long long last = 0, moved = 1;
        while (ok && moved > 0) {
            moved = seal_old_keys(store, secret, &data_key, envelope, &last, bulk);
            ok = moved >= 0;
            sealed += moved > 0 ? moved : 0;
        }
        long long left[2] = {-1, -1};
        ok = ok && exec(store, COPY_JOURNAL) >= 0 &&
             first_row_numbers(store, COUNT_MOVED, {}, left, 2) == 1;
        if (ok && (left[0] != 0 || left[1] != 0)) {
            std::fprintf(stderr, "hid_station: upgrading: %lld keys and %lld journal lines did "
                                 "not move: nothing upgraded\n",
                         left[0], left[1]);
            ok = false;
        }
        ok = ok && exec_script(store, DROP_OLD) == 0 && exec(store, GO_ON_COUNTING) >= 0;
        if (ok)
            ok = commit(store) == 0;
        else
            roll_back(store);
    }
    wipe(&data_key, sizeof data_key);
    return ok ? sealed : -1;
}

} // namespace

int store_open(const char *db, bool create, KeyStore *store) {
    *store = KeyStore{};
    bool postgres =
        std::strncmp(db, "postgresql://", 13) == 0 || std::strncmp(db, "postgres://", 11) == 0;
    // A URL may hold a password: messages say "the database" instead.
    store->name = postgres ? "the database" : db;
    int opened = postgres ? open_postgres(db, store) : open_sqlite(db, create, store);
    if (opened != 0 || create)
        return opened;
    if (read_pool(store) != 0) {
        store_close(store);
        return -1;
    }
    return 0;
}

void store_close(KeyStore *store) {
    if (store->lite != nullptr)
        sqlite3_close(store->lite);
    if (store->pg != nullptr)
        PQfinish(store->pg);
    store->lite = nullptr;
    store->pg = nullptr;
}

int store_init(KeyStore *store, const char *secret_path, const char *now) {
    Layout layout;
    if (read_layout(store, &layout) != 0)
        return -1;
    if (layout.pool) {
        // A pool is there: this station must hold its secret key; init makes no other.
        PoolSecret secret;
        int status = read_pool(store);
        if (status == 0)
            status = seal_read_pool_secret(secret_path, store->public_key, &secret);
        wipe(&secret, sizeof secret);
        return status;
    }
    PoolSecret secret;
    bool made = false;
    if (seal_make_or_read_secret(secret_path, &secret, &made) != 0)
        return -1;
    if (made)
        std::printf("made the pool's secret key %s: keep it readable by its owner only, and "
                    "give each station of the pool a copy\n",
                    secret_path);
    int status = 0;
    if (!layout.keys) {
        status = make_pool(store, &secret);
    } else {
        if (store->engine == Engine::SQLITE)
            // The old keys' bytes must not stay behind in freed pages.
            sqlite3_exec(store->lite, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
        KeyImport bulk;
        long long sealed = upgrade_pool(store, &secret, now, &bulk);
        // VACUUM rewrites the file without its free pages.
        if (sealed >= 0 && store->engine == Engine::SQLITE &&
            sqlite3_exec(store->lite, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
            print_db_error(store, "compacting the database");
        if (sealed >= 0)
            std::printf("upgraded the pool: %lld keys sealed\n", sealed);
        status = sealed >= 0 ? 0 : -1;
    }
    if (status == 0)
        seal_public_hex(&secret, store->public_key);
    wipe(&secret, sizeof secret);
    return status;
}

int store_import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                       const char *now, KeyImport *import) {
    import->rows = 0;
    if (begin(store) != 0)
        return -1;
    if (exec(store, MAKE_INCOMING) < 0 ||
        (import->envelope = add_envelope(store, data_key, now)) < 0 ||
        bulk_start(store, FILL_INCOMING, import) != 0) {
        roll_back(store);
        return -1;
    }
    return 0;
}

int store_import_add(KeyStore *store, KeyImport *import, long long line, const KeyTag *tag,
                     const std::uint8_t *sealed, int sealed_size) {
    if (bulk_row(store, FILL_INCOMING, import,
                 {integer_of(line), blob_of(tag->bytes, KEY_TAG_SIZE),
                  blob_of(sealed, sealed_size)}) != 0) {
        store_import_abort(store, import);
        return -1;
    }
    ++import->rows;
    return 0;
}

long long store_import_finish(KeyStore *store, KeyImport *import, const char *source,
                              const char *now) {
    if (bulk_end(store, FILL_INCOMING, import, import->rows, false) != 0) {
        roll_back(store);
        return -1;
    }
    long long clash[2] = {0, 0};
    int found = first_row_numbers(store, FIRST_CLASH, {}, clash, 2);
    if (found == 1 && clash[1] > 0)
        std::fprintf(stderr, "hid_station: %s: line %lld: the same key as line %lld\n", source,
                     clash[0], clash[1]);
    else if (found == 1)
        std::fprintf(stderr, "hid_station: %s: line %lld: the key is already in the pool\n",
                     source, clash[0]);
    long long added = found == 0 ? exec(store, ADD_KEYS, {integer_of(import->envelope), text_of(now)})
                                 : -1;
    if (added >= 0 && added != import->rows) {
        std::fprintf(stderr, "hid_station: %s: %lld keys added of %lld\n", ADD_KEYS.step, added,
                     import->rows);
        added = -1;
    }
    if (added < 0 || exec(store, DROP_INCOMING) < 0 || commit(store) != 0) {
        roll_back(store);
        return -1;
    }
    return added;
}

void store_import_abort(KeyStore *store, KeyImport *import) {
    bulk_end(store, FILL_INCOMING, import, import->rows, true);
    roll_back(store);
}

namespace {

// Reads a key row (number, state, sealed, envelope key, new binding) when there is one, and
// ends the rows. Returns 1 with the key, 0 without a row, or -1 (printed).
int read_key(KeyStore *store, Rows rows, BoundKey *key) {
    bool found = next_row(store, &rows);
    bool whole = true;
    if (found) {
        key->number = integer(&rows, 0);
        key->state = text(&rows, 1);
        key->sealed.size = blob(&rows, 2, key->sealed.bytes, SEALED_KEY_MAX);
        whole = key->sealed.size > 0 &&
                blob(&rows, 3, key->sealed.data_key, SEALED_DATA_KEY_SIZE) == SEALED_DATA_KEY_SIZE;
        key->new_binding = integer(&rows, 4) != 0;
    }
    if (!finish(&rows))
        return -1;
    if (!whole) {
        std::fprintf(stderr, "hid_station: key %lld on record is damaged (its sealed form)\n",
                     key->number);
        return -1;
    }
    return found ? 1 : 0;
}

int journal(KeyStore *store, const char *now, const Actor *actor, const char *chip_id,
            long long number, const char *event, const char *message) {
    long long added = exec(store, JOURNAL,
                           {text_of(now), text_of(actor->station), text_of(actor->slot),
                            text_of(chip_id), number > 0 ? integer_of(number) : Value{},
                            text_of(event), text_of(message)});
    if (added == 1)
        return 0;
    if (added >= 0)
        std::fprintf(stderr, "hid_station: %s: %lld lines written\n", JOURNAL.step, added);
    return -1;
}

TakeResult take_key_postgres(KeyStore *store, const char *chip_id, const Actor *actor,
                             const char *now, BoundKey *key) {
    int found = read_key(store,
                         run(store, TAKE_KEY,
                             {text_of(chip_id), text_of(now), text_of(actor->station),
                              text_of(actor->slot)}),
                         key);
    return found < 0 ? TAKE_ERROR : found == 0 ? TAKE_NO_FREE_KEY : TAKE_BOUND;
}

TakeResult take_key_sqlite(KeyStore *store, const char *chip_id, const Actor *actor,
                           const char *now, BoundKey *key) {
    if (begin(store) != 0)
        return TAKE_ERROR;
    int found = read_key(store, run(store, BOUND_KEY, {text_of(chip_id)}), key);
    if (found == 0) {
        found = read_key(
            store,
            run(store, BIND_FREE_KEY, {text_of(chip_id), text_of(now), text_of(actor->station)}),
            key);
        if (found == 1 && journal(store, now, actor, chip_id, key->number, "bound", nullptr) != 0)
            found = -1;
    }
    if (found <= 0) {
        roll_back(store);
        return found == 0 ? TAKE_NO_FREE_KEY : TAKE_ERROR;
    }
    return commit(store) == 0 ? TAKE_BOUND : TAKE_ERROR;
}

} // namespace

TakeResult store_take_key(KeyStore *store, const char *chip_id, const Actor *actor,
                          const char *now, BoundKey *key) {
    *key = BoundKey{};
    return store->engine == Engine::POSTGRES ? take_key_postgres(store, chip_id, actor, now, key)
                                             : take_key_sqlite(store, chip_id, actor, now, key);
}

int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                      const char *now) {
    long long marked = -1;
    if (store->engine == Engine::POSTGRES) {
        marked = exec(store, MARK_STORED,
                      {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id),
                       text_of(actor->slot)});
    } else if (begin(store) == 0) {
        marked = exec(store, MARK_STORED,
                      {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id)});
        if (marked == 1 && (journal(store, now, actor, chip_id, number, "stored", nullptr) != 0 ||
                            commit(store) != 0))
            marked = -1;
        else if (marked != 1)
            roll_back(store);
    }
    if (marked == 0)
        std::fprintf(stderr, "hid_station: %s: no key %lld bound to chip %s on record\n",
                     MARK_STORED.step, number, chip_id);
    return marked == 1 ? 0 : -1;
}

int store_note_failure(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                       const char *now, const char *event, const char *message) {
    return journal(store, now, actor, chip_id, number, event, message);
}

int store_note_event(KeyStore *store, const char *chip_id_or_null, const Actor *actor,
                     const char *now, const char *event, const char *message_or_null) {
    return journal(store, now, actor, chip_id_or_null, 0, event, message_or_null);
}

int store_status(KeyStore *store, PoolStatus *status) {
    *status = PoolStatus{};
    long long counts[5] = {};
    if (first_row_numbers(store, COUNT_KEYS, {}, counts, 5) != 1)
        return -1;
    status->free = counts[0];
    status->assigned = counts[1];
    status->stored = counts[2];
    status->devices = counts[3];
    status->failures = counts[4];
    return 0;
}

// A CSV field, quoted when it must be.
static std::string csv_field(const std::string &value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

int store_export(KeyStore *store, FILE *out) {
    int error = 0;
    if (std::fputs("chip_id,key_number,state,assigned_at,stored_at,station\n", out) < 0)
        error = errno;
    Rows rows = run(store, RECORD);
    while (error == 0 && next_row(store, &rows)) {
        std::string line;
        for (int column = 0; column < 6; ++column)
            line += (column == 0 ? "" : ",") + csv_field(text(&rows, column));
        if (std::fprintf(out, "%s\n", line.c_str()) < 0)
            error = errno;
    }
    bool read = finish(&rows);
    if (error == 0 && std::fflush(out) != 0)
        error = errno;
    if (error != 0)
        std::fprintf(stderr, "hid_station: writing the record: %s\n", std::strerror(error));
    return read && error == 0 ? 0 : -1;
}
