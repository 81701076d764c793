// hid_station run on a hub of simulated devices: the agents present at the start and those
// plugged in while it runs (udev's events, in a network namespace of the test's own), each
// provisioned once per plug, the events it prints, and how it stops.
#include "station_fixture.h"
#include "station_sys.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <libpq-fe.h>
#include <map>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sys/socket.h>

using namespace std::string_literals;

namespace {

// One line of run --json: each field's value as text, a string's characters or else the JSON
// literal ("null", "17", "2.413"). Empty when the line is no flat JSON object.
using Fields = std::map<std::string, std::string>;

// Reads a JSON string at text[*at] (its opening quote); false when it is not one.
bool json_string(const std::string &text, std::size_t *at, std::string *value) {
    if (text[*at] != '"')
        return false;
    value->clear();
    for (++*at; *at < text.size() && text[*at] != '"'; ++*at) {
        if (text[*at] != '\\') {
            value->push_back(text[*at]);
            continue;
        }
        char escaped = text[++*at];
        if (escaped == 'u') {
            value->push_back(static_cast<char>(std::stoi(text.substr(*at + 1, 4), nullptr, 16)));
            *at += 4;
        } else {
            value->push_back(escaped);
        }
    }
    return *at < text.size() && text[(*at)++] == '"';
}

Fields json_fields(const std::string &line) {
    Fields fields;
    std::size_t at = 1;
    if (line.empty() || line[0] != '{')
        return {};
    while (at < line.size()) {
        std::string name, value;
        if (!json_string(line, &at, &name) || line[at++] != ':')
            return {};
        if (line[at] == '"') {
            if (!json_string(line, &at, &value))
                return {};
        } else {
            std::size_t end = line.find_first_of(",}", at);
            value = line.substr(at, end - at);
            at = end;
        }
        fields[name] = value;
        if (at >= line.size() || line[at] == '}')
            return at + 1 == line.size() ? fields : Fields{};
        ++at; // ','
    }
    return {};
}

std::vector<Fields> events_of(const std::string &out) {
    std::vector<Fields> events;
    for (const std::string &line : lines_of(out)) {
        events.push_back(json_fields(line));
        EXPECT_FALSE(events.back().empty()) << "not a JSON object: " << line;
    }
    return events;
}

// The events of one slot, in order.
std::vector<Fields> of_slot(const std::vector<Fields> &events, const std::string &slot) {
    std::vector<Fields> found;
    for (const Fields &event : events)
        if (event.count("slot") != 0 && event.at("slot") == slot)
            found.push_back(event);
    return found;
}

std::string sql_text(const unsigned char *text) {
    return text != nullptr ? reinterpret_cast<const char *>(text) : "-";
}

class Run : public Station {
  protected:
    void SetUp() override {
        private_udev_events();
        Station::SetUp();
    }
    void TearDown() override {
        for (Agent &agent : agents)
            printed.push_back(stop_agent(agent).out);
        Station::TearDown();
    }

    // A device on the hub: an agent serving the chip, at a USB port; plugged in from the start,
    // or later with plug_hidraw.
    StationHidraw on_hub(SimDevice &chip, const std::string &slot, bool plugged_in = true) {
        agents.push_back(start_agent(chip, {"data"}));
        return {agents.back().host_fd, agent_uevent(), slot, plugged_in};
    }

    // Starts hid_station run (with args) on this hub; returns once it watches.
    Running start_run(const std::vector<StationHidraw> &hub,
                      const std::vector<std::string> &args = {"--json"}) {
        std::vector<std::string> words = {"run"};
        words.insert(words.end(), args.begin(), args.end());
        Running run = start_on_station("hid_station", device, hub, station_args(words, "line-1"));
        EXPECT_TRUE(wait_for_error(run, "hid_station: watching for devices", 20000)) << run.err;
        return run;
    }

    // Waits until count lines of standard output hold text.
    bool wait_for_lines(Running &run, const std::string &text, std::size_t count) {
        long long deadline = now_ms() + 30000;
        for (;;) {
            std::size_t seen = 0;
            for (std::size_t at = run.out.find(text); at != std::string::npos;
                 at = run.out.find(text, at + 1))
                ++seen;
            if (seen >= count)
                return true;
            if (now_ms() >= deadline)
                return false;
            read_output(run, 100);
        }
    }
    bool wait_for_events(Running &run, const std::string &event, std::size_t count) {
        return wait_for_lines(run, "{\"event\":\"" + event + "\"", count);
    }

    Finished stop(Running &run, int signal_number) {
        Finished end = finish_program(run, signal_number, 30000);
        printed.push_back(end.out);
        printed.push_back(end.err);
        return end;
    }

