// A station's lease of keys (--buffer): devices provisioned from it while the pool's server is
// out of reach, the record uploaded once it is back (twice changes nothing), leased keys kept
// from other stations and given back, and a chip bound at two stations kept once.
#include "station_fixture.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sqlite3.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// The pool of these tests: thirteen keys, apart from every other test's.
std::vector<std::string> lease_keys() {
    std::vector<std::string> keys;
    for (int i = 1; i <= 13; ++i) {
        char hex[13];
        std::snprintf(hex, sizeof hex, "1ea5e%07x", 0xab000 + i);
        keys.push_back(hex);
    }
    return keys;
}

// The key number a provision says it bound ("bound key N to chip"), or 0.
long long bound_number(const std::string &out) {
    std::size_t at = out.find("bound key ");
    return at == std::string::npos ? 0 : std::stoll(out.substr(at + 10));
}

// Statements run on a station's buffer (an SQLite file) as another client would: "" or the error.
std::string buffer_sql(const std::string &path, const std::string &statements) {
    sqlite3 *lite = nullptr;
    std::string error;
    if (sqlite3_open_v2(path.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(lite, statements.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(lite);
    sqlite3_close(lite);
    return error;
}

// The first column of the first row of a query on an SQLite file ("" for none).
std::string file_value(const std::string &path, const std::string &query) {
    sqlite3 *lite = nullptr;
    sqlite3_stmt *statement = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(lite, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(lite);
    return value;
}

std::string chip_name(int i) {
    char name[17];
    std::snprintf(name, sizeof name, "c%015x", 0x1ea5e0 + i);
    return name;
}

class Lease : public Station {
  protected:
    Pool pool() const override {
        return on_postgres() && stops_the_server() ? Pool::NONE : Pool::IMPORTED;
    }
    std::vector<std::string> pool_keys() const override { return lease_keys(); }
    void SetUp() override {
        Station::SetUp();
        buffer = device.dir + "/lease.db";
        if (pool() == Pool::NONE) {
            // A server of the test's own, which it stops and starts.
            own_server = "/tmp/hid_station_lease." + device.dir.substr(device.dir.rfind('.') + 1);
            ASSERT_EQ(server({"start", own_server}), 0);
            db = "postgresql:///postgres?host=" + own_server + "&user=postgres";
            move_database(db);
            ASSERT_EQ(station({"init"}).status, 0);
            ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
        }
    }
    void TearDown() override {
        Station::TearDown();
        if (!own_server.empty()) {
            run_program(Launch{PG_SERVER, {"stop", own_server}, {}}, 60000);
            std::filesystem::remove_all(own_server);
        }
    }

    int server(const std::vector<std::string> &args) {
        Finished done = run_program(Launch{PG_SERVER, args, {}}, 60000);
        EXPECT_EQ(done.status, 0) << args[0] << ": " << done.err;
        return done.status;
    }

    // Provisions the chip with the station's options and these.
    Finished provision_with(SimDevice &chip, std::vector<std::string> args,
                            const std::string &name = "line-1") {
        Agent agent = start_agent(chip, {"data"});
        args.insert(args.begin(), "provision");
        Finished result = station(args, {{agent.host_fd, agent_uevent()}}, name);
        printed.push_back(stop_agent(agent).out);
        return result;
    }
    Finished leased(SimDevice &chip) {
        return provision_with(chip, {"--buffer", buffer, "--lease", "10"});
    }

    long long taken_back_while_out_of_reach(const std::vector<std::string> &take_back);
    // A pool the station cannot reach: its record names one it cannot open.
    std::string away() const {
        return on_postgres() ? "postgresql:///postgres?host=" + device.dir +
                                   "/away&user=postgres&connect_timeout=2"
                             : device.dir + "/away/pool.db";
    }

    // Whether the test stops the PostgreSQL server: then it has one of its own (making one takes
    // seconds, so the other tests share the tests' server).
    virtual bool stops_the_server() const { return false; }

    std::string buffer;
    std::string own_server;
};

class LeaseOutage : public Lease {
  protected:
    bool stops_the_server() const override { return true; }
};

TEST_F(LeaseOutage, TheStationGoesOnFromItsLeaseWhileThePoolIsOutOfReach) {
    if (!on_postgres())
        GTEST_SKIP() << "a PostgreSQL server stopped and started";
    enroll("line-2", device.dir + "/line-2.key");
    std::set<long long> numbers;
    std::map<long long, std::string> chip_of;
    for (int i = 0; i < 3; ++i) {
        SimDevice &chip = make_chip(chip_name(i));
        Finished result = leased(chip);
        ASSERT_EQ(result.status, 0) << result.err;
        numbers.insert(bound_number(result.out));
        chip_of[bound_number(result.out)] = chip_name(i);
    }
    EXPECT_EQ(numbers, (std::set<long long>{1, 2, 3}));
    EXPECT_EQ(std::filesystem::status(buffer).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The lease's keys are line-1's: another station takes the next.
    SimDevice &other = make_chip("d000000000000001");
    Finished second = provision_with(other, {}, "line-2");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(bound_number(second.out), 11);

    ASSERT_EQ(server({"crash", own_server}), 0);
    for (int i = 3; i < 10; ++i) {
        SimDevice &chip = make_chip(chip_name(i));
        Finished result = leased(chip);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("the pool is out of reach: this station's record waits in"),
                  std::string::npos)
            << result.err;
        numbers.insert(bound_number(result.out));
        chip_of[bound_number(result.out)] = chip_name(i);
        EXPECT_EQ(key_on(chip, secrets[bound_number(result.out) - 1]),
                  record_of(secrets[bound_number(result.out) - 1]));
    }
    EXPECT_EQ(numbers.size(), 10u);
    SimDevice &eighth = make_chip(chip_name(10));
    Finished out = leased(eighth);
    EXPECT_EQ(out.status, 2) << out.err;
    EXPECT_NE(out.err.find("the pool is out of reach and nothing is leased"), std::string::npos)
        << out.err;

    ASSERT_EQ(server({"restart", own_server}), 0);
    Finished sync = station({"sync", "--buffer", buffer});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.out.rfind("uploaded ", 0), 0u) << sync.out;
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 11u);
    for (const std::string &line : record) {
        long long number = std::stoll(line.substr(line.find(',') + 1));
        if (number == 11)
            continue;
        EXPECT_EQ(binding(line), chip_of[number] + "," + std::to_string(number) + ",stored");
    }
    std::string journal = station({"export", "--signed"}).out;
    Finished again = station({"sync", "--buffer", buffer});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.rfind("uploaded 0 journal rows; 0 keys free in ", 0), 0u) << again.out;
    EXPECT_EQ(station({"export", "--signed"}).out, journal);
    EXPECT_EQ(record_lines(), record);
    EXPECT_EQ(station({"verify"}).status, 0);

    // The next device finds the lease empty and the pool there: the lease takes the last two
    // keys (the export shows the one left as line-1's), and none is left for line-2 ("no free
    // key"), nor after the pool's holder takes line-1's lease back: line-1 may have bound it.
    SimDevice &eleventh = make_chip(chip_name(11));
    Finished topped = leased(eleventh);
    EXPECT_EQ(topped.status, 0) << topped.err;
    EXPECT_EQ(bound_number(topped.out), 12);
    record = record_lines();
    ASSERT_EQ(record.size(), 13u);
    EXPECT_EQ(record[12].substr(0, record[12].find(",line-1,")), ",13,leased,,");
    SimDevice &third = make_chip("d000000000000002");
    EXPECT_EQ(provision_with(third, {}, "line-2").status, 3);
    EXPECT_NE(station({"status"}).out.find("leased to line-1: 1 key\n"), std::string::npos);
    Finished taken = station({"release", "--station", "line-1"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(taken.out.rfind("took back 1 key leased to station line-1: set aside for good", 0),
              0u)
        << taken.out;
    EXPECT_EQ(provision_with(third, {}, "line-2").status, 3);
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = 13"), "set_aside");
}

TEST_F(Lease, ReleaseGivesTheUnusedKeysBack) {
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(chip, {"--buffer", buffer, "--lease", "4"}).status, 0);
    EXPECT_EQ(status_text(), status_of(9, 0, 1, 0));
    EXPECT_NE(station({"status"}).out.find("leased to line-1: 3 keys\n"), std::string::npos);
    Finished given = station({"release", "--buffer", buffer});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out, "gave 3 keys back to the pool\n");
    EXPECT_EQ(status_text(), status_of(12, 0, 1, 0));
    // The chip keeps its key, from the buffer, and the next chip gets a key again.
    Finished again = provision_with(chip, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already has key 1 (stored)"), std::string::npos) << again.out;
    SimDevice &next = make_chip(CHIP_B);
    Finished bound = provision_with(next, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(bound.status, 0) << bound.err;
    EXPECT_EQ(bound_number(bound.out), 2);
}

// The pool's holder takes a station's lease back while its buffer still holds the keys: a key
// bound from it meanwhile is the chip's; the others leave the buffer, and stay set aside.
TEST_F(Lease, KeysTheHolderTookBackLeaveTheBuffer) {
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}).status, 0);
    Finished taken = station({"release", "--station", "line-1"});
    EXPECT_EQ(taken.out.rfind("took back 3 keys leased to station line-1: set aside for good", 0),
              0u)
        << taken.out;
    SimDevice &b = make_chip(CHIP_B);
    Finished after = provision_with(b, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(bound_number(after.out), 2);
    for (const char *gone : {"key 3 ", "key 4 "})
        EXPECT_NE(after.err.find("the pool no longer leases "s + gone +
                                 "to station line-1: taken back by the pool's holder and set "
                                 "aside for good; dropped from "),
                  std::string::npos)
            << after.err;
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(binding(record[1]), CHIP_B + ",2,stored"s);
    EXPECT_EQ(status_text(), status_of(9, 0, 2, 0));
    EXPECT_EQ(station({"verify"}).status, 0);
}

// The pool takes a lease back while its station is out of reach (take_back: the holder's
// command): the station, not knowing, binds a key of it to chip B; another station's chip C then
// gets a key that was never leased. Returns the key chip C got (0 when it got none).
long long Lease::taken_back_while_out_of_reach(const std::vector<std::string> &take_back) {
    enroll("line-2", device.dir + "/line-2.key");
    SimDevice &a = make_chip(CHIP_A);
    Finished first = provision_with(a, {"--buffer", buffer, "--lease", "4"}, "line-2");
    EXPECT_EQ(first.status, 0) << first.err;
    Finished taken = station(take_back);
    EXPECT_EQ(taken.status, 0) << taken.err;
    SimDevice &b = make_chip(CHIP_B);
    Finished offline =
        provision_with(b, {"--db", away(), "--buffer", buffer, "--lease", "4"}, "line-2");
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(bound_number(offline.out), 2);
    EXPECT_NE(offline.err.find("the pool is out of reach: this station's record waits in"),
              std::string::npos)
        << offline.err;
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    Finished other = provision_with(c, {}, "line-1");
    EXPECT_EQ(other.status, 0) << other.err;
    for (int number = 2; number <= 4; ++number)
        EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = " + std::to_string(number)),
                  "set_aside");
    return bound_number(other.out);
}

