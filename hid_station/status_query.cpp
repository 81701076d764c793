// The dashboard's reads, in SQLite or PostgreSQL, each statement once per engine side by side.
// Every read is a seek in an index or a handful of rows: counting a million keys by state on
// each look would take longer than the look may, so the pool's counts are kept by triggers in
// key_counts, which every station's writes update in their own transaction.
#include "status_query.h"

#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

struct Sql {
    const char *sqlite;
    const char *postgres;
    const char *name = nullptr; // PostgreSQL plans the statement once, under this name
};

// A statement the two engines read alike ($1, $2... are its parameters in both).
constexpr Sql both(const char *text, const char *name = nullptr) {
    return {text, text, name};
}

// The counts, recounted once here with the writers held off, then kept by the triggers; and
// the journal's indexes: by event and time (the pace), by event, station and time (the chart),
// by station and slot (each slot's last event), and the failures alone (newest first).
constexpr Sql PREPARE = {
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS key_counts (state TEXT PRIMARY KEY, total INTEGER NOT NULL);"
    "DELETE FROM key_counts;"
    "INSERT INTO key_counts (state, total)"
    " SELECT s.state, (SELECT count(*) FROM keys WHERE keys.state = s.state)"
    " FROM (SELECT 'free' AS state UNION ALL SELECT 'assigned' UNION ALL SELECT 'stored') AS s;"
    "CREATE TRIGGER IF NOT EXISTS key_counts_added AFTER INSERT ON keys BEGIN"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "CREATE TRIGGER IF NOT EXISTS key_counts_moved AFTER UPDATE OF state ON keys"
    " WHEN OLD.state IS NOT NEW.state BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "CREATE TRIGGER IF NOT EXISTS key_counts_removed AFTER DELETE ON keys BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state; END;"
    "CREATE INDEX IF NOT EXISTS journal_event_time ON journal (event, at);"
    "CREATE INDEX IF NOT EXISTS journal_station_time ON journal (event, station, at);"
    "CREATE INDEX IF NOT EXISTS journal_slot_last ON journal (station, slot, id);"
    "CREATE INDEX IF NOT EXISTS journal_failures ON journal (id)"
    " WHERE event IN ('refused', 'failed');"
    "COMMIT;",

    // A statement's new keys are counted at once (an import's COPY: one update); a key that
    // changes state moves between two counts, taken in the order of their states, so that two
    // stations binding at the same moment wait for each other instead of deadlocking. A
    // transaction holds its counts until it ends: each station's is short, and an import is one
    // statement. (Many statements changing keys in one transaction would each pay for the
    // row versions the ones before left.)
    "CREATE TABLE IF NOT EXISTS key_counts (state TEXT PRIMARY KEY, total BIGINT NOT NULL);"
    "LOCK TABLE keys IN SHARE ROW EXCLUSIVE MODE;"
    "DELETE FROM key_counts;"
    "INSERT INTO key_counts (state, total)"
    " SELECT s.state, (SELECT count(*) FROM keys WHERE keys.state = s.state)"
    " FROM (SELECT 'free' AS state UNION ALL SELECT 'assigned' UNION ALL SELECT 'stored') AS s;"
    "CREATE OR REPLACE FUNCTION key_counts_add() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE change RECORD;"
    " BEGIN"
    "  FOR change IN SELECT state, count(*) AS n FROM added_keys GROUP BY state ORDER BY state"
    "  LOOP"
    "   UPDATE key_counts SET total = total + change.n WHERE state = change.state;"
    "  END LOOP;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE FUNCTION key_counts_move() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  UPDATE key_counts SET total = total + CASE state WHEN NEW.state THEN 1 ELSE -1 END"
    "   WHERE state = least(OLD.state, NEW.state);"
    "  UPDATE key_counts SET total = total + CASE state WHEN NEW.state THEN 1 ELSE -1 END"
    "   WHERE state = greatest(OLD.state, NEW.state);"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE FUNCTION key_counts_remove() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    "  RETURN NULL;"
    " END $$;"
    "DROP TRIGGER IF EXISTS key_counts_added ON keys;"
    "CREATE TRIGGER key_counts_added AFTER INSERT ON keys REFERENCING NEW TABLE AS added_keys"
    " FOR EACH STATEMENT EXECUTE FUNCTION key_counts_add();"
    "DROP TRIGGER IF EXISTS key_counts_moved ON keys;"
    "CREATE TRIGGER key_counts_moved AFTER UPDATE OF state ON keys FOR EACH ROW"
    " WHEN (OLD.state IS DISTINCT FROM NEW.state) EXECUTE FUNCTION key_counts_move();"
    "DROP TRIGGER IF EXISTS key_counts_removed ON keys;"
    "CREATE TRIGGER key_counts_removed AFTER DELETE ON keys FOR EACH ROW"
    " EXECUTE FUNCTION key_counts_remove();"
    "CREATE INDEX IF NOT EXISTS journal_event_time ON journal (event, at);"
    "CREATE INDEX IF NOT EXISTS journal_station_time ON journal (event, station, at);"
    "CREATE INDEX IF NOT EXISTS journal_slot_last ON journal (station, slot, id);"
    "CREATE INDEX IF NOT EXISTS journal_failures ON journal (id)"
    " WHERE event IN ('refused', 'failed');"};

