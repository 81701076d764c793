// The real hid_station with a statement failing under it (tests/hid_station/fault_shim.cpp): the
// first, then the second, and so on until a run meets no failure, each on a copy of the same
// record. After each: the command says it failed (or it retried and succeeded), no key is on two
// chips, no key is stored without its journal row, and the next run without a failure finishes
// the work.
#include "pool_template.h"
#include "station_fixture.h"

#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

class Faults : public Station {
  protected:
    // The record as the sweep starts from it: a copy of the test's (files in the station's folder
    // copied as they are; on PostgreSQL the test's database as a template), and the station's
    // head of its chain as it kept it then: the head a run before kept on another copy is
    // further than this record, which the station would rightly take for its rows taken away.
    void take_copy(int n) {
        if (new_chip_each_run) {
            char uuid[17];
            std::snprintf(uuid, sizeof uuid, "fa%014x", n);
            chip = &make_chip(uuid);
        }
        restore_head();
        if (!on_postgres()) {
            std::filesystem::copy_file(origin_db_file, db_file_of(n),
                                       std::filesystem::copy_options::overwrite_existing);
            db = db_file_of(n);
            return;
        }
        std::string name = pg_name + "_" + std::to_string(n);
        pg_url = origin_url;
        drop_connection();
        ASSERT_TRUE(new_pg_database(name, pg_name));
        db = pg_url = server_url(name);
    }
    void restore_head() {
        std::filesystem::remove(secret_key + ".head");
        if (!origin_head.empty())
            std::filesystem::copy_file(origin_head, secret_key + ".head");
    }
    std::string db_file_of(int n) { return device.dir + "/sweep." + std::to_string(n) + ".db"; }

    // Runs hid_station with args on a station with these devices, the nth call failing: whether
    // one was failed.
    bool run_failing(int n, std::vector<std::string> args, Finished *done) {
        std::string told = device.dir + "/told." + std::to_string(n);
        std::vector<StationHidraw> hidraws;
        Agent agent;
        if (chip != nullptr) {
            agent = start_agent(*chip, {"data"});
            hidraws.push_back({agent.host_fd, agent_uevent()});
        }
        Running run = start_on_station(
            "hid_station", device, hidraws, station_args(args, "line-1"), "/dev/null",
            {"LD_PRELOAD=" + lib_dir() + "/libstation_faults.so",
             "STATION_FAULT_AT=" + std::to_string(n), "STATION_FAULT_TOLD=" + told});
        *done = finish_program(run, 0, 60000);
        printed.push_back(done->out);
        printed.push_back(done->err);
        if (chip != nullptr)
            printed.push_back(stop_agent(agent).out);
        if (std::filesystem::exists(told))
            std::printf("%s", read_file(told).c_str());
        return std::filesystem::exists(told);
    }

    // What must hold of the record whatever failed.
    void expect_invariants(const std::string &when) {
        EXPECT_EQ(sql_value("SELECT count(*) FROM keys k WHERE state = 'stored' AND NOT EXISTS"
                            " (SELECT 1 FROM journal j WHERE j.key_number = k.number"
                            " AND j.event = 'stored')"),
                  "0")
            << when << ": a key stored without its journal row";
        EXPECT_EQ(sql_value("SELECT count(*) FROM (SELECT key_number FROM journal"
                            " WHERE event = 'stored' GROUP BY key_number"
                            " HAVING count(DISTINCT chip_id) > 1) AS twice"),
                  "0")
            << when << ": a key stored on two chips";
        // A key on the device's flash is the chip's in the pool: never given to another.
        for (std::size_t i = 0; chip != nullptr && i < KEYS.size(); ++i) {
            if (key_on(*chip, KEYS[i]) != record_of(KEYS[i]))
                continue;
            EXPECT_EQ(sql_value("SELECT chip_id FROM keys WHERE number = " + std::to_string(i + 1)),
                      chip->uuid)
                << when << ": key " << i + 1 << " is on the chip but not bound to it";
        }
    }