// Taken back by the holder (release --station): its upload later makes key 2 chip B's, shown as
// the conflict it is; keys 3 and 4 stay set aside.
TEST_F(Lease, AKeyTheHolderTookBackGoesToNoOtherStation) {
    EXPECT_EQ(taken_back_while_out_of_reach({"release", "--station", "line-2"}), 5);
    Finished sync = station({"sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_NE(sync.err.find("conflict: station line-2 bound key 2 to chip "s + CHIP_B +
                            " after the pool had taken its lease back"),
              std::string::npos)
        << sync.err;
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(binding(record[1]), CHIP_B + ",2,stored"s);
    EXPECT_EQ(binding(record[2]), "c3c3c3c3c3c3c3c3,5,stored");
    EXPECT_EQ(status_text(), status_of(8, 0, 3, 0));
    EXPECT_EQ(station({"verify"}).status, 0);
}

// Taken back by revoking the station: no other station gets its keys either. Its chain ended at
// its revocation: the rows it wrote after are refused, and the key it bound stays set aside.
TEST_F(Lease, ARevokedStationsLeasedKeysGoToNoOtherStation) {
    EXPECT_EQ(taken_back_while_out_of_reach({"revoke", "line-2"}), 5);
    std::string journal = station({"export", "--signed"}).out;
    Finished sync = station({"sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(sync.status, 2);
    EXPECT_NE(sync.err.find("station line-2's journal row "), std::string::npos) << sync.err;
    EXPECT_NE(sync.err.find(" is refused: written after the station's chain ended at its "
                            "revocation; nothing uploaded"),
              std::string::npos)
        << sync.err;
    EXPECT_EQ(station({"export", "--signed"}).out, journal);
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = 2"), "set_aside");
    EXPECT_EQ(station({"verify"}).status, 0);
}

// A batch retired while a station leases keys of it: the retirement reaches the lease. A key the
// station bound from it before it learnt of it (out of reach) is its chip's; the others leave its
// buffer the next time it reaches the pool, none of them is bound after, and none comes back free
// when the station gives its lease back.
TEST_F(Lease, RetiringABatchReachesTheKeysLeasedFromIt) {
    std::string batch_2;
    for (int i = 1; i <= 4; ++i) {
        char hex[13];
        std::snprintf(hex, sizeof hex, "1ea5e%07x", 0xbb000 + i);
        secrets.push_back(hex);
        batch_2 += hex + "\n"s;
    }
    write_file(device.dir + "/batch-2.txt", batch_2);
    ASSERT_EQ(station({"import", device.dir + "/batch-2.txt"}).status, 0); // keys 14 to 17
    // The lease is line-2's (line-1 is the pool's holder, which retires).
    enroll("line-2", device.dir + "/line-2.key");
    auto leased_at_line_2 = [&](SimDevice &chip, const std::string &pool) {
        return provision_with(chip, {"--db", pool, "--buffer", buffer, "--lease", "4"}, "line-2");
    };
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(leased_at_line_2(a, db).status, 0); // keys 1 to 4
    Finished retired = station({"retire", "1"});
    EXPECT_EQ(retired.status, 0) << retired.err;
    EXPECT_EQ(retired.out, "retired batch 1: 9 free keys taken out of use, and 3 leased to stations"
                           " (each drops them from its lease when it next reaches the pool)\n");
    // Out of reach, the station does not know yet: chip B gets key 2.
    SimDevice &b = make_chip(CHIP_B);
    Finished offline = leased_at_line_2(b, away());
    ASSERT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(bound_number(offline.out), 2);
    Finished sync = station({"sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_NE(sync.err.find("conflict: station line-2 bound key 2 to chip "s + CHIP_B +
                            " after batch 1 was retired, before it learnt of it"),
              std::string::npos)
        << sync.err;
    for (const char *gone : {"key 3 ", "key 4 "})
        EXPECT_NE(sync.err.find("the pool no longer leases "s + gone +
                                "to station line-2: retired with batch 1; dropped from " + buffer),
                  std::string::npos)
            << sync.err;
    EXPECT_NE(sync.out.find("; 0 keys free in " + buffer), std::string::npos) << sync.out;
    // Learnt: the next chip gets a key of batch 2 (the lease topped up from it).
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    Finished fresh = leased_at_line_2(c, db);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(bound_number(fresh.out), 14);
    Finished given = station({"release", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(given.out, "gave 3 keys back to the pool\n");
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE envelope = 1 AND state = 'retired'"),
              "11");
    EXPECT_EQ(sql_value("SELECT state || ' ' || chip_id FROM keys WHERE number = 2"),
              "stored "s + CHIP_B);
    // Another station gets no key of the retired batch either.
    SimDevice &d = make_chip("d000000000000004");
    Finished other = provision_with(d, {});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(bound_number(other.out), 15);
    EXPECT_EQ(station({"verify"}).status, 0);
}

// A buffer put back from an older copy holds as free the keys bound since: recognised against
// the head of its chain the station kept, and refused before any device is asked anything, the
// pool reached or not, naming the rows it lacks; sync uploads nothing of it.
TEST_F(Lease, ABufferPutBackFromAnOlderCopyIsRefused) {
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}).status, 0);
    std::string copy = device.dir + "/lease.copy";
    std::filesystem::copy_file(buffer, copy);
    SimDevice &b = make_chip(CHIP_B);
    Finished offline = provision_with(b, {"--db", away(), "--buffer", buffer, "--lease", "4"});
    ASSERT_EQ(offline.status, 0) << offline.err;
    ASSERT_EQ(bound_number(offline.out), 2);
    const std::string last_seq = "SELECT max(seq) FROM journal WHERE station = 'line-1'";
    std::string rows = std::to_string(std::stoll(file_value(copy, last_seq)) + 1) + " to " +
                       file_value(buffer, last_seq);
    std::filesystem::rename(copy, buffer);
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    for (const std::string &pool : {away(), db}) {
        Finished refused = provision_with(c, {"--db", pool, "--buffer", buffer, "--lease", "4"});
        EXPECT_EQ(refused.status, 2) << pool;
        EXPECT_NE(refused.err.find(buffer + " is an older copy of station line-1's buffer: "),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("(rows " + rows + " are missing from it"), std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out.find("reading the chip id"), std::string::npos) << refused.out;
    }
    std::string journal = station({"export", "--signed"}).out;
    Finished sync = station({"sync", "--buffer", buffer});
    EXPECT_EQ(sync.status, 2);
    EXPECT_NE(sync.err.find(" is an older copy of station line-1's buffer"), std::string::npos)
        << sync.err;
    EXPECT_EQ(station({"export", "--signed"}).out, journal);
    EXPECT_NE(key_on(c, secrets[1]), record_of(secrets[1]));
}