constexpr Sql READ_ONLY = {"PRAGMA query_only = 1", "SET default_transaction_read_only = on"};
// SQLite keeps what the looks read (the ends of the journal's indexes) between them: 32 MiB of
// pages instead of its 2 MiB, which halves a look's time on a large journal.
constexpr Sql SQLITE_CACHE = {"PRAGMA cache_size = -32768", nullptr};

// One snapshot for all the reads of a look.
constexpr Sql BEGIN = {"BEGIN", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"};
constexpr Sql COMMIT = both("COMMIT");
constexpr Sql ROLLBACK = both("ROLLBACK");

// The counts, and the keys bound since $1 (an hour ago): the pace.
constexpr Sql COUNTS =
    both("SELECT"
         " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'free'),"
         " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'assigned'),"
         " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'stored'),"
         " (SELECT count(*) FROM journal WHERE event = 'bound' AND at >= $1)",
         "status_counts");

// The line: every station on record, the devices it stored in each hour of the chart ($1 to
// $25 are the hours' bounds), and each of its slots with the slot's last event. The stations
// and their slots are found by walking the (station, slot) index from one name to the next, and
// each hour's devices are counted in the (event, station, time) index, instead of reading the
// journal. A row is an hour (hour not null) or a slot.
constexpr Sql LINE =
    both("WITH RECURSIVE stations(station) AS ("
         " SELECT (SELECT station FROM journal ORDER BY station LIMIT 1)"
         " UNION ALL"
         " SELECT (SELECT j.station FROM journal j WHERE j.station > stations.station"
         "  ORDER BY j.station LIMIT 1)"
         " FROM stations WHERE stations.station IS NOT NULL),"
         "slots(station, slot) AS ("
         " SELECT stations.station, (SELECT j.slot FROM journal j"
         "  WHERE j.station = stations.station AND j.slot IS NOT NULL ORDER BY j.slot LIMIT 1)"
         " FROM stations WHERE stations.station IS NOT NULL"
         " UNION ALL"
         " SELECT slots.station, (SELECT j.slot FROM journal j"
         "  WHERE j.station = slots.station AND j.slot > slots.slot ORDER BY j.slot LIMIT 1)"
         " FROM slots WHERE slots.slot IS NOT NULL),"
         "hours(hour, start, finish) AS (VALUES (0, $1, $2), (1, $2, $3), (2, $3, $4),"
         " (3, $4, $5), (4, $5, $6), (5, $6, $7), (6, $7, $8), (7, $8, $9), (8, $9, $10),"
         " (9, $10, $11), (10, $11, $12), (11, $12, $13), (12, $13, $14), (13, $14, $15),"
         " (14, $15, $16), (15, $16, $17), (16, $17, $18), (17, $18, $19), (18, $19, $20),"
         " (19, $20, $21), (20, $21, $22), (21, $22, $23), (22, $23, $24), (23, $24, $25))"
         "SELECT stations.station, hours.hour, (SELECT count(*) FROM journal j"
         "  WHERE j.event = 'stored' AND j.station = stations.station"
         "  AND j.at >= hours.start AND j.at < hours.finish), NULL, NULL, NULL, NULL"
         " FROM stations CROSS JOIN hours WHERE stations.station IS NOT NULL"
         " UNION ALL"
         " SELECT slots.station, NULL, NULL, slots.slot, last_event.event, last_event.chip_id,"
         " last_event.at FROM slots"
         " JOIN journal last_event ON last_event.id = (SELECT j.id FROM journal j"
         "  WHERE j.station = slots.station AND j.slot = slots.slot ORDER BY j.id DESC LIMIT 1)"
         " ORDER BY 1, 2, 4",
         "status_line");
static_assert(CHART_HOURS == 24, "the hours of LINE");

// The last 50 failures, newest first.
// (SQLite, with no statistics, would rather read every failure by event and sort them.)
constexpr Sql FAILURES = {
    "SELECT at, station, slot, chip_id, event, message FROM journal INDEXED BY journal_failures"
    " WHERE event IN ('refused', 'failed') ORDER BY id DESC LIMIT 50",
    "SELECT at, station, slot, chip_id, event, message FROM journal"
    " WHERE event IN ('refused', 'failed') ORDER BY id DESC LIMIT 50",
    "status_failures"};

// What PostgreSQL plans once per connection: planning the line's statement costs about as much
// as running it.
constexpr const Sql *PLANNED[] = {&COUNTS, &LINE, &FAILURES};

void print_error(const KeyStore *store, const char *what) {
    const char *text =
        store->engine == Engine::SQLITE ? sqlite3_errmsg(store->lite) : PQerrorMessage(store->pg);
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    std::fprintf(stderr, "hid_station: %s: %s\n", what, message.c_str());
}

// One statement's rows as text, or NULL.
struct Rows {
    sqlite3_stmt *stmt = nullptr;
    PGresult *result = nullptr;
    int row = -1;
    bool ok = false;
};

Rows query(KeyStore *store, const Sql &sql, const std::vector<std::string> &params = {}) {
    Rows rows;
    if (store->engine == Engine::SQLITE) {
        rows.ok = sqlite3_prepare_v2(store->lite, sql.sqlite, -1, &rows.stmt, nullptr) == SQLITE_OK;
        // SQLite numbers $1, $2... in the order they first appear: they are bound by name.
        for (std::size_t i = 0; rows.ok && i < params.size(); ++i) {
            std::string name = "$" + std::to_string(i + 1);
            sqlite3_bind_text(rows.stmt, sqlite3_bind_parameter_index(rows.stmt, name.c_str()),
                              params[i].c_str(), -1, SQLITE_TRANSIENT);
        }
    } else {
        std::vector<const char *> values;
        for (const std::string &param : params)
            values.push_back(param.c_str());
        int count = static_cast<int>(values.size());
        rows.result = sql.name != nullptr ? PQexecPrepared(store->pg, sql.name, count,
                                                           values.data(), nullptr, nullptr, 0)
                                          : PQexecParams(store->pg, sql.postgres, count, nullptr,
                                                         values.data(), nullptr, nullptr, 0);
        ExecStatusType status = PQresultStatus(rows.result);
        rows.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    if (!rows.ok)
        print_error(store, "reading the status");
    return rows;
}

bool next_row(KeyStore *store, Rows *rows) {
    if (!rows->ok)
        return false;
    if (rows->stmt == nullptr)
        return ++rows->row < PQntuples(rows->result);
    int step = sqlite3_step(rows->stmt);
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        print_error(store, "reading the status");
        rows->ok = false;
    }
    return step == SQLITE_ROW;
}

std::optional<std::string> field(const Rows *rows, int column) {
    if (rows->stmt != nullptr) {
        const unsigned char *value = sqlite3_column_text(rows->stmt, column);
        if (value == nullptr)
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(value),
                           static_cast<std::size_t>(sqlite3_column_bytes(rows->stmt, column)));
    }
    if (PQgetisnull(rows->result, rows->row, column))
        return std::nullopt;
    return std::string(PQgetvalue(rows->result, rows->row, column),
                       static_cast<std::size_t>(PQgetlength(rows->result, rows->row, column)));
}

