// Stations sharing one PostgreSQL pool race for its last keys, as run's workers do on a busy
// line: each on its own connection, taking a key for one chip after another and marking it
// stored, until the pool is empty. Every key must go to one chip only, and no station may fail
// on the way (a deadlock between two stations waiting for the last keys is such a failure).
// Each appends its own signed rows at the same time as the others: every chain verifies after,
// and no station's row ever waited for another's.
#include "commands/import_file.h"
#include "keys/seal.h"
#include "record/store.h"
#include "station_db.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int STATIONS = 16;
constexpr int BATCHES = 40;
constexpr int KEYS_PER_BATCH = 8;

struct Taker {
    int station = 0;
    const char *db = nullptr;
    const PoolSecret *secret = nullptr; // the station's own, enrolled
    const std::atomic<bool> *all_imported = nullptr;
    std::vector<long long> taken;
    std::string failure;
};

// Takes keys for one new chip after another, each marked stored, until the pool is empty after
// the last import.
void take_until_empty(Taker *taker) {
    KeyStore store;
    if (store_open(taker->db, false, &store) != 0) {
        taker->failure = "open";
        return;
    }
    std::string name = "line-" + std::to_string(taker->station);
    const Actor actor = {name.c_str(), "1-1", taker->secret};
    for (int i = 0;; ++i) {
        bool last_chance = taker->all_imported->load();
        std::string chip = "c" + std::to_string(taker->station) + "n" + std::to_string(i);
        BoundKey key;
        TakeResult took =
            store_take_key(&store, chip.c_str(), &actor, "2026-01-01T00:00:00Z", &key);
        if (took == TAKE_NO_FREE_KEY && last_chance)
            break;
        if (took == TAKE_NO_FREE_KEY)
            continue;
        if (took != TAKE_BOUND || !key.new_binding) {
            taker->failure = "taking a key for " + chip;
            break;
        }
        taker->taken.push_back(key.number);
        if (store_mark_stored(&store, chip.c_str(), key.number, &actor, "2026-01-01T00:00:01Z") !=
            0) {
            taker->failure = "marking stored for " + chip;
            break;
        }
    }
    store_close(&store);
}

// The first lock wait on another transaction (or a row of it) that the server's log tells of
// past offset start, whose statement appends to the journal: the log's words, or "". Each
// message is one write: its lines are together, each after the session's "[PID] ".
std::string journal_lock_waits(const std::string &log, std::uintmax_t start) {
    std::ifstream file(log);
    file.seekg(static_cast<std::streamoff>(start));
    std::string line, waiting;
    while (std::getline(file, line)) {
        if (line.find("LOG:  process ") != std::string::npos &&
            line.find(" still waiting for ") != std::string::npos)
            waiting = line.find(" on transaction ") != std::string::npos ||
                              line.find(" on tuple ") != std::string::npos
                          ? line
                          : "";
        else if (!waiting.empty() && line.find("STATEMENT:  ") != std::string::npos) {
            if (line.find("STATEMENT:  INSERT INTO journal") != std::string::npos)
                return waiting + "\n" + line;
            waiting.clear();
        }
    }
    return "";
}

