// The record in SQLite or PostgreSQL. Each statement is written once per engine, side by side;
// they differ only where the engines do. Parameters are passed as text, never spliced into SQL.
#include "key_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

struct Sql {
    const char *sqlite;
    const char *postgres;
};

constexpr Sql CREATE_TABLES = {
    "CREATE TABLE IF NOT EXISTS keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key_hex TEXT NOT NULL UNIQUE,"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE,"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT);"
    "CREATE TABLE IF NOT EXISTS journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT, key_number INTEGER,"
    " event TEXT NOT NULL, slot TEXT, message TEXT);",

    "CREATE TABLE IF NOT EXISTS keys ("
    " number BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " key_hex TEXT NOT NULL UNIQUE,"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE,"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT);"
    "CREATE TABLE IF NOT EXISTS journal ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT, key_number BIGINT,"
    " event TEXT NOT NULL, slot TEXT, message TEXT);"};

// SQLite takes the write lock at once, so two stations on one file queue up here.
constexpr Sql BEGIN = {"BEGIN IMMEDIATE", "BEGIN"};
constexpr Sql COMMIT = {"COMMIT", "COMMIT"};
constexpr Sql ROLLBACK = {"ROLLBACK", "ROLLBACK"};

constexpr Sql FIND_KEY = {"SELECT number FROM keys WHERE key_hex = ?1",
                          "SELECT number FROM keys WHERE key_hex = $1"};
constexpr Sql ADD_KEY = {"INSERT INTO keys (key_hex, imported_at) VALUES (?1, ?2)",
                         "INSERT INTO keys (key_hex, imported_at) VALUES ($1, $2)"};

constexpr Sql BOUND_KEY = {"SELECT number, key_hex, state FROM keys WHERE chip_id = ?1",
                           "SELECT number, key_hex, state FROM keys WHERE chip_id = $1"};
// The lowest free key. On PostgreSQL a key another station is taking right now is skipped, not
// waited for; on SQLite the transaction already holds the only write lock.
constexpr Sql BIND_FREE_KEY = {
    "UPDATE keys SET state = 'assigned', chip_id = ?1, assigned_at = ?2, station = ?3"
    " WHERE number = (SELECT number FROM keys WHERE state = 'free' ORDER BY number LIMIT 1)"
    " RETURNING number, key_hex, state",
    "UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3"
    " WHERE number = (SELECT number FROM keys WHERE state = 'free' ORDER BY number LIMIT 1"
    " FOR UPDATE SKIP LOCKED)"
    " RETURNING number, key_hex, state"};
constexpr Sql MARK_STORED = {"UPDATE keys SET state = 'stored', stored_at = ?1, station = ?2"
                             " WHERE number = ?3 AND chip_id = ?4",
                             "UPDATE keys SET state = 'stored', stored_at = $1, station = $2"
                             " WHERE number = $3::bigint AND chip_id = $4"};
constexpr Sql JOURNAL = {
    "INSERT INTO journal (at, station, chip_id, key_number, event) VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO journal (at, station, chip_id, key_number, event)"
    " VALUES ($1, $2, $3, $4::bigint, $5)"};

constexpr Sql COUNT_KEYS = {"SELECT"
                            " (SELECT count(*) FROM keys WHERE state = 'free'),"
                            " (SELECT count(*) FROM keys WHERE state = 'assigned'),"
                            " (SELECT count(*) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(DISTINCT chip_id) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(*) FROM journal WHERE event IN ('refused', 'failed'))",
                            "SELECT"
                            " (SELECT count(*) FROM keys WHERE state = 'free'),"
                            " (SELECT count(*) FROM keys WHERE state = 'assigned'),"
                            " (SELECT count(*) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(DISTINCT chip_id) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(*) FROM journal WHERE event IN ('refused', 'failed'))"};