std::string text(const Rows *rows, int column) {
    return field(rows, column).value_or("");
}

long long number(const Rows *rows, int column) {
    return std::strtoll(text(rows, column).c_str(), nullptr, 10);
}

bool finish(Rows *rows) {
    sqlite3_finalize(rows->stmt);
    PQclear(rows->result);
    *rows = Rows{.ok = rows->ok};
    return rows->ok;
}

int exec(KeyStore *store, const Sql &sql) {
    Rows rows = query(store, sql);
    while (next_row(store, &rows)) {
    }
    return finish(&rows) ? 0 : -1;
}

// A slot's state as its last event tells it.
std::string slot_state(const std::string &event) {
    if (event == "stored" || event == "refused" || event == "failed")
        return event;
    return event == "removed" ? "empty" : "busy";
}

int read_counts(KeyStore *store, const std::string &hour_ago, LineStatus *status) {
    Rows rows = query(store, COUNTS, {hour_ago});
    if (next_row(store, &rows)) {
        status->keys_free = number(&rows, 0);
        status->keys_bound = number(&rows, 1);
        status->keys_stored = number(&rows, 2);
        status->bound_last_hour = number(&rows, 3);
    }
    return finish(&rows) ? 0 : -1;
}

int read_line(KeyStore *store, const std::string &end, LineStatus *status) {
    std::vector<std::string> bounds(status->hours.begin(), status->hours.end());
    bounds.push_back(end);
    Rows rows = query(store, LINE, bounds);
    while (next_row(store, &rows)) {
        std::string station = text(&rows, 0);
        if (status->stations.empty() || status->stations.back().name != station)
            status->stations.push_back(StationHours{.name = station});
        if (!field(&rows, 1)) {
            status->slots.push_back(SlotState{.station = station,
                                              .slot = text(&rows, 3),
                                              .state = slot_state(text(&rows, 4)),
                                              .chip = field(&rows, 5),
                                              .at = text(&rows, 6)});
            continue;
        }
        long long hour = number(&rows, 1);
        if (hour >= 0 && hour < CHART_HOURS)
            status->stations.back().stored[hour] = number(&rows, 2);
    }
    return finish(&rows) ? 0 : -1;
}