// The keys come in small batches while the stations take them, so that the pool runs empty
// again and again with every station waiting for the last keys.
TEST(TakeKey, StationsRacingForTheLastKeysEachTakeADifferentOneAndNoneFails) {
    if (std::getenv("STATION_TEST_PG") == nullptr)
        GTEST_SKIP() << "stations sharing a PostgreSQL pool";
    char dir[] = "/tmp/take_key.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string db = fresh_database(dir);
    std::string secret_path = std::string(dir) + "/station.key";
    ASSERT_EQ(seal_start(), 0);
    KeyStore store;
    ASSERT_EQ(store_open(db.c_str(), true, &store), 0);
    ASSERT_EQ(store_init(&store, secret_path.c_str(), "taker", "2026-01-01T00:00:00Z"), 0);
    store_close(&store);
    ASSERT_EQ(store_open(db.c_str(), false, &store), 0);
    PoolSecret secret;
    ASSERT_EQ(seal_read_pool_secret(secret_path.c_str(), store.public_key, &secret), 0);

    // Each station with a secret of its own, which signs its rows.
    std::vector<PoolSecret> secrets(STATIONS);
    const Actor holder = {"taker", nullptr, &secret};
    for (int s = 0; s < STATIONS; ++s) {
        std::string path = std::string(dir) + "/line-" + std::to_string(s) + ".key";
        bool made = false;
        ASSERT_EQ(seal_make_or_read_secret(path.c_str(), &secrets[s], &made), 0);
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_station_hex(&secrets[s], hex);
        bool again = false;
        ASSERT_GE(store_enroll(&store, &secret, ("line-" + std::to_string(s)).c_str(), hex, &holder,
                               "2026-01-01T00:00:00Z", &again),
                  0);
    }

    // No station's journal row (a plain append) may wait for another station's transaction (a
    // row or transaction lock). PostgreSQL's lock on growing the table's file ("extend"), which
    // every writer of a table takes in turn for a moment, is not one; nor is a mark's wait for
    // the pool's counts, which the keys' triggers keep in turn. Every such wait longer than a
    // millisecond is in the server's log, with its statement (the database's sessions log their
    // lock waits); shorter ones a watcher looks for, again and again on one kept connection. The
    // watcher names what each wait is behind, and lets by the short waits a take or a mark causes
    // (a row's check of its key, the foreign key, behind another station's take or mark of that
    // key's row, and the rows queued behind that one) and a wait over before the watcher could see
    // what it was behind; the log still catches any of them that lasts.
    std::string log = std::string(std::getenv("STATION_TEST_PG")) + "/server.log";
    std::uintmax_t log_start = std::filesystem::file_size(log);
    std::string name = db.substr(std::strlen("postgresql:///"));
    name = name.substr(0, name.find('?'));
    db_query(db, "ALTER DATABASE " + name + " SET log_lock_waits = on");
    db_query(db, "ALTER DATABASE " + name + " SET deadlock_timeout = '1ms'");
    db_query(db, "ALTER DATABASE " + name + " SET log_min_error_statement = log");
    std::atomic<bool> racing = true;
    std::atomic<int> journal_waits = 0;
    std::string seen_waiting; // what the first such row waited for
    std::thread watcher([&] {
        PGconn *conn = PQconnectdb(db.c_str());
        while (racing && PQstatus(conn) == CONNECTION_OK) {
            PGresult *waiting = PQexec(
                conn, "SELECT l.locktype || ': ' || a.query || ' (behind: ' ||"
                      " coalesce((SELECT string_agg(b.query, ' | ') FROM pg_stat_activity b"
                      " WHERE b.pid = ANY (pg_blocking_pids(l.pid))), '?') || ')'"
                      " FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                      " WHERE NOT l.granted AND l.locktype IN ('transactionid', 'tuple')"
                      " AND a.datname = current_database()"
                      " AND a.query LIKE 'INSERT INTO journal%'"
                      " AND EXISTS (SELECT FROM pg_stat_activity b"
                      "  WHERE b.pid = ANY (pg_blocking_pids(l.pid)))"
                      " AND NOT EXISTS (SELECT FROM pg_stat_activity b"
                      "  WHERE b.pid = ANY (pg_blocking_pids(l.pid))"
                      "  AND (b.query LIKE 'WITH bound AS%' OR b.query LIKE 'WITH marked AS%'))");
            if (PQntuples(waiting) > 0 && journal_waits++ == 0)
                seen_waiting = PQgetvalue(waiting, 0, 0);
            PQclear(waiting);
        }
        PQfinish(conn);
    });

    std::atomic<bool> all_imported = false;
    std::vector<Taker> takers(STATIONS);
    std::vector<std::thread> threads;
    for (int s = 0; s < STATIONS; ++s) {
        takers[s] = {s, db.c_str(), &secrets[s], &all_imported, {}, {}};
        threads.emplace_back(take_until_empty, &takers[s]);
    }
    std::string file = std::string(dir) + "/keys.txt";
    for (int batch = 0; batch < BATCHES; ++batch) {
        FILE *keys = std::fopen(file.c_str(), "w");
        ASSERT_NE(keys, nullptr);
        for (int i = 0; i < KEYS_PER_BATCH; ++i)
            std::fprintf(keys, "5eed%04x%04x\n", batch, i);
        std::fclose(keys);
        long long number = 0;
        EXPECT_EQ(import_key_file(&store, &secret, file.c_str(), KeyForm::HEX, false, false,
                                  "2026-01-01", &number),
                  KEYS_PER_BATCH);
        EXPECT_EQ(number, batch + 1);
    }
    all_imported = true;

    std::set<long long> all_taken;
    for (int s = 0; s < STATIONS; ++s) {
        threads[s].join();
        EXPECT_EQ(takers[s].failure, "") << "station " << s;
        for (long long number : takers[s].taken)
            EXPECT_TRUE(all_taken.insert(number).second) << "key " << number << " twice";
    }
    racing = false;
    watcher.join();
    EXPECT_EQ(journal_waits, 0) << "a station's journal row waited for a lock: " << seen_waiting;
    EXPECT_EQ(journal_lock_waits(log, log_start), "");
    EXPECT_EQ(all_taken.size(), static_cast<std::size_t>(BATCHES * KEYS_PER_BATCH));
    // Every chain holds: the holder's, and each station's bindings and stores.
    char pool_key[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(&secret, pool_key);
    FILE *verify = popen(
        (std::string(HID_STATION) + " --db '" + db + "' verify --pool-key " + pool_key).c_str(),
        "r");
    ASSERT_NE(verify, nullptr);
    char said[256] = "";
    std::string out;
    while (std::fgets(said, sizeof said, verify) != nullptr)
        out += said;
    EXPECT_EQ(pclose(verify), 0) << out;
    EXPECT_EQ(out,
              "the record holds: " + std::to_string(STATIONS + 1 + 2 * BATCHES * KEYS_PER_BATCH) +
                  " signed rows of " + std::to_string(STATIONS + 1) + " stations\n");
    PoolStatus status;
    ASSERT_EQ(store_status(&store, &status), 0);
    EXPECT_EQ(status.free, 0);
    EXPECT_EQ(status.stored, BATCHES * KEYS_PER_BATCH);
    wipe(&secret, sizeof secret);
    wipe(secrets.data(), secrets.size() * sizeof secrets[0]);
    store_close(&store);
    std::filesystem::remove_all(dir);
}

} // namespace