    // The journal's rows: "event slot chip message", "-" for none.
    std::vector<std::string> journal() {
        std::vector<std::string> rows;
        const char *query = "SELECT event, slot, chip_id, message FROM journal ORDER BY id";
        if (std::getenv("STATION_TEST_PG") == nullptr) {
            sqlite3 *lite = nullptr;
            sqlite3_stmt *statement = nullptr;
            sqlite3_open_v2(db.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_prepare_v2(lite, query, -1, &statement, nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::string row;
                for (int column = 0; column < 4; ++column)
                    row +=
                        (column == 0 ? "" : " ") + sql_text(sqlite3_column_text(statement, column));
                rows.push_back(row);
            }
            sqlite3_finalize(statement);
            sqlite3_close(lite);
            return rows;
        }
        PGconn *conn = PQconnectdb(db.c_str());
        PGresult *result = PQexec(conn, query);
        for (int row = 0; row < PQntuples(result); ++row) {
            std::string text;
            for (int column = 0; column < 4; ++column)
                text += (column == 0 ? "" : " ") +
                        (PQgetisnull(result, row, column) ? "-"s : PQgetvalue(result, row, column));
            rows.push_back(text);
        }
        PQclear(result);
        PQfinish(conn);
        return rows;
    }
    // The rows of one slot, without the slot.
    std::vector<std::string> journal_of(const std::string &slot) {
        std::vector<std::string> rows;
        for (const std::string &row : journal())
            if (row.find(" " + slot + " ") != std::string::npos)
                rows.push_back(row.substr(0, row.find(' ')) +
                               row.substr(row.find(' ') + slot.size() + 1));
        return rows;
    }

    // The database goes out of reach (the file moved away; PostgreSQL refusing connections to
    // it, the open ones ended), or comes back.
    void database_away(bool away) {
        if (std::getenv("STATION_TEST_PG") == nullptr) {
            std::string moved = db + ".away";
            ASSERT_EQ(away ? rename(db.c_str(), moved.c_str()) : rename(moved.c_str(), db.c_str()),
                      0);
            return;
        }
        std::string name = db.substr(db.find("///") + 3, db.find('?') - db.find("///") - 3);
        std::string server = "postgresql:///postgres" + db.substr(db.find('?'));
        PGconn *conn = PQconnectdb(server.c_str());
        for (std::string sql :
             {"ALTER DATABASE " + name + " ALLOW_CONNECTIONS " + (away ? "false" : "true"),
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
                  "'"}) {
            PGresult *result = PQexec(conn, sql.c_str());
            EXPECT_NE(PQresultStatus(result), PGRES_FATAL_ERROR) << PQerrorMessage(conn);
            PQclear(result);
        }
        PQfinish(conn);
    }

    // A device whose agent the test plays (its end: played[1]), at slot.
    StationHidraw played_device(int played[2], const std::string &slot = "1-1.1") {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, played), 0);
        return {played[0], agent_uevent(), slot};
    }
    // Plays the agent up to the store: answers the chip id with CHIP_A, and takes the key's
    // request, unanswered. True once it came.
    bool hold_store(const Running &run, int agent) {
        std::string id_reply = "\x07\xb0\x10\x00"s + CHIP_A;
        id_reply.resize(513, '\0');
        EXPECT_EQ(next_report(agent).substr(0, 1), "\xb0");
        EXPECT_TRUE(send_report(agent, id_reply));
        bool asked = next_report(agent).substr(0, 1) == "\xb1";
        EXPECT_TRUE(asked) << run.err;
        return asked;
    }
    // Waits for run to end by itself, and lets the played device go.
    Finished stop_played(Running &run, int played[2]) {
        Finished end = stop(run, 0);
        close(played[0]);
        close(played[1]);
        return end;
    }
    // Answers the held store: stored.
    bool answer_stored(int agent) {
        std::string stored_reply = "\x07\xb1\x01\x00\x01"s;
        stored_reply.resize(513, '\0');
        return send_report(agent, stored_reply);
    }

    std::list<Agent> agents;
};