    // Sweeps args over every call of the run: after each, the invariants, and the work's state
    // (complete(): start_state or done_state, never between), done by the next run without a
    // failure when it was not. Returns the calls failed.
    int sweep(const std::vector<std::string> &args, const std::function<std::string()> &complete,
              const std::string &start_state, const std::string &done_state) {
        origin_db_file = db;
        origin_url = pg_url;
        origin_head.clear();
        if (std::filesystem::exists(secret_key + ".head")) {
            origin_head = device.dir + "/sweep.head";
            std::filesystem::copy_file(secret_key + ".head", origin_head,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        int failed = 0;
        for (int n = 1;; ++n) {
            take_copy(n);
            if (HasFatalFailure())
                return failed;
            Finished done;
            bool injected = run_failing(n, args, &done);
            std::string when = args[0] + " with call " + std::to_string(n) + " failed";
            if (!injected) {
                EXPECT_EQ(done.status, 0) << done.err;
                EXPECT_EQ(complete(), done_state) << args[0] << " without a failure";
                break;
            }
            ++failed;
            // Exit 0 only when the work is all done all the same (the program tried again).
            std::string state = complete();
            if (done.status == 0)
                EXPECT_EQ(state, done_state)
                    << when << ": exit 0 with the work undone: " << done.out << done.err;
            else
                EXPECT_NE(done.err, "") << when << ": failed without a word";
            EXPECT_TRUE(state == start_state || state == done_state)
                << when << ": half done (" << state << ")";
            expect_invariants(when);
            // Unless the failure came after the work was on record, the next run without a
            // failure finishes it.
            if (state != done_state) {
                Finished again;
                run_failing(0, args, &again);
                EXPECT_EQ(again.status, 0) << when << ", then again: " << again.err;
                EXPECT_EQ(complete(), done_state) << when << ", then again";
                expect_invariants(when + ", then again");
            }
            // Whatever the failure left on record, the station writes on after it.
            if (!then_write.empty()) {
                Finished next;
                run_failing(0, then_write, &next);
                EXPECT_EQ(next.status, 0) << when << ", then " << then_write[0] << ": " << next.err;
            }
            if (on_postgres()) {
                db = pg_url = origin_url;
                EXPECT_EQ(sql("DROP DATABASE " + pg_name + "_" + std::to_string(n)), "");
            }
        }
        db = on_postgres() ? origin_url : origin_db_file;
        pg_url = origin_url;
        restore_head();
        std::printf("%s: %d calls failed one by one, the invariants held after each\n",
                    args[0].c_str(), failed);
        return failed;
    }

    std::string origin_db_file, origin_url, origin_head;
    SimDevice *chip = nullptr; // the device provisioned, if any
    bool new_chip_each_run = false;
    std::vector<std::string> then_write; // a write of the station's after each failure, if any
};

TEST_F(Faults, AnImportAddsAllItsKeysOrNone) {
    std::vector<std::string> more = {"fa0170000001", "fa0170000002", "fa0170000003"};
    secrets.insert(secrets.end(), more.begin(), more.end());
    std::string file = device.dir + "/more.txt";
    write_file(file, more[0] + "\n" + more[1] + "\n" + more[2] + "\n");
    auto keys = [&] { return sql_value("SELECT count(*) FROM keys"); };
    EXPECT_GT(sweep({"import", file}, keys, "3", "6"), 0);
}

TEST_F(Faults, AProvisionNeverLeavesAKeyOnAChipThatThePoolCouldGiveAnother) {
    new_chip_each_run = true;
    auto stored = [&] { return sql_value("SELECT count(*) FROM keys WHERE state = 'stored'"); };
    EXPECT_GT(sweep({"provision"}, stored, "0", "1"), 0);
}

// A write of the station's whose transaction failed at any call, its commit too (on SQLite not
// on record then; on PostgreSQL on record when only the commit's answer was lost): the station's
// kept head of its chain moved only with a commit that held, and a record further than the head
// with the head's row on it is still the station's own, so its next write goes on.
TEST_F(Faults, AStationWritesOnAfterAWriteWhoseCommitFailed) {
    // Batches 2 and 3 besides the pool's; 3 retired, a row of the station's that it keeps as
    // its head.
    for (const char *batch : {"2", "3"}) {
        std::vector<std::string> more = {"fa0" + std::string(batch) + "70000001",
                                         "fa0" + std::string(batch) + "70000002"};
        secrets.insert(secrets.end(), more.begin(), more.end());
        std::string file = device.dir + "/batch-" + batch + ".txt";
        write_file(file, more[0] + "\n" + more[1] + "\n");
        Finished imported = station({"import", file});
        ASSERT_EQ(imported.status, 0) << imported.err;
    }
    Finished retired_3 = station({"retire", "3"});
    ASSERT_EQ(retired_3.status, 0) << retired_3.err;
    ASSERT_TRUE(std::filesystem::exists(secret_key + ".head"));
    then_write = {"retire", "2"};
    auto retired = [&] {
        return sql_value("SELECT count(*) FROM keys WHERE state = 'retired' AND envelope = 1");
    };
    std::string found = sql_value("SELECT count(*) FROM keys WHERE envelope = 1");
    EXPECT_GT(sweep({"retire", "1"}, retired, "0", found), 0);
}

} // namespace