// A buffer's journal rows changed after the station signed them: sync checks each row against
// the station's enrolled key and the pool's end of its chain, and applies nothing of a buffer in
// which one fails (exit 2, naming the station and the row).
struct BufferEdit {
    const char *what;
    const char *statements; // run on the buffer; CHIP is chip B's id
};

class LeaseEdited : public Lease, public testing::WithParamInterface<BufferEdit> {};

TEST_P(LeaseEdited, SyncRefusesTheBufferAndLeavesThePoolUnchanged) {
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}).status, 0);
    // Chip B bound while the pool is out of reach: its rows wait in the buffer.
    SimDevice &b = make_chip(CHIP_B);
    Finished offline = provision_with(b, {"--db", away(), "--buffer", buffer, "--lease", "4"});
    ASSERT_EQ(offline.status, 0) << offline.err;
    ASSERT_EQ(bound_number(offline.out), 2);
    std::string statements = GetParam().statements;
    for (std::size_t at; (at = statements.find("CHIP")) != std::string::npos;)
        statements.replace(at, 4, CHIP_B);
    ASSERT_EQ(buffer_sql(buffer, statements), "");
    std::string journal = station({"export", "--signed"}).out;
    std::vector<std::string> record = record_lines();
    Finished sync = station({"sync", "--buffer", buffer});
    EXPECT_EQ(sync.status, 2) << sync.err;
    EXPECT_EQ(sync.err.rfind("hid_station: station line-1's journal row ", 0), 0u) << sync.err;
    EXPECT_NE(sync.err.find(" in " + buffer + " is refused: "), std::string::npos) << sync.err;
    EXPECT_EQ(station({"export", "--signed"}).out, journal);
    EXPECT_EQ(record_lines(), record);
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = 3"), "leased");
    EXPECT_EQ(station({"verify"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, LeaseEdited,
    testing::Values(
        // An uploaded row re-pointed to another key and chip, its signature kept, then marked
        // waiting again.
        BufferEdit{"repointed", "UPDATE journal SET key_number = 3, chip_id = 'CHIP'"
                                " WHERE event = 'bound' AND key_number = 1;"
                                " UPDATE lease SET uploaded = (SELECT seq - 1 FROM journal"
                                " WHERE event = 'bound' AND key_number = 3)"},
        // A waiting row's key changed: chip B said to hold key 3.
        BufferEdit{"edited", "UPDATE journal SET key_number = 3 WHERE key_number = 2"},
        // A row made up at the chain's end from the last one's signature.
        BufferEdit{"made up",
                   "INSERT INTO journal (at, station, slot, chip_id, key_number, event, message,"
                   " batch, seq, prev_hash, signature) SELECT at, station, slot, chip_id, 3,"
                   " 'bound', message, batch, seq + 1, prev_hash, signature FROM journal"
                   " WHERE station = 'line-1' ORDER BY seq DESC LIMIT 1"}),
    [](const testing::TestParamInfo<BufferEdit> &param) {
        std::string name = param.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A station revoked holds no lease: revoke takes it back in the pool (set aside), and the station
// learns it the next time it reaches the pool, after which its buffer opens no key.
TEST_F(Lease, ARevokedStationsLeaseIsFreedAndItsBufferOpensNothing) {
    enroll("line-2", device.dir + "/line-2.key");
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}, "line-2").status, 0);
    ASSERT_EQ(station({"revoke", "line-2"}).status, 0);
    EXPECT_EQ(station({"status"}).out.find("leased to"), std::string::npos);
    EXPECT_EQ(status_text(), status_of(9, 0, 1, 0));
    // The device on its way when the station learns it: from the lease, the last one.
    SimDevice &b = make_chip(CHIP_B);
    Finished learnt = provision_with(b, {"--buffer", buffer, "--lease", "4"}, "line-2");
    EXPECT_EQ(learnt.status, 0) << learnt.err;
    EXPECT_NE(learnt.err.find("station line-2 was revoked on "), std::string::npos) << learnt.err;
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    Finished refused = provision_with(c, {"--buffer", buffer, "--lease", "4"}, "line-2");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err.rfind("hid_station: station line-2 was revoked on ", 0), 0u)
        << refused.err;
}

