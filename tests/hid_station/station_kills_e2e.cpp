// A station with a lease killed at each durable write of sync, of a top-up and of release
// (tests/hid_station/kill_shim.cpp: the process dies before its first fsync or fdatasync, then
// before its second, and so on until a run meets none), each on a copy of the same record. After
// each, the next sync: no key on two chips, no chip given a key other than the one the pool
// records for it, and the buffer and the pool agreeing (a chip's key in the buffer is the pool's,
// the buffer's free keys are those the pool leases to the station, every row uploaded).
#include "pool_template.h"
#include "station_fixture.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sqlite3.h>

using namespace std::string_literals;

namespace {

// The rows of a query on an SQLite file (the buffer), each column as text ("" for NULL).
std::vector<std::vector<std::string>> file_rows(const std::string &path, const std::string &query) {
    sqlite3 *lite = nullptr;
    sqlite3_stmt *statement = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(path.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(lite, query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char *text = sqlite3_column_text(statement, i);
                row.push_back(text != nullptr ? reinterpret_cast<const char *>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(lite);
    return rows;
}

std::string file_value(const std::string &path, const std::string &query) {
    auto rows = file_rows(path, query);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

class Kills : public Station {
  protected:
    // Thirteen keys, apart from every other test's.
    std::vector<std::string> pool_keys() const override {
        std::vector<std::string> keys;
        for (int i = 1; i <= 13; ++i) {
            char hex[13];
            std::snprintf(hex, sizeof hex, "ca11ed%06x", 0x100 + i);
            keys.push_back(hex);
        }
        return keys;
    }
    void SetUp() override {
        Station::SetUp();
        buffer = device.dir + "/lease.db";
        line_2_key = device.dir + "/line-2.key";
        enroll("line-2", line_2_key);
    }

    // Runs hid_station as line-2 with args (and the chip's agent serving, if any), killed before
    // its nth fsync or fdatasync (0: never). Returns whether it was killed.
    bool run_killed(int n, SimDevice *chip, const std::vector<std::string> &args, Finished *done) {
        std::string told = device.dir + "/killed." + std::to_string(n);
        std::filesystem::remove(told);
        std::vector<StationHidraw> hidraws;
        Agent agent;
        if (chip != nullptr) {
            agent = start_agent(*chip, {"data"});
            hidraws.push_back({agent.host_fd, agent_uevent()});
        }
        std::vector<std::string> env;
        if (n > 0)
            env = {"LD_PRELOAD=" + lib_dir() + "/libstation_kills.so",
                   "STATION_KILL_AT=" + std::to_string(n), "STATION_KILL_TOLD=" + told};
        Running run = start_on_station("hid_station", device, hidraws, station_args(args, "line-2"),
                                       "/dev/null", env);
        *done = finish_program(run, 0, 60000);
        printed.push_back(done->out);
        printed.push_back(done->err);
        if (chip != nullptr)
            printed.push_back(stop_agent(agent).out);
        if (std::filesystem::exists(told))
            std::printf("%s", read_file(told).c_str());
        return std::filesystem::exists(told);
    }
    Finished leased(SimDevice &chip, const std::string &pool) {
        Finished done;
        run_killed(0, &chip, {"--db", pool, "provision", "--buffer", buffer, "--lease", "4"},
                   &done);
        return done;
    }
    // A pool the station cannot reach.
    std::string away() const {
        return on_postgres() ? "postgresql:///postgres?host=" + device.dir +
                                   "/away&user=postgres&connect_timeout=2"
                             : device.dir + "/away/pool.db";
    }

    // The record of every chip: chip A given key 1 from line-2's lease (keys 1 to 4); chip B key
    // 5 by line-1 in the pool, and then, the pool out of reach, key 2 from line-2's lease (a
    // conflict, which sync finds); chip C, the pool out of reach, key 4 after key 3 of the lease
    // did not open (set aside). Rows of line-2 wait in its buffer.
    void conflict_waiting() {
        SimDevice &a = make_chip(CHIP_A);
        ASSERT_EQ(leased(a, db).status, 0);
        SimDevice &b = make_chip(CHIP_B);
        ASSERT_EQ(provision(b).status, 0);
        Finished offline = leased(b, away());
        ASSERT_EQ(offline.status, 0) << offline.err;
        ASSERT_NE(offline.out.find("bound key 2 to chip"), std::string::npos) << offline.out;
        sqlite3 *lite = nullptr;
        ASSERT_EQ(sqlite3_open(buffer.c_str(), &lite), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(lite,
                               "UPDATE keys SET sealed = (SELECT sealed FROM keys WHERE number ="
                               " 4) WHERE number = 3",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(lite);
        SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
        offline = leased(c, away());
        ASSERT_EQ(offline.status, 0) << offline.err;
        ASSERT_NE(offline.out.find("bound key 4 to chip"), std::string::npos) << offline.out;
    }

    // The record as a sweep starts from it, kept: the pool (a file, or on PostgreSQL a template
    // database), line-2's buffer and the heads of the stations' chains.
    void keep_origin() {
        origin_db = db;
        origin_url = pg_url;
        for (const std::string &file : kept_files())
            if (std::filesystem::exists(file))
                std::filesystem::copy_file(file, file + ".origin",
                                           std::filesystem::copy_options::overwrite_existing);
    }
    std::vector<std::string> kept_files() const {
        return {buffer, line_2_key + ".head", secret_key + ".head"};
    }
    // The kept files put back (a killed run's leftovers gone: a buffer's hot journal).
    void put_back_files() {
        for (const std::string &file : kept_files()) {
            std::filesystem::remove(file);
            std::filesystem::remove(file + "-journal");
            if (std::filesystem::exists(file + ".origin"))
                std::filesystem::copy_file(file + ".origin", file);
        }
    }
    // A copy of it all for the nth run.
    void take_copy(int n) {
        put_back_files();
        if (!on_postgres()) {
            db = device.dir + "/sweep." + std::to_string(n) + ".db";
            std::filesystem::copy_file(origin_db, db,
                                       std::filesystem::copy_options::overwrite_existing);
            return;
        }
        std::string name = pg_name + "_" + std::to_string(n);
        pg_url = origin_url;
        drop_connection();
        ASSERT_TRUE(new_pg_database(name, pg_name));
        db = pg_url = server_url(name);
    }
    void drop_copy(int n) {
        if (!on_postgres())
            return;
        db = pg_url = origin_url;
        drop_connection();
        EXPECT_EQ(sql("DROP DATABASE " + pg_name + "_" + std::to_string(n)), "");
    }

    // What must hold once the station synced after a death.
    void expect_agreement(const std::string &when) {
        EXPECT_EQ(sql_value("SELECT count(*) FROM (SELECT key_number FROM journal"
                            " WHERE event = 'bound' GROUP BY key_number"
                            " HAVING count(DISTINCT chip_id) > 1) AS twice"),
                  "0")
            << when << ": a key bound to two chips";
        for (const auto &key : file_rows(buffer, "SELECT number, state, coalesce(chip_id, '')"
                                                 " FROM keys ORDER BY number")) {
            if (!key[2].empty()) {
                EXPECT_EQ(sql_value("SELECT number FROM keys WHERE chip_id = '" + key[2] + "'"),
                          key[0])
                    << when << ": chip " << key[2] << "'s key in the buffer is not the pool's";
            }
            if (key[1] == "free") {
                EXPECT_EQ(
                    sql_value("SELECT state || ' ' || station FROM keys WHERE number = " + key[0]),
                    "leased line-2")
                    << when << ": key " << key[0] << " is free in the buffer";
            }
        }
        EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE state = 'leased'"),
                  file_value(buffer, "SELECT count(*) FROM keys WHERE state = 'free'"))
            << when << ": the pool leases keys the buffer does not hold";
        std::string last = "SELECT max(seq) FROM journal WHERE station = 'line-2'";
        EXPECT_EQ(file_value(buffer, last), sql_value(last)) << when << ": rows not uploaded";
        EXPECT_EQ(file_value(buffer, "SELECT uploaded FROM lease"), sql_value(last)) << when;
        // A key on a chip's flash is the one the pool records for that chip (the chips of this
        // copy of the record: those before the sweep, and the run's own).
        std::vector<std::string> keys = pool_keys();
        for (const SimDevice *in_copy : in_play) {
            const SimDevice &chip = *in_copy;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (key_on(chip, keys[i]) != record_of(keys[i]))
                    continue;
                EXPECT_EQ(sql_value("SELECT coalesce(chip_id, state) FROM keys WHERE number = " +
                                    std::to_string(i + 1)),
                          chip.uuid)
                    << when << ": key " << i + 1 << " is on chip " << chip.uuid;
            }
        }
        Finished verified = station({"verify"});
        EXPECT_EQ(verified.status, 0) << when << ": " << verified.out;
    }

    // Sweeps args (as line-2; a new chip for each run when with_chip) over every fsync and
    // fdatasync of the run: killed there, then synced, then after(), then the agreement.
    // Returns the deaths.
    int sweep(const std::vector<std::string> &args, bool with_chip,
              const std::function<void(const std::string &)> &after) {
        keep_origin();
        std::vector<const SimDevice *> before;
        for (const SimDevice &chip : chips)
            before.push_back(&chip);
        int killed = 0;
        for (int n = 1;; ++n) {
            take_copy(n);
            if (HasFatalFailure())
                return killed;
            SimDevice *chip = nullptr;
            if (with_chip) {
                char uuid[17];
                std::snprintf(uuid, sizeof uuid, "fb%014x", n);
                chip = &make_chip(uuid);
            }
            in_play = before;
            if (chip != nullptr)
                in_play.push_back(chip);
            std::vector<std::string> run_args = {"--db", db};
            run_args.insert(run_args.end(), args.begin(), args.end());
            Finished done;
            bool died = run_killed(n, chip, run_args, &done);
            std::string when = args[0] + " killed before fsync " + std::to_string(n);
            if (!died) {
                EXPECT_EQ(done.status, 0) << args[0] << " not killed: " << done.err;
                when = args[0] + " not killed";
            }
            Finished synced;
            run_killed(0, nullptr, {"--db", db, "sync", "--buffer", buffer}, &synced);
            EXPECT_EQ(synced.status, 0) << when << ", then sync: " << synced.err;
            after(when);
            expect_agreement(when);
            drop_copy(n);
            if (!died)
                break;
            ++killed;
        }
        db = origin_db;
        pg_url = origin_url;
        put_back_files();
        std::printf("%s: killed at each of %d durable writes, the record agreed after each\n",
                    args[0].c_str(), killed);
        return killed;
    }

    std::string buffer, line_2_key, origin_db, origin_url;
    std::vector<const SimDevice *> in_play; // the chips of the record's copy
};

// sync mending a conflict: a death after the pool's commit and before the buffer's leaves the
// wasted key bound to the chip in the buffer, until the next sync mends it; the chip provisioned
// there again gets the key the pool records for it, never the wasted one.
TEST_F(Kills, SyncMendingAConflict) {
    conflict_waiting();
    if (HasFatalFailure())
        return;
    SimDevice &b = *std::next(chips.begin());
    auto again = [&](const std::string &when) {
        Finished mended = leased(b, db);
        EXPECT_EQ(mended.status, 0) << when << ": " << mended.err;
        EXPECT_NE(mended.out.find("already has key 5"), std::string::npos) << when << mended.out;
    };
    EXPECT_GT(sweep({"sync", "--buffer", buffer}, false, again), 0);
}

// A provision whose lease runs out: topped up before the device, its rows uploaded after it.
TEST_F(Kills, ATopUpAroundADevice) {
    conflict_waiting();
    if (HasFatalFailure())
        return;
    Finished synced = station({"sync", "--buffer", buffer}, {}, "line-2");
    ASSERT_EQ(synced.status, 0) << synced.err;
    // Chip B given key 5 again (from the buffer: nothing leased after it), and the lease empty.
    ASSERT_EQ(leased(*std::next(chips.begin()), away()).status, 0);
    synced = station({"sync", "--buffer", buffer}, {}, "line-2");
    ASSERT_EQ(synced.status, 0) << synced.err;
    ASSERT_EQ(file_value(buffer, "SELECT count(*) FROM keys WHERE state = 'free'"), "0");
    EXPECT_GT(
        sweep({"provision", "--buffer", buffer, "--lease", "4"}, true, [](const std::string &) {}),
        0);
}

// release with rows waiting and keys free in the buffer.
TEST_F(Kills, GivingTheLeaseBack) {
    conflict_waiting();
    if (HasFatalFailure())
        return;
    Finished synced = station({"sync", "--buffer", buffer}, {}, "line-2");
    ASSERT_EQ(synced.status, 0) << synced.err;
    ASSERT_EQ(leased(*std::next(chips.begin()), db).status, 0);
    SimDevice &d = make_chip("d000000000000005");
    ASSERT_EQ(leased(d, db).status, 0); // the lease topped up: keys 6 to 9
    SimDevice &e = make_chip("e000000000000005");
    ASSERT_EQ(leased(e, away()).status, 0); // its rows wait
    EXPECT_GT(sweep({"release", "--buffer", buffer}, false, [](const std::string &) {}), 0);
}

} // namespace
