// One pool, many stations: keys another station is taking, many stations at once, the round
// trips to a PostgreSQL server; and the database seam's checks.
#include "station_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <set>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Another client of the database in the middle of a transaction, as a station taking keys.
struct Holder {
    PGconn *pg = nullptr;
    sqlite3 *lite = nullptr;
};

// Begins a transaction there and runs statement in it: on PostgreSQL the rows it selects FOR
// UPDATE stay locked; SQLite's whole file is held.
Holder hold(const std::string &db, const std::string &statement) {
    Holder holder;
    if (on_postgres()) {
        holder.pg = PQconnectdb(db.c_str());
        PGresult *result = PQexec(holder.pg, ("BEGIN; " + statement).c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(holder.pg);
        PQclear(result);
    } else {
        sqlite3_open_v2(db.c_str(), &holder.lite, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(sqlite3_exec(holder.lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    return holder;
}

// Runs the last statements and ends the transaction.
void release(Holder *holder, const std::string &statements) {
    if (holder->pg != nullptr) {
        PGresult *result = PQexec(holder->pg, statements.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(holder->pg);
        PQclear(result);
        PQfinish(holder->pg);
    } else {
        EXPECT_EQ(sqlite3_exec(holder->lite, statements.c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(holder->lite);
        sqlite3_close(holder->lite);
    }
}

TEST_F(Station, AFreeKeyAnotherStationIsTakingIsPassedOver) {
    if (!on_postgres())
        GTEST_SKIP() << "SQLite holds the whole file, not a key";
    Holder other = hold(db, "SELECT number FROM keys WHERE number = 1 FOR UPDATE");
    // Were the station to wait for key 1, it would wait while the test holds it: not done in time.
    SimDevice &chip = make_chip(CHIP_A);
    Finished result = provision(chip);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("bound key 2 to chip"), std::string::npos) << result.out;
    EXPECT_EQ(key_on(chip, KEYS[1]), record_of(KEYS[1]));
    release(&other, "ROLLBACK");
    EXPECT_EQ(status_text(), status_of(2, 0, 1, 0));
}

struct LockedCase {
    const char *what;
    bool taken; // the other station bound every key it held
};

class LastFreeKeys : public Station, public testing::WithParamInterface<LockedCase> {};

TEST_P(LastFreeKeys, AreWaitedForNotGivenUp) {
    const LockedCase &c = GetParam();
    SCOPED_TRACE(c.what);
    Holder other = hold(db, "SELECT number FROM keys WHERE state = 'free' FOR UPDATE");
    SimDevice &chip = make_chip(CHIP_A);
    Agent agent = start_agent(chip, {"data"});
    Running run = start_station(chip, {{agent.host_fd, agent_uevent()}}, {"provision"});
    if (on_postgres()) {
        // The station waits for the other's keys: the server shows it waiting on a lock.
        long long deadline = now_ms() + 20000;
        while (sql_value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                         " AND datname = current_database()") != "1" &&
               now_ms() < deadline)
            read_output(run, 20);
        EXPECT_LT(now_ms(), deadline) << "the station did not wait: " << run.out << run.err;
    } else {
        // The chip's id read, the station is about to take a key: it waits for the file, or
        // finds it free a moment later.
        EXPECT_TRUE(wait_for_output(agent.proc, "UUID: ", 20000)) << agent.proc.out;
    }
    release(&other, c.taken ? "UPDATE keys SET state = 'assigned', chip_id = 'other-' || number,"
                              " assigned_at = 't' WHERE state = 'free'; COMMIT"
                            : "ROLLBACK");
    Finished result = finish_program(run, 0, 30000);
    printed.push_back(result.out);
    printed.push_back(result.err);
    std::string console = stop_agent(agent).out;
    printed.push_back(console);
    if (c.taken) {
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_EQ(result.err, "hid_station: no free key left in the pool\n");
        EXPECT_EQ(console.find("b1 "), std::string::npos) << "a key request reached the agent";
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LastFreeKeys,
                         testing::Values(LockedCase{"let go", false},
                                         LockedCase{"taken by the other", true}));

TEST_F(Station, ManyStationsAtOnceTakeEveryKeyOnceAndStopOnlyWhenNoneIsLeft) {
    std::vector<std::string> pool = KEYS;
    std::string more;
    for (int i = 0; i < 5; ++i) {
        pool.push_back("d00d" + std::to_string(10000000 + i));
        secrets.push_back(pool.back());
        more += pool.back() + "\n";
    }
    write_file(device.dir + "/more.txt", more);
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);

    constexpr int STATIONS = 10;
    // Every station with the pool's secret file, enrolled under its own name (line-1 by init).
    std::string public_key = station_key(secret_key);
    for (int i = 0; i < STATIONS; ++i) {
        std::string name = "line-" + std::to_string(i);
        if (name != "line-1") {
            ASSERT_EQ(station({"enroll", name, public_key}).status, 0) << name;
        }
    }
    std::vector<SimDevice *> line;
    std::vector<Agent> agents;
    for (int i = 0; i < STATIONS; ++i) {
        line.push_back(&make_chip("c41f" + std::to_string(10 + i)));
        agents.push_back(start_agent(*line.back(), {"data"}));
    }
    std::vector<Running> stations;
    for (int i = 0; i < STATIONS; ++i)
        stations.push_back(start_station(*line[i], {{agents[i].host_fd, agent_uevent()}},
                                         {"provision"}, "line-" + std::to_string(i)));
    std::set<std::string> stored;
    int done = 0, no_key = 0;
    for (int i = 0; i < STATIONS; ++i) {
        Finished result = finish_program(stations[i], 0, 60000);
        printed.push_back(result.out);
        printed.push_back(result.err);
        printed.push_back(stop_agent(agents[i]).out);
        EXPECT_TRUE(result.status == 0 || result.status == 3) << result.status << result.err;
        done += result.status == 0;
        no_key += result.status == 3;
        if (result.status == 0)
            stored.insert(hex_of(flash_image(*line[i], 0).substr(2, 6)));
    }
    EXPECT_EQ(done, 8);
    EXPECT_EQ(no_key, STATIONS - 8);
    std::set<std::string> all;
    for (const std::string &key : pool) {
        std::string lower = hex_of(bytes_of(key));
        all.insert(lower);
    }
    EXPECT_EQ(stored, all);
    EXPECT_EQ(status_text(), status_of(0, 0, 8, 0));
}

// --- round trips to PostgreSQL, counted by a proxy in front of the server ---

class RoundTrips : public Station {
  protected:
    void SetUp() override {
        Station::SetUp();
        if (!on_postgres())
            GTEST_SKIP() << "round trips to a database server";
        std::string server = std::getenv("STATION_TEST_PG");
        proxy =
            start_program(Launch{bin_dir() + "/delay_proxy",
                                 {device.dir + "/.s.PGSQL.5432", server + "/.s.PGSQL.5432", "0"},
                                 {}});
        ASSERT_TRUE(wait_for_output(proxy, "listening\n", 10000)) << proxy.err;
        db.replace(db.find("host=" + server), 5 + server.size(), "host=" + device.dir);
    }
    void TearDown() override {
        if (proxy.pid > 0)
            finish_program(proxy, SIGTERM, 10000);
        Station::TearDown();
    }

    // The round trips of the next connection to end.
    int next_round_trips() {
        std::string line = "round trips: ";
        std::size_t at = seen;
        long long deadline = now_ms() + 10000;
        while ((at = proxy.out.find(line, seen)) == std::string::npos ||
               proxy.out.find('\n', at) == std::string::npos) {
            if (now_ms() > deadline)
                return -1;
            read_output(proxy, 20);
        }
        seen = proxy.out.find('\n', at) + 1;
        return std::stoi(proxy.out.substr(at + line.size()));
    }

    Running proxy;
    std::size_t seen = 0;
};

TEST_F(RoundTrips, ProvisionMakesFiveConnectionIncludedAndOneMoreForANewBinding) {
    // The connection, the pool's check, the station's enrolment, the key taken (with the end of
    // the station's chain of journal rows), the outcome recorded; and a new binding's signed row.
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision(chip).status, 0);
    EXPECT_EQ(next_round_trips(), 6) << "a fresh chip";
    ASSERT_EQ(provision(chip).status, 0);
    EXPECT_EQ(next_round_trips(), 5) << "the same chip again";
    SimDevice &refusing = make_chip(CHIP_B);
    refusing.config.push_back("fault write 0");
    ASSERT_EQ(provision(refusing).status, 1);
    EXPECT_EQ(next_round_trips(), 6) << "a store the agent refused";
}

TEST_F(RoundTrips, ImportStreamsItsKeysWithoutARoundTripEach) {
    int trips[2] = {};
    int counts[2] = {3, 3000};
    for (int i = 0; i < 2; ++i) {
        std::string keys;
        for (int k = 0; k < counts[i]; ++k) {
            unsigned char key[16];
            randombytes_buf(key, sizeof key);
            keys += hex_of(std::string(reinterpret_cast<char *>(key), sizeof key)) + "\n";
        }
        std::string path = device.dir + "/batch.txt";
        write_file(path, keys);
        Finished result = station({"import", path});
        // The fixture's keys are batch 1.
        std::string batch = std::to_string(i + 2);
        EXPECT_EQ(result.out, "imported " + std::to_string(counts[i]) + " keys as batch " + batch +
                                  "\n" + batch + "\n")
            << result.err;
        trips[i] = next_round_trips();
    }
    EXPECT_GT(trips[0], 0);
    EXPECT_EQ(trips[1], trips[0]);
}

// --- the seam's checks ---

TEST_F(Station, AnExportThatCannotBeWrittenFails) {
    // Standard output on a full disk: the shell only opens it, the program (under the device
    // build's emulator too) writes it.
    Launch launch{bin_dir() + "/hid_station", station_args({"export"}, "line-1"), {}};
    launch.wrapper = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    Finished result = run_program(launch);
    printed.push_back(result.out);
    printed.push_back(result.err);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_station: writing the record: No space left on device\n");
}

TEST_F(Station, AStoredMarkThatChangesNoRowIsAFailure) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    Running run = start_station(device, {{ends[0], agent_uevent()}}, {"provision"});
    ASSERT_EQ(next_report(ends[1]).substr(0, 1), "\xb0");
    std::string reply = "\x07\xb0\x10\x00"s + CHIP_A;
    reply.resize(513, '\0');
    ASSERT_TRUE(send_report(ends[1], reply));
    ASSERT_EQ(next_report(ends[1]).substr(0, 1), "\xb1");
    // Meanwhile someone moved the binding away.
    ASSERT_EQ(sql("UPDATE keys SET chip_id = 'elsewhere' WHERE number = 1"), "");
    reply = "\x07\xb1\x01\x00\x01"s;
    reply.resize(513, '\0');
    ASSERT_TRUE(send_report(ends[1], reply));
    Finished result = finish_program(run, 0, 30000);
    printed.push_back(result.out);
    printed.push_back(result.err);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(result.status, 2);
    // The device has the key: that comes first, then why the record doesn't say so.
    EXPECT_EQ(result.err, "hid_station: key 1 is on chip "s + CHIP_A +
                              " but not marked stored: marking the key stored: no key 1 bound to "
                              "chip " +
                              CHIP_A + " on record\n");
    EXPECT_EQ(status_text(), status_of(2, 1, 0, 0));
}

TEST_F(Station, AKeyThatDoesNotOpenIsNeverSent) {
    // Key 1's envelope swapped for one sealed to some other pool, and granted so to this station:
    // refused before anything is bound.
    std::string other_envelope =
        on_postgres() ? "decode(repeat('5a', 80), 'hex')" : "randomblob(80)";
    ASSERT_EQ(sql("INSERT INTO envelopes (sealed, made_at) VALUES (" + other_envelope +
                  ", 't');"
                  "INSERT INTO grants (envelope, station, sealed)"
                  " SELECT max(id), 'line-1', " +
                  other_envelope +
                  " FROM envelopes;"
                  "UPDATE keys SET envelope = (SELECT max(id) FROM envelopes) WHERE number = 1"),
              "");
    std::string console;
    Finished result = provision(make_chip(CHIP_A), &console);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "hid_station: batch 2's grant to station line-1 is not a grant of that "
              "batch boxed by the pool's key this station pinned (forged, or made "
              "before: the pool's holder upgrades the pool with init): nothing bound\n");
    EXPECT_EQ(console.find("b1 "), std::string::npos) << "a key request reached the agent";
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
}

// A statement no station writes, and the rule that refuses it: SQLite's words for the rule,
// and PostgreSQL's constraint. Each statement breaks that rule alone, so that it is the one seen.
struct Refused {
    const char *what;
    std::string statement;
    const char *sqlite;
    const char *postgres;
};

TEST_F(Station, TheTablesRefuseWhatNoStationWrites) {
    auto bytes = [](int n) {
        return on_postgres() ? "decode(repeat('00', " + std::to_string(n) + "), 'hex')"
                             : "zeroblob(" + std::to_string(n) + ")";
    };
    const Refused refused[] = {
        {"a sealed key too short", "UPDATE keys SET sealed = " + bytes(40) + " WHERE number = 1",
         "CHECK constraint failed: length(sealed) BETWEEN 41 AND 550",
         "violates check constraint \"keys_sealed_check\""},
        {"a sealed key too long", "UPDATE keys SET sealed = " + bytes(551) + " WHERE number = 1",
         "CHECK constraint failed: length(sealed) BETWEEN 41 AND 550",
         "violates check constraint \"keys_sealed_check\""},
        {"a tag of another size", "UPDATE keys SET tag = " + bytes(15) + " WHERE number = 1",
         "CHECK constraint failed: length(tag) = 16",
         "violates check constraint \"keys_tag_check\""},
        {"a key's tag twice",
         "UPDATE keys SET tag = (SELECT tag FROM keys WHERE number = 2) WHERE number = 1",
         "UNIQUE constraint failed: keys.tag", "violates unique constraint \"keys_tag_key\""},
        {"no such state",
         "UPDATE keys SET state = 'lost', chip_id = 'x', assigned_at = 't' WHERE number = 1",
         "CHECK constraint failed: state IN (", "violates check constraint \"keys_state_check\""},
        {"a free key with a chip", "UPDATE keys SET chip_id = 'x' WHERE number = 1",
         ") = (chip_id IS NULL)", "violates check constraint \"keys_check\""},
        {"stored but never when",
         "UPDATE keys SET state = 'stored', chip_id = 'x', assigned_at = 't' WHERE number = 1",
         "CHECK constraint failed: (state = 'stored') = (stored_at IS NOT NULL)",
         "violates check constraint \"keys_check2\""},
        {"a chip with two keys",
         "UPDATE keys SET state = 'assigned', chip_id = 'x', assigned_at = 't' WHERE number < 3",
         "UNIQUE constraint failed: keys.chip_id",
         "violates unique constraint \"keys_chip_id_key\""},
        {"no such event", "INSERT INTO journal (at, station, event) VALUES ('t', 's', 'lost')",
         "CHECK constraint failed: event IN (",
         "violates check constraint \"journal_event_check\""},
        {"a second pool",
         "INSERT INTO pool (id, version, public_key) VALUES (2, 2, '" + std::string(64, '0') + "')",
         "CHECK constraint failed: id = 1", "violates check constraint \"pool_id_check\""},
    };
    for (const Refused &row : refused) {
        std::string error = sql(row.statement);
        EXPECT_NE(error.find(on_postgres() ? row.postgres : row.sqlite), std::string::npos)
            << row.what << ": " << error;
    }
    EXPECT_EQ(sql("UPDATE keys SET sealed = " + bytes(41) + " WHERE number = 1"), "")
        << "the shortest sealed key";
}

TEST_F(Station, ADatabaseServerThatNeverAnswersIsGivenUp) {
    if (on_postgres())
        GTEST_SKIP() << "one server that never answers is enough";
    // Connections are taken by the system, never answered.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    std::string url = "postgresql://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                      "/pool?user=station&sslmode=disable";
    Running run = start_on_station("hid_station", device, {},
                                   {"--db", url, "--secret-key", secret_key, "status"});
    Finished result = finish_program(run, 0, 60000);
    close(listener);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("hid_station: connecting to the database: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("timeout expired"), std::string::npos) << result.err;
}

} // namespace