int read_failures(KeyStore *store, LineStatus *status) {
    Rows rows = query(store, FAILURES);
    while (next_row(store, &rows))
        status->failures.push_back(Failure{.at = text(&rows, 0),
                                           .station = text(&rows, 1),
                                           .slot = field(&rows, 2),
                                           .chip = field(&rows, 3),
                                           .event = text(&rows, 4),
                                           .message = field(&rows, 5)});
    return finish(&rows) ? 0 : -1;
}

// Reads everything in one snapshot. Returns 0, or -1 (printed).
int read_snapshot(KeyStore *store, std::time_t now, LineStatus *status) {
    *status = LineStatus{};
    status->now = record_time(now);
    std::time_t first_hour = now - now % 3600 - (CHART_HOURS - 1) * 3600;
    for (int i = 0; i < CHART_HOURS; ++i)
        status->hours[i] = record_time(first_hour + i * 3600);
    if (exec(store, BEGIN) != 0)
        return -1;
    if (read_counts(store, record_time(now - 3600), status) != 0 ||
        read_line(store, record_time(first_hour + CHART_HOURS * 3600), status) != 0 ||
        read_failures(store, status) != 0) {
        exec(store, ROLLBACK);
        return -1;
    }
    status->run_out_at = run_out_time(now, status->keys_free, status->bound_last_hour);
    return exec(store, COMMIT);
}

} // namespace

std::string record_time(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<std::string> run_out_time(std::time_t now, long long free, long long bound_per_hour) {
    if (free <= 0 || bound_per_hour <= 0)
        return std::nullopt;
    return record_time(now + static_cast<std::time_t>(free * 3600 / bound_per_hour));
}

int status_prepare(KeyStore *store) {
    if (store->engine == Engine::SQLITE) {
        if (sqlite3_exec(store->lite, PREPARE.sqlite, nullptr, nullptr, nullptr) == SQLITE_OK)
            return 0;
        print_error(store, "making the status counts");
        sqlite3_exec(store->lite, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    // Several statements in one message run as one transaction.
    PGresult *result = PQexec(store->pg, PREPARE.postgres);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok)
        print_error(store, "making the status counts");
    return ok ? 0 : -1;
}

int status_ready(KeyStore *store) {
    if (exec(store, READ_ONLY) != 0)
        return -1;
    if (store->engine == Engine::SQLITE)
        return exec(store, SQLITE_CACHE);
    for (const Sql *sql : PLANNED) {
        PGresult *result = PQprepare(store->pg, sql->name, sql->postgres, 0, nullptr);
        bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok) {
            print_error(store, "reading the status");
            return -1;
        }
    }
    return 0;
}

int status_read(KeyStore *store, std::time_t now, LineStatus *status) {
    if (read_snapshot(store, now, status) == 0)
        return 0;
    // A PostgreSQL server that restarted, or a network cut, left the connection dead: the
    // look is tried once more on a new one, so the page does not stay blank until the
    // dashboard is restarted.
    if (store->engine != Engine::POSTGRES || PQstatus(store->pg) != CONNECTION_BAD)
        return -1;
    PQreset(store->pg);
    if (PQstatus(store->pg) != CONNECTION_OK) {
        print_error(store, "can't connect to the database again");
        return -1;
    }
    if (status_ready(store) != 0)
        return -1;
    return read_snapshot(store, now, status);
}
