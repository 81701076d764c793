// The dashboard's cost on a large line: a pool of a million keys and a journal of a million
// events, in SQLite (a file in a folder of its own) or in the PostgreSQL server named by
// STATION_TEST_PG (a socket folder); then hid_station serve answering /api/status, each request
// on a new connection as a browser's look. Side by side: what counting the keys by state
// would cost on each look instead of the counts kept by the triggers.
#include "http_client.h"
#include "process.h"
#include "station_db.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int KEYS = 1000000, STORED = 600000, BOUND = 20;
constexpr int DEVICES = 250000; // four events each: plugged, bound, stored or refused, removed
constexpr int DAYS = 10;

struct Fill {
    const char *what;
    const char *sqlite;
    const char *postgres;
};

// The pool, and the journal of a line of 8 stations of 8 slots each over the last days; $1 is
// now (seconds since 1970), $2 how many seconds the journal spans.
const Fill FILLS[] = {
    // Keys as an import leaves them: sealed under one envelope (bytes of the right sizes stand in
    // for the sealed forms, which the status never reads).
    {"envelope",
     "INSERT INTO envelopes (sealed, made_at) VALUES (randomblob(80), '2026-01-01T00:00:00Z')",
     "INSERT INTO envelopes (sealed, made_at)"
     " VALUES (decode(repeat(md5('envelope'), 5), 'hex'), '2026-01-01T00:00:00Z')"},
    {"keys",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
     " INSERT INTO keys (tag, envelope, sealed, imported_at, state, chip_id, station, assigned_at,"
     " stored_at)"
     " SELECT randomblob(16), 1, randomblob(56), '2026-01-01T00:00:00Z',"
     " CASE WHEN i <= 600000 THEN 'stored' WHEN i <= 600020 THEN 'assigned' ELSE 'free' END,"
     " CASE WHEN i <= 600020 THEN printf('%016x', i) END,"
     " CASE WHEN i <= 600020 THEN 'line-' || (i % 8) END,"
     " CASE WHEN i <= 600020 THEN '2026-01-02T00:00:00Z' END,"
     " CASE WHEN i <= 600000 THEN '2026-01-02T00:00:00Z' END FROM n",
     "INSERT INTO keys (tag, envelope, sealed, imported_at, state, chip_id, station, assigned_at,"
     " stored_at)"
     " SELECT decode(md5(i::text), 'hex'), 1, decode(repeat(md5(i::text), 3), 'hex') || '\\x0000',"
     " '2026-01-01T00:00:00Z',"
     " CASE WHEN i <= 600000 THEN 'stored' WHEN i <= 600020 THEN 'assigned' ELSE 'free' END,"
     " CASE WHEN i <= 600020 THEN lpad(to_hex(i), 16, '0') END,"
     " CASE WHEN i <= 600020 THEN 'line-' || (i % 8) END,"
     " CASE WHEN i <= 600020 THEN '2026-01-02T00:00:00Z' END,"
     " CASE WHEN i <= 600000 THEN '2026-01-02T00:00:00Z' END"
     " FROM generate_series(1, 1000000) AS i"},
    {"journal",
     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
     " INSERT INTO journal (at, station, chip_id, key_number, event, slot, message)"
     " SELECT strftime('%Y-%m-%dT%H:%M:%SZ', CAST($1 AS INTEGER)"
     "  - CAST($2 AS INTEGER) * (999999 - i) / 1000000, 'unixepoch'),"
     " 'line-' || (i / 4 % 8), printf('%016x', i / 4), i / 4 + 1,"
     " CASE i % 4 WHEN 0 THEN 'plugged' WHEN 1 THEN 'bound'"
     "  WHEN 2 THEN CASE WHEN i / 4 % 50 = 0 THEN 'refused' ELSE 'stored' END"
     "  ELSE 'removed' END,"
     " '1-1.' || (i / 32 % 8 + 1), NULL FROM n",
     "INSERT INTO journal (at, station, chip_id, key_number, event, slot, message)"
     " SELECT to_char(to_timestamp($1::bigint - $2::bigint * (999999 - i) / 1000000)"
     "  AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
     " 'line-' || (i / 4 % 8), lpad(to_hex(i / 4), 16, '0'), i / 4 + 1,"
     " CASE i % 4 WHEN 0 THEN 'plugged' WHEN 1 THEN 'bound'"
     "  WHEN 2 THEN CASE WHEN i / 4 % 50 = 0 THEN 'refused' ELSE 'stored' END"
     "  ELSE 'removed' END,"
     " '1-1.' || (i / 32 % 8 + 1), NULL FROM generate_series(0, 999999) AS i"},
};

bool postgres(const std::string &db) {
    return db.rfind("postgresql://", 0) == 0;
}