// With a lease: the devices provisioned from the buffer, the record uploaded in the background,
// the unused keys given back at a clean stop.
TEST_F(Run, WithALeaseUploadsTheRecordAndGivesTheUnusedKeysBackAtItsStop) {
    SimDevice &a = make_chip(CHIP_A);
    SimDevice &b = make_chip(CHIP_B);
    std::vector<StationHidraw> hub = {on_hub(a, "1-1.1"), on_hub(b, "1-1.2", false)};
    std::string buffer = device.dir + "/lease.db";
    Running run = start_run(hub, {"--json", "--buffer", buffer, "--lease", "2"});
    ASSERT_TRUE(wait_for_events(run, "stored", 1)) << run.out << run.err;
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    ASSERT_TRUE(wait_for_events(run, "stored", 2)) << run.out << run.err;
    // Uploaded while the station runs, each device's rows after its outcome: the pool has both
    // keys stored before the stop (which would upload them anyway).
    std::string stored;
    for (long long until = now_ms() + 20000; now_ms() < until; usleep(20000)) {
        stored = sql_value("SELECT (SELECT count(*) FROM journal WHERE event = 'stored') || ' ' ||"
                           " (SELECT count(*) FROM keys WHERE state = 'stored')");
        if (stored == "2 2")
            break;
    }
    EXPECT_EQ(stored, "2 2") << "the record was not uploaded while the station ran";
    Finished end = stop(run, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("hid_station: gave "), std::string::npos) << end.err;
    EXPECT_EQ(key_on(a, KEYS[0]), record_of(KEYS[0]));
    EXPECT_EQ(key_on(b, KEYS[1]), record_of(KEYS[1]));
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(binding(record[1]), CHIP_B + ",2,stored"s);
    // Every row of the run is in the pool, its last the stop; no key stays leased.
    std::vector<std::string> rows = journal();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().rfind("stopped - - 2 stored", 0), 0u) << rows.back();
    EXPECT_EQ(station({"status"}).out.find("leased to"), std::string::npos);
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 0));
    EXPECT_EQ(station({"verify"}).status, 0);
}

TEST_F(Run, ProvisionsTheDevicesThereAndThosePluggedInAllAtOnceEachWithItsChipsKey) {
    SimDevice &a = make_chip(CHIP_A);
    SimDevice &b = make_chip(CHIP_B);
    SimDevice &c = make_chip("c41f0001");
    std::vector<StationHidraw> hub = {on_hub(a, "1-1.1"), on_hub(b, "1-1.2"),
                                      on_hub(c, "1-1.4", false)};
    Running run = start_run(hub);
    ASSERT_TRUE(plug_hidraw(device, hub, 2));
    ASSERT_TRUE(wait_for_events(run, "stored", 3)) << run.out << run.err;
    Finished end = stop(run, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;

    std::vector<Fields> events = events_of(end.out);
    ASSERT_EQ(events.size(), 7u) << end.out;
    std::set<std::string> numbers;
    for (auto [slot, chip, hidraw] :
         {std::tuple{"1-1.1", CHIP_A, "/dev/hidraw0"}, std::tuple{"1-1.2", CHIP_B, "/dev/hidraw1"},
          std::tuple{"1-1.4", "c41f0001", "/dev/hidraw2"}}) {
        SCOPED_TRACE(slot);
        std::vector<Fields> told = of_slot(events, slot);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0], (Fields{{"event", "plugged"},
                                   {"slot", slot},
                                   {"device", hidraw},
                                   {"chip", "null"},
                                   {"key_number", "null"},
                                   {"seconds", "null"},
                                   {"message", "null"}}));
        EXPECT_EQ(told[1].at("event"), "stored");
        EXPECT_EQ(told[1].at("device"), hidraw);
        EXPECT_EQ(told[1].at("chip"), chip);
        EXPECT_EQ(told[1].at("message"), "null");
        // From the plug: the id's reply, the agent's pause after it, then the store.
        EXPECT_GE(std::stod(told[1].at("seconds")), 1.1);
        numbers.insert(told[1].at("key_number"));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_EQ(events.back(),
              (Fields{{"event", "summary"}, {"stored", "3"}, {"refused", "0"}, {"failed", "0"}}));

    // Each flash holds the key on record for its chip, and the journal names the slot.
    std::map<std::string, int> number_of;
    for (const std::string &line : record_lines())
        number_of[line.substr(0, line.find(','))] = std::stoi(line.substr(line.find(',') + 1));
    for (auto [chip, id] :
         {std::pair{&a, CHIP_A}, std::pair{&b, CHIP_B}, std::pair{&c, "c41f0001"}})
        EXPECT_EQ(key_on(*chip, KEYS[number_of[id] - 1]), record_of(KEYS[number_of[id] - 1])) << id;
    EXPECT_EQ(journal_of("1-1.4"),
              (std::vector<std::string>{"plugged - -", "bound c41f0001 -", "stored c41f0001 -"}));
    EXPECT_EQ(status_text(), status_of(0, 0, 3, 0));
}