constexpr Sql RECORD = {
    "SELECT chip_id, number, state, assigned_at, coalesce(stored_at, ''), station FROM keys"
    " WHERE chip_id IS NOT NULL ORDER BY number",
    "SELECT chip_id, number, state, assigned_at, coalesce(stored_at, ''), station FROM keys"
    " WHERE chip_id IS NOT NULL ORDER BY number"};

// One statement's rows, read one after another as text.
struct Rows {
    sqlite3_stmt *stmt = nullptr;
    PGresult *result = nullptr;
    int row = -1;
    bool ok = false;
};

void print_db_error(const KeyStore *store, const char *what) {
    const char *text =
        store->engine == Engine::SQLITE ? sqlite3_errmsg(store->lite) : PQerrorMessage(store->pg);
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    std::fprintf(stderr, "hid_station: %s: %s\n", what, message.c_str());
}

// Runs one statement with text parameters. rows->ok tells whether it ran (failure printed).
Rows run(KeyStore *store, const Sql &sql, const std::vector<const char *> &params) {
    Rows rows;
    if (store->engine == Engine::SQLITE) {
        if (sqlite3_prepare_v2(store->lite, sql.sqlite, -1, &rows.stmt, nullptr) != SQLITE_OK) {
            print_db_error(store, "database statement");
            return rows;
        }
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(rows.stmt, static_cast<int>(i + 1), params[i], -1, SQLITE_STATIC);
        rows.ok = true;
        return rows;
    }
    rows.result = PQexecParams(store->pg, sql.postgres, static_cast<int>(params.size()), nullptr,
                               params.data(), nullptr, nullptr, 0);
    ExecStatusType status = PQresultStatus(rows.result);
    rows.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!rows.ok)
        print_db_error(store, "database statement");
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
            print_db_error(store, "database statement");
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

// Ends the rows. Returns whether everything ran.
bool finish(Rows *rows) {
    sqlite3_finalize(rows->stmt);
    PQclear(rows->result);
    rows->stmt = nullptr;
    rows->result = nullptr;
    return rows->ok;
}

// Runs a statement that returns no rows (or whose rows do not matter). Returns 0 or -1.
int exec(KeyStore *store, const Sql &sql, const std::vector<const char *> &params = {}) {
    Rows rows = run(store, sql, params);
    while (next_row(store, &rows)) {
    }
    return finish(&rows) ? 0 : -1;
}

void roll_back(KeyStore *store) {
    exec(store, ROLLBACK);
}

int commit(KeyStore *store) {
    if (exec(store, COMMIT) == 0)
        return 0;
    roll_back(store);
    return -1;
}

int open_sqlite(const char *path, bool create, KeyStore *store) {
    if (create) {
        // Created here, readable by its owner only; SQLite's journal files take the same mode.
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
    return 0;
}

int open_postgres(const char *url, KeyStore *store) {
    store->engine = Engine::POSTGRES;
    store->pg = PQconnectdb(url);
    if (PQstatus(store->pg) != CONNECTION_OK) {
        print_db_error(store, "can't connect to the database");
        store_close(store);
        return -1;
    }
    // Notices ("already exists, skipping") are not for the operator.
    PGresult *result = PQexec(store->pg, "SET client_min_messages TO warning");
    PQclear(result);
    return 0;
}

} // namespace

int store_open(const char *db, bool create, KeyStore *store) {
    *store = KeyStore{};
    if (std::strncmp(db, "postgresql://", 13) == 0 || std::strncmp(db, "postgres://", 11) == 0)
        return open_postgres(db, store);
    return open_sqlite(db, create, store);
}

void store_close(KeyStore *store) {
    if (store->lite != nullptr)
        sqlite3_close(store->lite);
    if (store->pg != nullptr)
        PQfinish(store->pg);
    store->lite = nullptr;
    store->pg = nullptr;
}

