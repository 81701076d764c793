// The dashboard's reads, in SQLite or PostgreSQL, each statement once per engine side by side.
// Every read is a seek in an index or a handful of rows: counting a million keys by state on
// each look would take longer than the look may, so the pool's counts are kept by triggers in
// key_counts, which every station's writes update in their own transaction.
#include "record/pool/line_status.h"

#include "common/clock.h"
#include "messages.h"
#include "record/database/runner.h"

using namespace store_db;

namespace {

constexpr Sql READ_ONLY = {"making the connection read-only",
                           "SET default_transaction_read_only = on", "PRAGMA query_only = 1"};
// SQLite keeps what the looks read (the ends of the journal's indexes) between them: 32 MiB of
// pages instead of its 2 MiB, which halves a look's time on a large journal.
constexpr Sql SQLITE_CACHE = {"sizing the cache", nullptr, "PRAGMA cache_size = -32768"};

// One snapshot for all the reads of a look.
constexpr Sql LOOK = {"starting a look", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                      "BEGIN"};

// The counts, and the keys bound since $1 (an hour ago): the pace.
constexpr Sql COUNTS = {
    "reading the counts",
    "SELECT"
    " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'free'),"
    " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'assigned'),"
    " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'stored'),"
    " (SELECT count(*) FROM journal WHERE event = 'bound' AND at >= $1),"
    " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'leased'),"
    " (SELECT coalesce(sum(total), 0) FROM key_counts WHERE state = 'wasted')",
    nullptr, "status_counts"};

// The line: every station on record (in the journal, or enrolled and not revoked) with its last
// heartbeat and whether its last run stopped, the devices it stored in each hour of the chart ($1
// to $25 are the hours' bounds), and each of its slots with the slot's last event. The stations
// in the journal and their slots are found by walking the (station, slot) index from one name to
// the next; each station's last start and stop are seeks in the (event, station, time) index,
// and each hour's devices are counted in the stored keys' (station, time) index, each chip once
// in the hour its key was first stored. A row is a station (kind 0: its last start or stop, its
// heartbeat, its leased keys counted in the leased keys' (station) index), an hour (1) or a slot
// (2: its last event, and whether that came before the station's last start).
constexpr Sql LINE = {
    "reading the line",
    "WITH RECURSIVE walk(station) AS ("
    " SELECT (SELECT station FROM journal ORDER BY station LIMIT 1)"
    " UNION ALL"
    " SELECT (SELECT j.station FROM journal j WHERE j.station > walk.station"
    "  ORDER BY j.station LIMIT 1)"
    " FROM walk WHERE walk.station IS NOT NULL),"
    "names(station) AS ("
    " SELECT station FROM walk WHERE station IS NOT NULL"
    " UNION SELECT name FROM stations WHERE revoked_at IS NULL),"
    "runs(station, last_seen, started, stopped) AS ("
    " SELECT names.station, (SELECT s.last_seen FROM stations s WHERE s.name = names.station),"
    " (SELECT j.id FROM journal j WHERE j.event = 'started' AND j.station = names.station"
    "  ORDER BY j.at DESC, j.id DESC LIMIT 1),"
    " (SELECT j.id FROM journal j WHERE j.event = 'stopped' AND j.station = names.station"
    "  ORDER BY j.at DESC, j.id DESC LIMIT 1)"
    " FROM names),"
    "slots(station, slot) AS ("
    " SELECT names.station, (SELECT j.slot FROM journal j"
    "  WHERE j.station = names.station AND j.slot IS NOT NULL ORDER BY j.slot LIMIT 1)"
    " FROM names"
    " UNION ALL"
    " SELECT slots.station, (SELECT j.slot FROM journal j"
    "  WHERE j.station = slots.station AND j.slot > slots.slot ORDER BY j.slot LIMIT 1)"
    " FROM slots WHERE slots.slot IS NOT NULL),"
    "hours(hour, start, finish) AS (VALUES (0, $1, $2), (1, $2, $3), (2, $3, $4),"
    " (3, $4, $5), (4, $5, $6), (5, $6, $7), (6, $7, $8), (7, $8, $9), (8, $9, $10),"
    " (9, $10, $11), (10, $11, $12), (11, $12, $13), (12, $13, $14), (13, $14, $15),"
    " (14, $15, $16), (15, $16, $17), (16, $17, $18), (17, $18, $19), (18, $19, $20),"
    " (19, $20, $21), (20, $21, $22), (21, $22, $23), (22, $23, $24), (23, $24, $25))"
    "SELECT runs.station, 0, CAST(NULL AS INTEGER), (SELECT count(*) FROM keys k"
    "  WHERE k.state = 'leased' AND k.station = runs.station), NULL,"
    " CASE WHEN runs.stopped > coalesce(runs.started, 0) THEN 'stopped'"
    " WHEN runs.started IS NOT NULL THEN 'started' END, NULL, runs.last_seen, NULL,"
    " CAST(NULL AS INTEGER)"
    " FROM runs"
    " UNION ALL"
    " SELECT names.station, 1, hours.hour, (SELECT count(*) FROM keys k"
    "  WHERE k.state = 'stored' AND k.station = names.station"
    "  AND k.stored_at >= hours.start AND k.stored_at < hours.finish),"
    " NULL, NULL, NULL, NULL, NULL, NULL"
    " FROM names CROSS JOIN hours"
    " UNION ALL"
    " SELECT slots.station, 2, NULL, NULL, slots.slot, last_event.event, last_event.chip_id,"
    " last_event.at, last_event.message,"
    " CASE WHEN last_event.id < coalesce(runs.started, 0) THEN 1 ELSE 0 END FROM slots"
    " JOIN runs ON runs.station = slots.station"
    " JOIN journal last_event ON last_event.id = (SELECT j.id FROM journal j"
    "  WHERE j.station = slots.station AND j.slot = slots.slot ORDER BY j.id DESC LIMIT 1)"
    " ORDER BY 1, 2, 3, 5",
    nullptr, "status_line"};
static_assert(CHART_HOURS == 24, "the hours of LINE");

// The last 50 failures, newest first.
// (SQLite, with no statistics, would rather read every failure by event and sort them.)
constexpr Sql FAILURES = {
    "reading the failures",
    "SELECT at, station, slot, chip_id, event, message FROM journal"
    " WHERE event IN ('refused', 'failed') ORDER BY id DESC LIMIT 50",
    "SELECT at, station, slot, chip_id, event, message FROM journal INDEXED BY journal_failures"
    " WHERE event IN ('refused', 'failed') ORDER BY id DESC LIMIT 50",
    "status_failures"};

// The keys of each batch by state, counted in the keys' own rows (key_counts has no batch).
constexpr Sql BATCH_KEYS = {"counting the batches' keys",
                            "SELECT envelope, state, count(*) FROM keys"
                            " GROUP BY envelope, state ORDER BY 1, 2",
                            nullptr, "totals_keys"};

// Each station's devices by slot and outcome since the pool began, from the journal's events
// (provision's devices have no slot).
constexpr Sql SLOT_DEVICES = {"counting the devices",
                              "SELECT station, coalesce(slot, ''),"
                              " sum(CASE WHEN event = 'stored' THEN 1 ELSE 0 END),"
                              " sum(CASE WHEN event = 'refused' THEN 1 ELSE 0 END),"
                              " sum(CASE WHEN event = 'failed' THEN 1 ELSE 0 END)"
                              " FROM journal WHERE event IN ('stored', 'refused', 'failed')"
                              " GROUP BY station, coalesce(slot, '') ORDER BY 1, 2",
                              nullptr, "totals_devices"};

// What PostgreSQL plans once per connection: planning the line's statement costs about as much
// as running it.
constexpr const Sql *PLANNED[] = {&COUNTS, &LINE, &FAILURES, &BATCH_KEYS, &SLOT_DEVICES};

// A slot's state as its last event tells it; before the station's last start, no device has
// been seen there since.
std::string slot_state(const std::string &event, bool before_start) {
    if (before_start || event == "removed")
        return "empty";
    if (event == "stored" || event == "refused" || event == "failed")
        return event;
    return "busy";
}

int read_counts(KeyStore *store, const std::string &hour_ago, LineStatus *status) {
    Rows rows = run(store, COUNTS, {text_of(hour_ago.c_str())});
    if (next_row(store, &rows)) {
        status->keys_free = integer(&rows, 0);
        status->keys_bound = integer(&rows, 1);
        status->keys_stored = integer(&rows, 2);
        status->bound_last_hour = integer(&rows, 3);
        status->keys_leased = integer(&rows, 4);
        status->keys_wasted = integer(&rows, 5);
    }
    return finish(&rows) ? 0 : -1;
}

int read_line(KeyStore *store, std::time_t now, const std::string &end, LineStatus *status) {
    std::array<Value, CHART_HOURS + 1> bounds;
    for (int i = 0; i < CHART_HOURS; ++i)
        bounds[i] = text_of(status->hours[i].c_str());
    bounds[CHART_HOURS] = text_of(end.c_str());
    Rows rows = run_with(store, LINE, bounds.data(), bounds.size());
    while (next_row(store, &rows)) {
        std::string station = text(&rows, 0);
        long long kind = integer(&rows, 1);
        if (kind == 0) {
            std::optional<std::string> last_seen = text_or_null(&rows, 7);
            bool online = station_online(now, last_seen, text_or_null(&rows, 5).value_or(""));
            status->stations.push_back(StationHours{.name = station,
                                                    .online = online,
                                                    .last_seen = last_seen,
                                                    .stored = {},
                                                    .leased = integer(&rows, 3)});
            continue;
        }
        if (status->stations.empty() || status->stations.back().name != station)
            continue; // (every station's own row comes first)
        if (kind == 2) {
            bool before_start = integer(&rows, 9) != 0;
            std::string state = slot_state(text(&rows, 5), before_start);
            bool told = state == "failed" || state == "refused";
            status->slots.push_back(
                SlotState{.station = station,
                          .slot = text(&rows, 4),
                          .state = state,
                          .chip = state != "empty" ? text_or_null(&rows, 6) : std::nullopt,
                          .message = told ? text_or_null(&rows, 8) : std::nullopt,
                          .at = text(&rows, 7)});
            continue;
        }
        long long hour = integer(&rows, 2);
        if (hour >= 0 && hour < CHART_HOURS)
            status->stations.back().stored[hour] = integer(&rows, 3);
    }
    return finish(&rows) ? 0 : -1;
}

int read_failures(KeyStore *store, LineStatus *status) {
    Rows rows = run(store, FAILURES);
    while (next_row(store, &rows))
        status->failures.push_back(Failure{.at = text(&rows, 0),
                                           .station = text(&rows, 1),
                                           .slot = text_or_null(&rows, 2),
                                           .chip = text_or_null(&rows, 3),
                                           .event = text(&rows, 4),
                                           .message = text_or_null(&rows, 5)});
    return finish(&rows) ? 0 : -1;
}

// Reads everything in one snapshot. Returns 0, or -1 (printed).
int read_snapshot(KeyStore *store, std::time_t now, LineStatus *status) {
    *status = LineStatus{};
    status->now = record_time(now);
    std::time_t first_hour = now - now % 3600 - (CHART_HOURS - 1) * 3600;
    for (int i = 0; i < CHART_HOURS; ++i)
        status->hours[i] = record_time(first_hour + i * 3600);
    if (exec(store, LOOK) < 0)
        return -1;
    if (read_counts(store, record_time(now - 3600), status) != 0 ||
        read_line(store, now, record_time(first_hour + CHART_HOURS * 3600), status) != 0 ||
        read_failures(store, status) != 0) {
        roll_back(store);
        return -1;
    }
    status->run_out_at = run_out_time(now, status->keys_free, status->bound_last_hour);
    return exec(store, COMMIT) < 0 ? -1 : 0;
}

int read_totals(KeyStore *store, LineTotals *totals) {
    *totals = LineTotals{};
    if (exec(store, LOOK) < 0)
        return -1;
    Rows keys = run(store, BATCH_KEYS);
    while (next_row(store, &keys))
        totals->keys.push_back(BatchKeys{
            .batch = integer(&keys, 0), .state = text(&keys, 1), .keys = integer(&keys, 2)});
    bool read = finish(&keys);
    Rows devices = read ? run(store, SLOT_DEVICES) : Rows{};
    while (read && next_row(store, &devices))
        totals->devices.push_back(SlotDevices{.station = text(&devices, 0),
                                              .slot = text(&devices, 1),
                                              .stored = integer(&devices, 2),
                                              .refused = integer(&devices, 3),
                                              .failed = integer(&devices, 4)});
    if (!read || !finish(&devices)) {
        roll_back(store);
        return -1;
    }
    return exec(store, COMMIT) < 0 ? -1 : 0;
}

} // namespace