TEST_F(Run, ProvisionsOncePerPlugAndAgainWithTheSameKeyWhenPluggedInAgain) {
    SimDevice &chip = make_chip(CHIP_A);
    std::vector<StationHidraw> hub = {on_hub(chip, "1-1.4")};
    Running run = start_run(hub, {}); // plain lines
    ASSERT_TRUE(wait_for_lines(run, "stored key 1", 1)) << run.out << run.err;
    // udev tells of the device again (udevadm trigger): the same plug, not provisioned again;
    // then it is pulled out, its flash loses the key, and it is plugged in again.
    ASSERT_TRUE(plug_hidraw(device, hub, 0));
    ASSERT_TRUE(unplug_hidraw(device, 0));
    ASSERT_TRUE(wait_for_lines(run, "removed", 1)) << run.out;
    set_flash_image(chip, 0, std::string(4 * BLOCK, '\x5a'));
    ASSERT_TRUE(plug_hidraw(device, hub, 0));
    ASSERT_TRUE(wait_for_lines(run, "stored key 1", 2)) << run.out << run.err;
    Finished end = stop(run, SIGINT);
    EXPECT_EQ(end.status, 0) << end.err;

    std::string stored = "slot 1-1.4: chip "s + CHIP_A + ": stored key 1 (#)";
    EXPECT_EQ(lines_of(std::regex_replace(end.out, std::regex("\\([0-9]+\\.[0-9] s\\)"), "(#)")),
              (std::vector<std::string>{"slot 1-1.4: plugged (/dev/hidraw0)", stored,
                                        "slot 1-1.4: chip "s + CHIP_A + ": removed",
                                        "slot 1-1.4: plugged (/dev/hidraw0)", stored,
                                        "summary: 2 stored, 0 refused, 0 failed"}));
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    std::string chip_a = CHIP_A;
    EXPECT_EQ(journal_of("1-1.4"),
              (std::vector<std::string>{"plugged - -", "bound " + chip_a + " -",
                                        "stored " + chip_a + " -", "removed " + chip_a + " -",
                                        "plugged - -", "stored " + chip_a + " -"}));
}

TEST_F(Run, DeviceThatFailsHoldsUpNoOther) {
    SimDevice &good = make_chip(CHIP_A);
    SimDevice &refusing = make_chip(CHIP_B);
    refusing.config.push_back("fault write 0");
    int silent[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, silent), 0);
    std::vector<StationHidraw> hub = {
        {silent[0], agent_uevent(), "1-1.1"}, on_hub(good, "1-1.2"), on_hub(refusing, "1-1.3")};
    // Long past the others' pause and store, even under the emulator on a busy machine.
    Running run = start_run(hub, {"--json", "--timeout", "8"});
    ASSERT_TRUE(wait_for_events(run, "failed", 1)) << run.out << run.err;
    Finished end = stop(run, SIGTERM);
    close(silent[0]);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(next_report(silent[1], 0).substr(0, 1), "\xb0") << "the chip id was asked for";
    close(silent[1]);

    // The others were done while the silent one was still waited for.
    std::vector<Fields> events = events_of(end.out);
    ASSERT_EQ(events.size(), 7u) << end.out;
    EXPECT_EQ(events[5].at("event"), "failed") << end.out;
    std::vector<Fields> silent_told = of_slot(events, "1-1.1");
    ASSERT_EQ(silent_told.size(), 2u);
    EXPECT_EQ(silent_told[1].at("chip"), "null");
    EXPECT_EQ(silent_told[1].at("key_number"), "null");
    EXPECT_EQ(silent_told[1].at("message"), "the device does not answer (no reply within 8 s)");
    EXPECT_GE(std::stod(silent_told[1].at("seconds")), 8.0);
    EXPECT_EQ(of_slot(events, "1-1.2").at(1).at("event"), "stored");
    Fields refused = of_slot(events, "1-1.3").at(1);
    EXPECT_EQ(refused.at("event"), "refused");
    EXPECT_EQ(refused.at("chip"), CHIP_B);
    EXPECT_NE(refused.at("key_number"), "null");
    EXPECT_EQ(refused.at("message"), "the agent did not store the key");
    EXPECT_EQ(events.back(),
              (Fields{{"event", "summary"}, {"stored", "1"}, {"refused", "1"}, {"failed", "1"}}));
    std::string chip_b = CHIP_B;
    EXPECT_EQ(journal_of("1-1.3"),
              (std::vector<std::string>{"plugged - -", "bound " + chip_b + " -",
                                        "refused " + chip_b + " the agent did not store the key"}));
    EXPECT_EQ(journal_of("1-1.1"),
              (std::vector<std::string>{
                  "plugged - -", "failed - the device does not answer (no reply within 8 s)"}));
}