double seconds_since(long long start_ms) {
    return static_cast<double>(now_ms() - start_ms) / 1000;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double share(std::vector<double> times, double part) {
    std::sort(times.begin(), times.end());
    return times[static_cast<std::size_t>(part * static_cast<double>(times.size() - 1))];
}

// Milliseconds of processor time the process has used, in its user and kernel time.
double cpu_ms(pid_t pid) {
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr)
        return 0;
    char text[1024] = "";
    std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    // Fields 14 and 15, counted after the name in parentheses (field 2).
    const char *after = std::strrchr(text, ')');
    unsigned long user = 0, kernel = 0;
    if (after == nullptr ||
        std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &kernel) != 2)
        return 0;
    return static_cast<double>(user + kernel) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Milliseconds of one call of what.
template <typename Work> double timed(Work what) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    what();
    clock_gettime(CLOCK_MONOTONIC, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

// The median of 20 runs of a statement on one connection, its rows read, in milliseconds.
double statement_ms(const std::string &db, const char *sql) {
    std::vector<double> times;
    if (postgres(db)) {
        PGconn *conn = PQconnectdb(db.c_str());
        for (int i = 0; i < 20; ++i)
            times.push_back(timed([&] { PQclear(PQexec(conn, sql)); }));
        PQfinish(conn);
    } else {
        sqlite3 *conn = nullptr;
        sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
        for (int i = 0; i < 20; ++i)
            times.push_back(timed([&] { sqlite3_exec(conn, sql, nullptr, nullptr, nullptr); }));
        sqlite3_close(conn);
    }
    return median(times);
}

TEST(StatusBench, MillionKeysMillionEvents) {
    char folder[] = "/tmp/status_bench.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string db = fresh_database(folder);
    std::printf("  %s, %d keys (%d stored, %d bound), %d journal events over %d days\n",
                postgres(db) ? "PostgreSQL" : "SQLite", KEYS, STORED, BOUND, 4 * DEVICES, DAYS);
    ASSERT_EQ(run_program(Launch{.program = bin_dir() + "/hid_station",
                                 .args = {"--db", db, "--secret-key",
                                          std::string(folder) + "/station.key", "init"},
                                 .env = {}})
                  .status,
              0);
    std::string now = std::to_string(std::time(nullptr)), span = std::to_string(DAYS * 86400);
    for (const Fill &fill : FILLS) {
        long long start = now_ms();
        const char *sql = postgres(db) ? fill.postgres : fill.sqlite;
        db_query(db, sql,
                 std::strstr(sql, "$1") != nullptr ? std::vector{now, span}
                                                   : std::vector<std::string>{});
        std::printf("  filled the %s in %.1f s (the key counts kept by the triggers)\n", fill.what,
                    seconds_since(start));
    }
    if (postgres(db))
        db_query(db, "VACUUM ANALYZE"); // what autovacuum does soon after such a fill

    Running server = start_program(Launch{.program = bin_dir() + "/hid_station",
                                          .args = {"--db", db, "serve", "--listen", "127.0.0.1:0"},
                                          .env = {}});
    ASSERT_TRUE(wait_for_output(server, "/\n", 60000)) << server.err;
    int port = std::stoi(server.out.substr(server.out.rfind(':') + 1));
    Http response;
    for (int i = 0; i < 5; ++i)
        response = http_request(port, "GET", "/api/status");
    ASSERT_EQ(response.status, 200) << response.body;
    std::vector<double> looks;
    double cpu_before = cpu_ms(server.pid);
    for (int i = 0; i < 200; ++i)
        looks.push_back(timed([&] { response = http_request(port, "GET", "/api/status"); }));
    double cpu_each = (cpu_ms(server.pid) - cpu_before) / 200;
    ASSERT_EQ(response.status, 200);
    std::printf("  GET /api/status, 200 times, a new connection each: median %.2f ms, 90th "
                "percentile %.2f ms, slowest %.2f ms (%zu bytes); hid_station's own processor "
                "time %.2f ms a request\n",
                median(looks), share(looks, 0.9), share(looks, 1.0), response.body.size(),
                cpu_each);
    Finished stopped = finish_program(server, SIGTERM, 10000);
    EXPECT_EQ(stopped.status, 0) << stopped.err;

    std::printf("  side by side, on one connection: reading the counts as kept %.2f ms; counting "
                "the keys by state instead %.1f ms (medians of 20)\n",
                statement_ms(db, "SELECT state, total FROM key_counts"),
                statement_ms(db, "SELECT state, count(*) FROM keys GROUP BY state"));
    if (!postgres(db))
        for (const char *suffix : {"", "-journal"})
            unlink((db + suffix).c_str());
    rmdir(folder);
}

} // namespace