int totals_read(KeyStore *store, LineTotals *totals) {
    if (read_totals(store, totals) == 0)
        return 0;
    // As for status_read: a connection lost is opened again, once.
    if (!reconnect_if_lost(store) || status_ready(store) != 0)
        return -1;
    return read_totals(store, totals);
}

std::optional<std::string> run_out_time(std::time_t now, long long free, long long bound_per_hour) {
    if (free <= 0 || bound_per_hour <= 0)
        return std::nullopt;
    return record_time(now + static_cast<std::time_t>(free * 3600 / bound_per_hour));
}

bool station_online(std::time_t now, const std::optional<std::string> &last_seen,
                    const std::string &run) {
    std::time_t seen = last_seen ? record_time_of(*last_seen) : -1;
    return run != "stopped" && seen >= 0 && seen >= now - ONLINE_SECONDS &&
           seen <= now + ONLINE_SECONDS;
}

int status_ready(KeyStore *store) {
    if (exec(store, READ_ONLY) < 0)
        return -1;
    if (store->engine == Engine::SQLITE)
        return exec(store, SQLITE_CACHE) < 0 ? -1 : 0;
    for (const Sql *sql : PLANNED)
        if (prepare(store, *sql) != 0)
            return -1;
    return 0;
}

int status_read(KeyStore *store, std::time_t now, LineStatus *status) {
    if (read_snapshot(store, now, status) == 0)
        return 0;
    // A PostgreSQL server that restarted, or a network cut, left the connection dead: the
    // look is tried once more on a new one, so the page does not stay blank until the
    // dashboard is restarted.
    if (!reconnect_if_lost(store))
        return -1;
    if (status_ready(store) != 0)
        return -1;
    return read_snapshot(store, now, status);
}