TEST_F(Run, StopTakesNoNewDeviceAndEndsWhenTheOneInProgressIsStored) {
    SimDevice &late = make_chip(CHIP_B);
    int played[2];
    std::vector<StationHidraw> hub = {played_device(played), on_hub(late, "1-1.2", false)};
    Running run = start_run(hub);
    ASSERT_TRUE(hold_store(run, played[1]));

    // Mid-store: stopped, and a device plugged in meanwhile is not taken.
    kill(run.pid, SIGTERM);
    ASSERT_TRUE(wait_for_error(run, "hid_station: stopping", 20000)) << run.err;
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    ASSERT_TRUE(wait_for_error(run, "slot 1-1.2 plugged in while stopping: not taken", 20000))
        << run.err;
    // It waits for the device in progress, however long its store takes.
    EXPECT_TRUE(still_running_after(run, 1500)) << "ended before the device in progress";
    ASSERT_TRUE(answer_stored(played[1]));
    Finished end = stop_played(run, played);
    EXPECT_EQ(end.status, 0) << end.err;

    std::vector<Fields> events = events_of(end.out);
    ASSERT_EQ(events.size(), 3u) << end.out;
    EXPECT_EQ(events[1].at("event"), "stored");
    EXPECT_EQ(events[1].at("chip"), CHIP_A);
    EXPECT_EQ(events.back(),
              (Fields{{"event", "summary"}, {"stored", "1"}, {"refused", "0"}, {"failed", "0"}}));
    EXPECT_EQ(binding(record_lines().at(0)), CHIP_A + ",1,stored"s);
    EXPECT_EQ(stop_agent(agents.back()).out, "start HID test \r\n") << "the late device was asked";
    agents.pop_back();
}

TEST_F(Run, EventsThatCantBeWrittenEndTheRunFailedOnceTheDeviceInProgressIsStored) {
    int played[2];
    std::vector<StationHidraw> hub = {played_device(played)};
    Running run = start_run(hub);
    // Nobody reads the events any more.
    close(run.out_fd);
    run.out_fd = -1;
    ASSERT_TRUE(hold_store(run, played[1]));
    ASSERT_TRUE(answer_stored(played[1]));
    Finished end = stop_played(run, played);
    EXPECT_EQ(end.status, 2) << end.err;
    EXPECT_NE(end.err.find("hid_station: can't write the events: Broken pipe\n"), std::string::npos)
        << end.err;
    EXPECT_EQ(journal_of("1-1.1"),
              (std::vector<std::string>{"plugged - -", "bound "s + CHIP_A + " -",
                                        "stored "s + CHIP_A + " -"}));
}

TEST_F(Run, SecondStopSignalEndsTheDeviceInProgressAtOnceAndOnTheRecord) {
    int played[2];
    std::vector<StationHidraw> hub = {played_device(played)};
    Running run = start_run(hub);
    ASSERT_TRUE(hold_store(run, played[1]));
    // The store would wait up to its 120 s for the reply; the second signal ends it now.
    kill(run.pid, SIGTERM);
    ASSERT_TRUE(wait_for_error(run, "hid_station: stopping", 20000)) << run.err;
    kill(run.pid, SIGTERM);
    Finished end = stop_played(run, played);
    EXPECT_EQ(end.status, 0) << end.err;
    std::vector<Fields> events = events_of(end.out);
    ASSERT_EQ(events.size(), 3u) << end.out;
    EXPECT_EQ(events[1].at("event"), "failed");
    EXPECT_EQ(events[1].at("message"), "stopped before the device answered");
    EXPECT_EQ(
        journal_of("1-1.1"),
        (std::vector<std::string>{"plugged - -", "bound "s + CHIP_A + " -",
                                  "failed "s + CHIP_A + " stopped before the device answered"}));
}