// A buffer serves its own station and pool only.
TEST_F(Lease, ABufferIsNeverAnotherStationsOrAnotherPools) {
    enroll("line-2", device.dir + "/line-2.key");
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(chip, {"--buffer", buffer, "--lease", "3"}).status, 0);
    Finished other_station = station({"sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(other_station.status, 2);
    EXPECT_EQ(other_station.err,
              "hid_station: " + buffer + " is the buffer of station line-1, not of line-2\n");
    std::string other_db = device.dir + "/other.db";
    std::string other_key = device.dir + "/other.key";
    ASSERT_EQ(station({"--db", other_db, "--secret-key", other_key, "init"}).status, 0);
    Finished other_pool =
        station({"--db", other_db, "--secret-key", other_key, "sync", "--buffer", buffer});
    EXPECT_EQ(other_pool.status, 2);
    EXPECT_NE(other_pool.err.find(buffer + " holds a lease of another pool"), std::string::npos)
        << other_pool.err;
}

// A station enrolled in two pools with one key: its buffer is of the pool it pinned, and nothing
// of it goes to the other (--db naming it), nor is a buffer of the other pool provisioned from.
TEST_F(Lease, ABufferOfOnePoolGivesTheOtherNothing) {
    std::string public_key = enroll("line-2", device.dir + "/line-2.key");
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}, "line-2").status, 0);
    std::string other_db = device.dir + "/other.db", other_key = device.dir + "/other.key";
    std::vector<std::string> holder = {"--db", other_db, "--secret-key", other_key};
    auto as_holder = [&](std::vector<std::string> args) {
        args.insert(args.begin(), holder.begin(), holder.end());
        return station(args);
    };
    ASSERT_EQ(as_holder({"init"}).status, 0);
    ASSERT_EQ(as_holder({"import", device.dir + "/keys.txt"}).status, 0);
    ASSERT_EQ(as_holder({"enroll", "line-2", public_key}).status, 0);
    // Pinned to the first pool, --db naming the second: the device gets its key from the lease
    // (the pinned pool's), and its rows wait for that pool; the second records nothing.
    SimDevice &b = make_chip(CHIP_B);
    Finished crossed =
        provision_with(b, {"--db", other_db, "--buffer", buffer, "--lease", "4"}, "line-2");
    EXPECT_EQ(crossed.status, 0) << crossed.err;
    EXPECT_EQ(bound_number(crossed.out), 2);
    EXPECT_NE(crossed.err.find("is not the one this station pinned"), std::string::npos)
        << crossed.err;
    EXPECT_NE(crossed.err.find("this station's record waits in " + buffer), std::string::npos)
        << crossed.err;
    EXPECT_EQ(crossed.err.find("out of reach"), std::string::npos) << crossed.err;
    EXPECT_EQ(file_value(other_db, "SELECT count(*) FROM keys WHERE state <> 'free'"), "0");
    EXPECT_EQ(file_value(other_db, "SELECT count(*) FROM journal WHERE station = 'line-2'"), "0");
    Finished elsewhere = station({"--db", other_db, "sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_EQ(file_value(other_db, "SELECT count(*) FROM journal WHERE station = 'line-2'"), "0");
    Finished home = station({"sync", "--buffer", buffer}, {}, "line-2");
    EXPECT_EQ(home.status, 0) << home.err;
    EXPECT_EQ(sql_value("SELECT state || ' ' || chip_id FROM keys WHERE number = 2"),
              "stored "s + CHIP_B);
    // The same key pinned to the second pool: the first pool's buffer is refused before the
    // device is asked anything.
    std::string pinned_there = device.dir + "/line-2-there.key";
    std::filesystem::copy_file(device.dir + "/line-2.key", pinned_there);
    std::string there = as_holder({"pool-key"}).out.substr(0, 64);
    ASSERT_EQ(station({"--secret-key", pinned_there, "station-key", "--pool-key", there}).status,
              0);
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    Finished refused = provision_with(
        c, {"--db", other_db, "--secret-key", pinned_there, "--buffer", buffer}, "line-2");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(buffer + " holds a lease of another pool (its signing key is "),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("bound key"), std::string::npos) << refused.out;
}