int store_init(KeyStore *store) {
    if (store->engine == Engine::SQLITE) {
        if (sqlite3_exec(store->lite, CREATE_TABLES.sqlite, nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            print_db_error(store, "creating the tables");
            return -1;
        }
        return 0;
    }
    PGresult *result = PQexec(store->pg, CREATE_TABLES.postgres);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok)
        print_db_error(store, "creating the tables");
    return ok ? 0 : -1;
}

int store_import(KeyStore *store, const char *source, const std::vector<std::string> &keys,
                 const std::vector<int> &lines, const char *now) {
    if (exec(store, BEGIN) != 0)
        return -1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Rows found = run(store, FIND_KEY, {keys[i].c_str()});
        bool known = next_row(store, &found);
        if (!finish(&found) || known) {
            if (known)
                std::fprintf(stderr, "hid_station: %s: line %d: the key is already in the pool\n",
                             source, lines[i]);
            roll_back(store);
            return -1;
        }
        if (exec(store, ADD_KEY, {keys[i].c_str(), now}) != 0) {
            roll_back(store);
            return -1;
        }
    }
    return commit(store);
}

TakeResult store_take_key(KeyStore *store, const char *chip_id, const char *station,
                          const char *now, BoundKey *key) {
    *key = BoundKey{};
    if (exec(store, BEGIN) != 0)
        return TAKE_ERROR;
    Rows rows = run(store, BOUND_KEY, {chip_id});
    bool bound = next_row(store, &rows);
    if (!bound && rows.ok) {
        finish(&rows);
        rows = run(store, BIND_FREE_KEY, {chip_id, now, station});
        key->new_binding = next_row(store, &rows);
    }
    if (bound || key->new_binding) {
        key->number = std::strtoll(text(&rows, 0).c_str(), nullptr, 10);
        key->key_hex = text(&rows, 1);
        key->state = text(&rows, 2);
    }
    if (!finish(&rows)) {
        roll_back(store);
        return TAKE_ERROR;
    }
    if (!bound && !key->new_binding) {
        roll_back(store);
        return TAKE_NO_FREE_KEY;
    }
    if (key->new_binding) {
        std::string number = std::to_string(key->number);
        if (exec(store, JOURNAL, {now, station, chip_id, number.c_str(), "bound"}) != 0) {
            roll_back(store);
            return TAKE_ERROR;
        }
    }
    return commit(store) == 0 ? TAKE_BOUND : TAKE_ERROR;
}

int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const char *station,
                      const char *now) {
    std::string text_number = std::to_string(number);
    if (exec(store, BEGIN) != 0)
        return -1;
    if (exec(store, MARK_STORED, {now, station, text_number.c_str(), chip_id}) != 0 ||
        exec(store, JOURNAL, {now, station, chip_id, text_number.c_str(), "stored"}) != 0) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

int store_note_failure(KeyStore *store, const char *chip_id, long long number, const char *station,
                       const char *now, const char *event) {
    std::string text_number = std::to_string(number);
    return exec(store, JOURNAL, {now, station, chip_id, text_number.c_str(), event});
}

int store_status(KeyStore *store, PoolStatus *status) {
    *status = PoolStatus{};
    Rows rows = run(store, COUNT_KEYS, {});
    if (next_row(store, &rows)) {
        long long *fields[] = {&status->free, &status->assigned, &status->stored, &status->devices,
                               &status->failures};
        for (int i = 0; i < 5; ++i)
            *fields[i] = std::strtoll(text(&rows, i).c_str(), nullptr, 10);
    }
    return finish(&rows) ? 0 : -1;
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
    std::fputs("chip_id,key_number,state,assigned_at,stored_at,station\n", out);
    Rows rows = run(store, RECORD, {});
    while (next_row(store, &rows)) {
        std::string line;
        for (int column = 0; column < 6; ++column)
            line += (column == 0 ? "" : ",") + csv_field(text(&rows, column));
        std::fprintf(out, "%s\n", line.c_str());
    }
    return finish(&rows) ? 0 : -1;
}