TEST_F(Run, TakeThatFailsLeavesThePlugOnTheRecord) {
    refuse_journal("bound");
    SimDevice &chip = make_chip(CHIP_A);
    std::vector<StationHidraw> hub = {on_hub(chip, "1-1.1")};
    Running run = start_run(hub);
    ASSERT_TRUE(wait_for_events(run, "failed", 1)) << run.out << run.err;
    Finished end = stop(run, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    std::vector<std::string> rows = journal_of("1-1.1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "plugged - -");
    EXPECT_EQ(rows[1].substr(0, 7 + std::strlen(CHIP_A)), "failed "s + CHIP_A);
    EXPECT_NE(rows[1].find("the journal is full"), std::string::npos) << rows[1];
}

// run journals its start and its stop (with what it did), and keeps its heartbeat on the record
// from its start. A heartbeat the database refuses is told once, tried again until it gets
// through, and holds up no device.
TEST_F(Run, JournalsItsStartAndStopAndKeepsItsHeartbeatThroughFailures) {
    ASSERT_EQ(sql(on_postgres()
                      ? "CREATE FUNCTION refuse_beat() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$ BEGIN RAISE EXCEPTION 'the stations are locked'; END $$;"
                        "CREATE TRIGGER refuse_beat BEFORE UPDATE OF last_seen ON stations"
                        " FOR EACH ROW EXECUTE FUNCTION refuse_beat();"
                      : "CREATE TRIGGER refuse_beat BEFORE UPDATE OF last_seen ON stations"
                        " BEGIN SELECT RAISE(ABORT, 'the stations are locked'); END;"),
              "");
    SimDevice &chip = make_chip(CHIP_A);
    std::vector<StationHidraw> hub = {on_hub(chip, "1-1.1")};
    Running run = start_run(hub);
    ASSERT_TRUE(wait_for_events(run, "stored", 1)) << run.out << run.err;
    EXPECT_EQ(sql_value("SELECT count(*) FROM stations WHERE last_seen IS NOT NULL"), "0");
    // Tried again (every 5 s), refused again: not told again.
    ASSERT_TRUE(still_running_after(run, 6000));
    ASSERT_EQ(
        sql(on_postgres() ? "DROP TRIGGER refuse_beat ON stations" : "DROP TRIGGER refuse_beat"),
        "");
    ASSERT_TRUE(wait_for_error(run, "hid_station: the station's heartbeat is written again", 20000))
        << run.err;
    std::string beat = sql_value("SELECT last_seen FROM stations WHERE name = 'line-1'");
    EXPECT_EQ(beat.size(), 20u) << beat;
    Finished end = stop(run, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string refused = "hid_station: can't write the station's heartbeat (tried again "
                                "every 5 s; the devices go on): ";
    std::size_t told = end.err.find(refused);
    ASSERT_NE(told, std::string::npos) << end.err;
    EXPECT_NE(end.err.find("the stations are locked", told), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find(refused, told + 1), std::string::npos) << "told twice: " << end.err;

    std::vector<std::string> runs;
    for (const std::string &row : journal())
        if (row.rfind("started ", 0) == 0 || row.rfind("stopped ", 0) == 0)
            runs.push_back(row);
    EXPECT_EQ(runs, (std::vector<std::string>{"started - - devices with USB id 1d6b:0104",
                                              "stopped - - 1 stored, 0 refused, 0 failed"}));
    // The start came before the device's first row, the stop after its last.
    std::vector<std::string> rows = journal();
    auto started = std::find_if(rows.begin(), rows.end(), [](const std::string &row) {
        return row.rfind("started ", 0) == 0;
    });
    auto plugged = std::find_if(rows.begin(), rows.end(), [](const std::string &row) {
        return row.rfind("plugged ", 0) == 0;
    });
    EXPECT_LT(started, plugged);
    EXPECT_EQ(rows.back().substr(0, 8), "stopped ");
}

TEST_F(Run, DatabaseOutOfReachFailsTheDeviceAndTheNextPlugIsStored) {
    SimDevice &chip = make_chip(CHIP_A);
    std::vector<StationHidraw> hub = {on_hub(chip, "1-1.1", false)};
    Running run = start_run(hub);
    database_away(true);
    ASSERT_TRUE(plug_hidraw(device, hub, 0));
    ASSERT_TRUE(wait_for_events(run, "failed", 1)) << run.out << run.err;
    database_away(false);
    ASSERT_TRUE(unplug_hidraw(device, 0));
    ASSERT_TRUE(plug_hidraw(device, hub, 0));
    ASSERT_TRUE(wait_for_events(run, "stored", 1)) << run.out << run.err;
    Finished end = stop(run, SIGINT);
    EXPECT_EQ(end.status, 0) << end.err;

    std::vector<Fields> events = events_of(end.out);
    ASSERT_EQ(events.size(), 6u) << end.out;
    std::vector<std::string> kinds;
    for (const Fields &event : events)
        kinds.push_back(event.at("event"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"plugged", "failed", "removed", "plugged", "stored",
                                               "summary"}));
    EXPECT_EQ(events[1].at("message"), "can't open the database");
    EXPECT_EQ(events[1].at("chip"), "null");
    EXPECT_EQ(events[4].at("key_number"), "1");
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    EXPECT_EQ(events.back().at("failed"), "1");
}

} // namespace

// On PostgreSQL run keeps its connection from one device to the next: after the first, a device
// costs the round trips of its own statements only (its plug on the journal, the key taken, the
// store marked), not a connection and the pool's check each.
TEST_F(Run, KeepsItsDatabaseConnectionFromOneDeviceToTheNext) {
    if (!on_postgres())
        GTEST_SKIP() << "round trips to a database server";
    std::string server = std::getenv("STATION_TEST_PG");
    Running proxy =
        start_program(Launch{bin_dir() + "/delay_proxy",
                             {device.dir + "/.s.PGSQL.5432", server + "/.s.PGSQL.5432", "0"},
                             {}});
    ASSERT_TRUE(wait_for_output(proxy, "listening\n", 10000)) << proxy.err;
    db.replace(db.find("host=" + server), 5 + server.size(), "host=" + device.dir);
    SimDevice &a = make_chip(CHIP_A);
    SimDevice &b = make_chip(CHIP_B);
    std::vector<StationHidraw> hub = {on_hub(a, "1-1.1"), on_hub(b, "1-1.2", false)};
    Running run = start_run(hub);
    ASSERT_TRUE(wait_for_lines(run, "\"event\":\"stored\"", 1)) << run.out << run.err;
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    ASSERT_TRUE(wait_for_lines(run, "\"event\":\"stored\"", 2)) << run.out << run.err;
    EXPECT_EQ(stop(run, SIGTERM).status, 0);
    long long deadline = now_ms() + 10000;
    while (proxy.out.find("round trips: ", proxy.out.find("round trips: ") + 1) ==
               std::string::npos &&
           now_ms() < deadline)
        read_output(proxy, 100);
    Finished relay = finish_program(proxy, SIGTERM, 10000);
    std::vector<int> trips;
    for (const std::string &line : lines_of(relay.out))
        if (line.rfind("round trips: ", 0) == 0)
            trips.push_back(std::stoi(line.substr(13)));
    // One connection for both devices: its opening and the pool's check, and four for each
    // device (its plug, its key taken, the binding's signed row, the outcome). Then the station's
    // own: the start's look at the pool and at the station's enrolment, the end of
    // the station's chain of journal rows once, the run's start, its first heartbeat, its stop
    // (and one more heartbeat for every 30 s the run took).
    ASSERT_EQ(trips.size(), 2u) << relay.out;
    std::size_t devices = trips[0] == 2 + 4 + 4 ? 0 : 1; // (the two may close in either order)
    EXPECT_EQ(trips[devices], 2 + 4 + 4) << relay.out;
    EXPECT_GE(trips[1 - devices], 3 + 1 + 1 + 1 + 1) << relay.out;
}

// On PostgreSQL: a run whose first device is stored, its connection kept for the next; the
// second device is on the hub (1), to be plugged in.
class KeptConnection : public Run {
  protected:
    void SetUp() override {
        Run::SetUp();
        if (!on_postgres())
            GTEST_SKIP() << "SQLite's file is opened anew for each device";
        second = &make_chip(CHIP_B);
        hub = {on_hub(make_chip(CHIP_A), "1-1.1"), on_hub(*second, "1-1.2", false)};
        run = start_run(hub);
        ASSERT_TRUE(wait_for_events(run, "stored", 1)) << run.out << run.err;
    }

    SimDevice *second = nullptr;
    std::vector<StationHidraw> hub;
    Running run;
};

// A kept connection that the server closed meanwhile (a restart, an operator) is opened anew, and
// the device it was to serve is stored, not failed.
TEST_F(KeptConnection, TheServerClosedIsOpenedAgainForTheNextDevice) {
    database_away(true);
    database_away(false);
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    ASSERT_TRUE(wait_for_events(run, "stored", 2)) << run.out << run.err;
    Finished end = stop(run, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(events_of(end.out).back().at("failed"), "0") << end.out;
    EXPECT_EQ(key_on(*second, KEYS[1]), record_of(KEYS[1]));
}

// A database server that stops answering (its process stopped) holds the device only until the
// station is told to stop at once: by a second stop signal, or by the first one's 20 s.
class SilentServer : public KeptConnection {
  protected:
    // Plugs the second device in while the run's connection hangs, then stops the run with
    // signals stop signals. Returns the end, and how long the stop took in *took_ms.
    Finished stop_with_a_device_waiting(int signals, long long *took_ms) {
        // The server's process for the connection run kept for its devices (not the station's
        // own, whose last statement was its heartbeat).
        std::string backend = sql_value("SELECT pid FROM pg_stat_activity WHERE datname ="
                                        " current_database() AND pid <> pg_backend_pid()"
                                        " AND backend_type = 'client backend'"
                                        " AND query NOT LIKE '%last_seen%'");
        EXPECT_NE(backend, "");
        if (backend.empty() || kill(std::stoi(backend), SIGSTOP) != 0)
            return {};
        Finished end;
        if (plug_hidraw(device, hub, 1) && wait_for_events(run, "plugged", 2) &&
            still_running_after(run, 4000)) {
            // The chip id comes within the agent's pause; then the take waits on the stopped
            // server.
            long long started = now_ms();
            kill(run.pid, SIGTERM);
            if (wait_for_error(run, "hid_station: stopping", 20000) && signals == 2)
                kill(run.pid, SIGTERM);
            end = finish_program(run, 0, 60000);
            *took_ms = now_ms() - started;
        }
        kill(std::stoi(backend), SIGCONT);
        return end;
    }
};

// Each device in progress fails, on the record, as stopped while waiting for the database.
void expect_stopped_waiting(const Finished &end) {
    EXPECT_EQ(end.status, 0) << end.err;
    std::vector<Fields> events = events_of(end.out);
    ASSERT_GE(events.size(), 2u) << end.out;
    EXPECT_EQ(events.back().at("failed"), "1") << end.out;
    EXPECT_NE(end.out.find("stopped while waiting for the database"), std::string::npos) << end.out;
}

TEST_F(SilentServer, SecondStopSignalEndsTheWait) {
    long long took_ms = 0;
    expect_stopped_waiting(stop_with_a_device_waiting(2, &took_ms));
}

TEST_F(SilentServer, FirstStopSignalAloneEndsTheWaitAfter20Seconds) {
    long long took_ms = 0;
    Finished end = stop_with_a_device_waiting(1, &took_ms);
    expect_stopped_waiting(end);
    EXPECT_GE(took_ms, 20000);
    EXPECT_NE(end.err.find("hid_station: stopping now (they had 20 s)"), std::string::npos)
        << end.err;
}

// On PostgreSQL with a primary and a synchronous streaming standby, the station given both
// hosts (target_session_attrs=read-write): the primary lost while a device is mid-store, the
// standby promoted a moment later. The station carries on with the new primary: the device in
// progress is marked stored there, the next ones are stored, each chip once with a key of its
// own, and the record says so.
class Standby : public Run {
  protected:
    Pool pool() const override { return Pool::NONE; }
    void SetUp() override {
        Run::SetUp();
        if (!on_postgres())
            GTEST_SKIP() << "PostgreSQL's replication";
        std::string own = device.dir.substr(device.dir.rfind('.') + 1);
        primary = "/tmp/hid_station_primary." + own;
        standby = "/tmp/hid_station_standby." + own;
        ASSERT_EQ(server({"start", primary}), 0);
        ASSERT_EQ(server({"standby", standby, primary}), 0);
        db = "postgresql:///postgres?host=" + primary + "," + standby +
             "&port=5432,5432&user=postgres&target_session_attrs=read-write";
        ASSERT_EQ(station({"init"}).status, 0);
        ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
    }
    void TearDown() override {
        Run::TearDown();
        for (const std::string &dir : {primary, standby})
            if (!dir.empty()) {
                // (Whichever still runs.)
                run_program(Launch{PG_SERVER, {"crash", dir}, {}}, 60000);
                std::filesystem::remove_all(dir);
            }
    }

    int server(const std::vector<std::string> &args) {
        Finished done = run_program(Launch{PG_SERVER, args, {}}, 60000);
        EXPECT_EQ(done.status, 0) << args[0] << ": " << done.err;
        return done.status;
    }

    std::string primary, standby;
};

TEST_F(Standby, ThePrimaryLostMidStoreAndTheStandbyPromotedEveryDeviceIsStoredOnce) {
    SimDevice &b = make_chip(CHIP_B);
    SimDevice &c = make_chip("c3c3c3c3c3c3c3c3");
    int played[2];
    std::vector<StationHidraw> hub = {played_device(played), on_hub(b, "1-1.2", false),
                                      on_hub(c, "1-1.3", false)};
    Running run = start_run(hub);
    // Chip A's key is bound (on the standby too, by the time the binding is acknowledged).
    ASSERT_TRUE(hold_store(run, played[1]));
    ASSERT_EQ(server({"crash", primary}), 0);
    ASSERT_TRUE(answer_stored(played[1]));
    // No server takes writes for a moment: the station waits for one.
    usleep(1000000);
    ASSERT_EQ(server({"promote", standby}), 0);
    ASSERT_TRUE(wait_for_events(run, "stored", 1)) << run.out << run.err;
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    ASSERT_TRUE(wait_for_events(run, "stored", 2)) << run.out << run.err;
    ASSERT_TRUE(plug_hidraw(device, hub, 2));
    ASSERT_TRUE(wait_for_events(run, "stored", 3)) << run.out << run.err;
    kill(run.pid, SIGTERM);
    Finished end = stop_played(run, played);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(events_of(end.out).back(),
              (Fields{{"event", "summary"}, {"stored", "3"}, {"refused", "0"}, {"failed", "0"}}))
        << end.out << end.err;

    // The record, read from the new primary: each chip once, with a key of its own.
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(binding(record[1]), CHIP_B + ",2,stored"s);
    EXPECT_EQ(binding(record[2]), "c3c3c3c3c3c3c3c3,3,stored");
    EXPECT_EQ(status_text(), status_of(0, 0, 3, 0));
    EXPECT_EQ(key_on(b, KEYS[1]), record_of(KEYS[1]));
    EXPECT_EQ(key_on(c, KEYS[2]), record_of(KEYS[2]));
    std::multiset<std::string> bound;
    for (const std::string &row : journal())
        if (row.rfind("bound ", 0) == 0)
            bound.insert(row);
    EXPECT_EQ(bound.size(), 3u);
    EXPECT_EQ(std::set<std::string>(bound.begin(), bound.end()).size(), 3u);
}