// A buffer is taken only as the station's secret key file is: its user's own, readable by it
// alone; a copy put back by another user, or left readable, is refused before any device.
TEST_F(Lease, ABufferNotTheStationUsersOwnIsRefused) {
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}).status, 0);
    struct Exposed {
        std::filesystem::perms mode;
        uid_t owner;
        std::string why;
    };
    const std::vector<Exposed> cases = {
        {std::filesystem::perms(0644), 0, "is readable by others (mode 0644)"},
        {std::filesystem::perms(0660), 0, "is readable by its group (mode 0660)"},
        {std::filesystem::perms(0600), 65534, "belongs to another user (uid 65534)"},
    };
    SimDevice &b = make_chip(CHIP_B);
    for (const Exposed &exposed : cases) {
        std::filesystem::permissions(buffer, exposed.mode);
        ASSERT_EQ(chown(buffer.c_str(), exposed.owner, static_cast<gid_t>(-1)), 0);
        Finished refused = provision_with(b, {"--buffer", buffer, "--lease", "4"});
        EXPECT_EQ(refused.status, 2) << exposed.why;
        EXPECT_NE(refused.err.find(buffer + " " + exposed.why), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out.find("bound key"), std::string::npos) << refused.out;
        EXPECT_EQ(station({"sync", "--buffer", buffer}).status, 2) << exposed.why;
        std::filesystem::permissions(buffer, std::filesystem::perms(0600));
        ASSERT_EQ(chown(buffer.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
    Finished taken = provision_with(b, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(bound_number(taken.out), 2);
}

// Processes of one station making its buffer at the same moment: one buffer is made, and each
// takes it.
TEST_F(Lease, ProcessesMakingTheBufferAtOnceShareOne) {
    std::vector<Running> runs;
    // (Each started on a station folder of its own, all with the same pool and buffer.)
    for (int i = 0; i < 10; ++i)
        runs.push_back(start_on_station("hid_station", make_chip(chip_name(i)), {},
                                        station_args({"sync", "--buffer", buffer}, "line-1")));
    for (Running &run : runs) {
        Finished done = finish_program(run, 0, 30000);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.out.rfind("uploaded 0 journal rows; 0 keys free in " + buffer, 0), 0u)
            << done.out;
    }
    for (const auto &entry : std::filesystem::directory_iterator(device.dir))
        EXPECT_EQ(entry.path().string().find(buffer + ".new"), std::string::npos) << entry.path();
    SimDevice &a = make_chip(CHIP_A);
    Finished bound = provision_with(a, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(bound.status, 0) << bound.err;
    EXPECT_EQ(bound_number(bound.out), 1);
}

// A chip bound in the pool by one station and then, from its lease, by another: both bindings
// stay in the journal, the chip keeps the first key, the other is wasted and shown so.
TEST_F(Lease, AChipBoundAtTwoStationsKeepsTheFirstKeyAndTheOtherIsWasted) {
    enroll("line-2", device.dir + "/line-2.key");
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(chip, {}, "line-2").status, 0);
    Finished leased_bind = provision_with(chip, {"--buffer", buffer, "--lease", "3"});
    EXPECT_EQ(leased_bind.status, 0) << leased_bind.err;
    EXPECT_EQ(bound_number(leased_bind.out), 2);
    EXPECT_NE(leased_bind.err.find("chip "s + CHIP_A +
                                   " was bound another key elsewhere before "
                                   "key 2 here: key 2 is wasted"),
              std::string::npos)
        << leased_bind.err;
    // Both bindings in the record: the chip's key, and the key wasted; then the lease's keys.
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 4u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(binding(record[1]), CHIP_A + ",2,wasted"s);
    EXPECT_EQ(binding(record[2]), ",3,leased");
    EXPECT_EQ(binding(record[3]), ",4,leased");
    EXPECT_NE(station({"status"})
                  .out.find("conflict: chip "s + CHIP_A +
                            " has key 1; key 2, bound to it at line-1, is wasted\n"),
              std::string::npos);
    std::string journal = station({"export", "--signed"}).out;
    EXPECT_NE(journal.find("\"chip_id\":\""s + CHIP_A + "\",\"key_number\":2"), std::string::npos)
        << journal;
    EXPECT_EQ(station({"verify"}).status, 0);
    // Provisioned there again, the device gets its chip's key.
    Finished mended = provision_with(chip, {"--buffer", buffer, "--lease", "3"});
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_NE(mended.out.find("already has key 1 (stored)"), std::string::npos) << mended.out;
    EXPECT_EQ(key_on(chip, secrets[0]), record_of(secrets[0]));
}

// A key of the lease that does not open as its row's is set aside in the buffer, and uploaded as
// set aside: the pool gives it to no chip, and the chip's binding of the next key stands.
TEST_F(Lease, AKeySetAsideFromTheLeaseIsSetAsideInThePool) {
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision_with(a, {"--buffer", buffer, "--lease", "4"}).status, 0);
    // Key 2 of the buffer made a copy of key 3.
    ASSERT_EQ(buffer_sql(buffer, "UPDATE keys SET sealed = (SELECT sealed FROM keys WHERE number ="
                                 " 3) WHERE number = 2"),
              "");
    SimDevice &b = make_chip(CHIP_B);
    Finished second = provision_with(b, {"--buffer", buffer, "--lease", "4"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("key 2 set aside: it does not open as the key of its row"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("bound key 3 to chip "s + CHIP_B), std::string::npos) << second.out;
    EXPECT_EQ(second.err.find("wasted"), std::string::npos) << second.err;
    EXPECT_EQ(station({"sync", "--buffer", buffer}).status, 0);
    EXPECT_EQ(sql_value("SELECT state || ' ' || coalesce(chip_id, '-') FROM keys WHERE number = 2"),
              "set_aside -");
    EXPECT_EQ(sql_value("SELECT state || ' ' || coalesce(chip_id, '-') FROM keys WHERE number = 3"),
              "stored "s + CHIP_B);
    EXPECT_EQ(
        sql_value("SELECT count(*) FROM journal WHERE event = 'set_aside' AND key_number = 2"),
        "1");
    EXPECT_EQ(station({"verify"}).status, 0);
}

} // namespace
