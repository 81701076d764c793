// The real hid_station serve: its JSON over HTTP against the record, and its page in a real
// browser (headless Chromium) following the line while stations provision real agents on the
// simulated device; with the record in SQLite, or in the throwaway PostgreSQL server named by
// STATION_TEST_PG. The slot events of `run` are written here as it writes them.
#include "common/clock.h" // record_time
#include "device.h"
#include "http_client.h"
#include "key_forms.h"
#include "pool_template.h"
#include "station_db.h"
#include "station_sys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::string_literals;

namespace {

const char *const CHIP_A = "1d2c3b4a59687706";
const char *const CHIP_B = "a1b2c3d4e5f60718";
// The pool: keys that must never show in any response, in any encoding.
const std::vector<std::string> KEYS = {"c0ffee0001aa", "c0ffee0002bb", "c0ffee0003cc"};

std::time_t time_of(const std::string &record) {
    std::tm utc{};
    strptime(record.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return timegm(&utc);
}

// The page in a headless Chromium, driven by page_reader.py through a pipe of commands.
struct Browser {
    Running proc;
    int commands = -1;
    std::size_t answered = 0; // how much of its output has been read as answers
};

class Serve : public testing::Test {
  protected:
    void SetUp() override {
        device = make_device();
        // A copy of the pool of KEYS that init and import make, made once.
        std::string name = "serve_" + std::to_string(getpid()) + "_" +
                           device.dir.substr(device.dir.rfind('.') + 1);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : '_'; });
        db = copied_pool(KEYS, device.dir + "/station.db", name, device.dir + "/station.key");
        ASSERT_NE(db, "");
        start_serve();
    }

    void TearDown() override {
        if (browser.proc.pid > 0) {
            close(browser.commands);
            Finished closed = finish_program(browser.proc, 0, 30000);
            EXPECT_EQ(closed.status, 0) << closed.err;
        }
        if (server.pid > 0) {
            Finished stopped = finish_program(server, SIGTERM, 10000);
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            seen.push_back(stopped.out + stopped.err);
        }
        for (SimDevice &chip : chips)
            remove_device(chip);
        remove_device(device);
        // Whatever a test did, no key showed in any response or output.
        for (const std::string &text : seen)
            EXPECT_EQ(shown(text, pool), "") << text;
    }

    // Runs hid_station with args (and --db, --station) on a station with these devices.
    Finished station(std::vector<std::string> args, const std::vector<StationHidraw> &hidraws = {},
                     const std::string &name = "line-1") {
        args.insert(args.begin(),
                    {"--db", db, "--station", name, "--secret-key", device.dir + "/station.key"});
        Running run = start_on_station("hid_station", device, hidraws, args);
        Finished result = finish_program(run, 0, 30000);
        seen.push_back(result.out + result.err);
        return result;
    }

    // A device with its agent's key partition, whose chip has this id.
    SimDevice &make_chip(const std::string &uuid) {
        chips.push_back(make_chip_device(uuid));
        return chips.back();
    }

    Finished provision(SimDevice &chip, const std::string &name = "line-1") {
        Agent agent = start_agent(chip, {"data"});
        Finished result = station({"provision"}, {{agent.host_fd, agent_uevent()}}, name);
        seen.push_back(stop_agent(agent).out);
        return result;
    }

    void start_serve(const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {"--db", db, "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), more.begin(), more.end());
        server =
            start_program(Launch{.program = bin_dir() + "/hid_station", .args = args, .env = {}});
        ASSERT_TRUE(wait_for_output(server, "/\n", 20000)) << server.out << server.err;
        std::size_t colon = server.out.rfind(':');
        ASSERT_EQ(server.out.substr(0, 29), "dashboard on http://127.0.0.1") << server.out;
        port = std::stoi(server.out.substr(colon + 1));
    }

    Http request(const std::string &method, const std::string &path, const std::string &body = "") {
        Http response = http_request(port, method, path, body);
        seen.push_back(response.head + "\r\n\r\n" + response.body);
        return response;
    }

    json status() {
        Http response = request("GET", "/api/status");
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body, nullptr, false);
    }

    // Puts an event of a station's slot in the journal, as `run` does ("": no chip, no
    // message).
    void slot_event(const std::string &name, const std::string &slot, const std::string &event,
                    const std::string &chip = "", const std::string &message = "",
                    std::time_t at = std::time(nullptr)) {
        db_query(db,
                 "INSERT INTO journal (at, station, chip_id, event, slot, message)"
                 " VALUES ($1, $2, NULLIF($3, ''), $4, $5, NULLIF($6, ''))",
                 {record_time(at), name, chip, event, slot, message});
    }

    // The station says it runs, as `run`'s heartbeat does: its time on its record.
    void alive(const std::string &name, std::time_t at = std::time(nullptr)) {
        db_query(db, "UPDATE stations SET last_seen = $2 WHERE name = $1", {name, record_time(at)});
    }

    // Enrolls another station with a secret of its own.
    void enroll(const std::string &name) {
        Finished made = run_program(
            Launch{.program = bin_dir() + "/hid_station",
                   .args = {"--secret-key", device.dir + "/" + name + ".key", "station-key"},
                   .env = {}});
        ASSERT_EQ(made.status, 0) << made.err;
        std::vector<std::string> printed = lines_of(made.out);
        ASSERT_FALSE(printed.empty());
        ASSERT_EQ(station({"enroll", name, printed.back()}).status, 0);
    }

    // A station's entry in /api/status.
    static json station_of(const json &status, const std::string &name) {
        for (const json &line : status["stations"])
            if (line["name"] == name)
                return line;
        return json::object();
    }

    void open_browser(const std::vector<std::string> &env = {}) {
        std::string fifo = device.dir + "/browser_commands";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Launch launch{.program = "/usr/bin/python3",
                      .args = {PAGE_READER, "http://127.0.0.1:" + std::to_string(port) + "/",
                               device.dir + "/chromium"},
                      .env = env,
                      .stdin_path = fifo};
        browser.proc = start_program(launch);
        browser.commands = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(ask("")["ready"], true) << browser.proc.err;
    }

    // Sends a command to the browser (none: only reads) and returns its answer.
    json ask(const std::string &command) {
        if (!command.empty()) {
            std::string line = command + "\n";
            EXPECT_EQ(write(browser.commands, line.data(), line.size()),
                      static_cast<ssize_t>(line.size()));
        }
        long long deadline = now_ms() + 60000;
        std::size_t end;
        while ((end = browser.proc.out.find('\n', browser.answered)) == std::string::npos &&
               now_ms() < deadline)
            read_output(browser.proc, 200);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no answer from the browser: " << browser.proc.err;
            return json::object();
        }
        std::string answer = browser.proc.out.substr(browser.answered, end - browser.answered);
        browser.answered = end + 1;
        seen.push_back(answer);
        return json::parse(answer, nullptr, false);
    }

    // Looks at the page until it shows what the test waits for, for at most 20 s (the page asks
    // again every 3 s), and returns the last look. The page must never have been reloaded.
    json look_until(const std::function<bool(const json &)> &shows, const char *what) {
        json look;
        for (long long deadline = now_ms() + 20000; now_ms() < deadline; usleep(300000)) {
            look = ask("look");
            EXPECT_EQ(look["same_page"], true) << "the page was reloaded";
            if (shows(look))
                return look;
        }
        ADD_FAILURE() << "the page never showed " << what << ": " << look.dump(1);
        return look;
    }

    bool postgres() const { return db.rfind("postgresql://", 0) == 0; }

    SimDevice device; // the station's own folder
    std::string db;
    std::list<SimDevice> chips;
    Running server;
    int port = 0;
    Browser browser;
    std::vector<std::string> pool = KEYS;
    std::vector<std::string> seen; // every response and every output
};

// A figure as the page shows it, without the separators of the browser's language.
std::string digits(const json &shown) {
    std::string figure;
    for (char c : shown.get<std::string>())
        if (c >= '0' && c <= '9')
            figure += c;
    return figure;
}

// The slot's tile as the page shows it: "STATE CHIP", or "" when there is none.
std::string tile(const json &look, const std::string &station, const std::string &slot) {
    for (const json &shown : look["slots"])
        if (shown["station"] == station && shown["slot"] == slot)
            return shown["state"].get<std::string>() + " " + shown["chip"].get<std::string>();
    return "";
}

// Keys leased to a station are counted apart, and for their station.
TEST_F(Serve, LeasedKeysAreCountedForTheirStation) {
    SimDevice &chip = make_chip(CHIP_A);
    Agent agent = start_agent(chip, {"data"});
    Finished leased = station({"provision", "--buffer", device.dir + "/lease.db", "--lease", "2"},
                              {{agent.host_fd, agent_uevent()}});
    seen.push_back(stop_agent(agent).out);
    ASSERT_EQ(leased.status, 0) << leased.err;
    json s = status();
    ASSERT_FALSE(s.is_discarded());
    EXPECT_EQ(s["keys_free"], 1);
    EXPECT_EQ(s["keys_stored"], 1);
    EXPECT_EQ(s["keys_leased"], 1);
    EXPECT_EQ(s["keys_wasted"], 0);
    EXPECT_EQ(station_of(s, "line-1")["leased"], 1);
}

TEST_F(Serve, StatusIsWhatTheRecordHolds) {
    // Stored twice (the same key again): one device.
    SimDevice &twice = make_chip(CHIP_A);
    ASSERT_EQ(provision(twice).status, 0);
    ASSERT_EQ(provision(twice).status, 0);
    SimDevice &refusing = make_chip(CHIP_B);
    refusing.config.push_back("fault write 0");
    ASSERT_EQ(provision(refusing).status, 1);
    // A station running `run` on four slots.
    std::time_t before = std::time(nullptr) - 5;
    slot_event("line-2", "1-1.1", "plugged", "", "", before);
    slot_event("line-2", "1-1.2", "plugged", "", "", before);
    slot_event("line-2", "1-1.2", "removed", "0badc0de00000003", "", before);
    slot_event("line-2", "1-1.3", "plugged", "", "", before);
    slot_event("line-2", "1-1.3", "failed", "0badc0de00000001", "the device does not answer");
    slot_event("line-2", "1-1.4", "plugged", "", "", before);
    slot_event("line-2", "1-1.4", "bound", "0badc0de00000002", "", before);
    slot_event("line-2", "1-1.4", "stored", "0badc0de00000002");

    json s = status();
    ASSERT_FALSE(s.is_discarded());
    // The counts, as the station's own status counts them (before its lines of the batches).
    EXPECT_EQ(station({"status"})
                  .out.rfind("keys free: 1\nkeys assigned: 1\nkeys stored: 1\n"
                             "devices provisioned: 1\nfailures: 2\nbatch 1: ",
                             0),
              0u);
    EXPECT_EQ(s["keys_free"], 1);
    EXPECT_EQ(s["keys_bound"], 1);
    EXPECT_EQ(s["keys_stored"], 1);
    // Three keys taken in the last hour: the last one goes in a third of an hour.
    EXPECT_EQ(s["bound_last_hour"], 3);
    EXPECT_EQ(time_of(s["run_out_at"]) - time_of(s["now"]), 1200);

    ASSERT_EQ(s["hours"].size(), 24u);
    EXPECT_EQ(time_of(s["hours"][23]), time_of(s["now"]) / 3600 * 3600);
    EXPECT_EQ(time_of(s["hours"][0]), time_of(s["hours"][23]) - 23 * 3600);
    // Neither station runs `run`: never seen.
    ASSERT_EQ(s["stations"].size(), 2u);
    EXPECT_EQ(s["stations"][0]["name"], "line-1");
    EXPECT_EQ(s["stations"][1]["name"], "line-2");
    for (const json &line : s["stations"]) {
        EXPECT_EQ(line["online"], false);
        EXPECT_EQ(line["last_seen"], nullptr);
    }
    // The devices: line-1's one chip, stored twice (two store events), counted once, in the hour
    // its key was stored; line-2's journal line names a chip with no key stored: no device.
    ASSERT_EQ(db_query(db, "SELECT count(*) FROM journal WHERE event = 'stored' AND chip_id = $1",
                       {CHIP_A})
                  .at(0)
                  .at(0),
              "2");
    std::string at =
        *db_query(db, "SELECT stored_at FROM keys WHERE chip_id = $1", {CHIP_A}).at(0).at(0);
    for (int hour = 0; hour < 24; ++hour) {
        EXPECT_EQ(s["stations"][0]["stored_per_hour"][hour],
                  s["hours"][hour].get<std::string>().substr(0, 13) == at.substr(0, 13) ? 1 : 0)
            << hour;
        EXPECT_EQ(s["stations"][1]["stored_per_hour"][hour], 0) << hour;
    }

    // A removed board's slot is empty, without its chip; a failure says what happened.
    json slots = json::array();
    for (const json &slot : s["slots"])
        slots.push_back(
            {slot["slot"], slot["state"], slot["chip"], slot["station"], slot["message"]});
    EXPECT_EQ(slots, json::parse(R"([["1-1.1", "busy", null, "line-2", null],
                              ["1-1.2", "empty", null, "line-2", null],
                              ["1-1.3", "failed", "0badc0de00000001", "line-2", "the device does not answer"],
                              ["1-1.4", "stored", "0badc0de00000002", "line-2", null]])"));

    ASSERT_EQ(s["failures"].size(), 2u);
    const json &failed = s["failures"][0], &refused = s["failures"][1];
    EXPECT_EQ(failed["station"], "line-2");
    EXPECT_EQ(failed["slot"], "1-1.3");
    EXPECT_EQ(failed["chip"], "0badc0de00000001");
    EXPECT_EQ(failed["event"], "failed");
    EXPECT_EQ(failed["message"], "the device does not answer");
    EXPECT_EQ(refused["station"], "line-1");
    EXPECT_EQ(refused["slot"], nullptr);
    EXPECT_EQ(refused["chip"], CHIP_B);
    EXPECT_EQ(refused["event"], "refused");
    EXPECT_EQ(refused["message"], "the agent did not store the key");
    EXPECT_EQ(refused["at"],
              *db_query(db, "SELECT at FROM journal WHERE event = 'refused'").at(0).at(0));
}

// What /metrics says, as Prometheus' own parser reads it: its families' types and help, and its
// samples.
json metrics_read(const std::string &text, const std::string &dir) {
    write_file(dir + "/metrics.txt", text);
    Finished read = run_program(Launch{.program = "/usr/bin/python3",
                                       .args = {METRICS_READER},
                                       .env = {},
                                       .stdin_path = dir + "/metrics.txt"});
    EXPECT_EQ(read.status, 0) << read.err << text;
    return json::parse(read.out, nullptr, false);
}

// The line in Prometheus' text format: every batch's keys in every state, each station's and
// slot's devices by outcome, each station's lease and sign of life, and the last failure.
TEST_F(Serve, MetricsAreWhatTheRecordHolds) {
    // line-1 provisions one device and is refused another, without slots.
    SimDevice &stored = make_chip(CHIP_A);
    ASSERT_EQ(provision(stored).status, 0);
    SimDevice &refusing = make_chip(CHIP_B);
    refusing.config.push_back("fault write 0");
    ASSERT_EQ(provision(refusing).status, 1);
    // line-2 runs `run` on two slots, and holds a lease of one key.
    enroll("line-2");
    std::time_t heard = std::time(nullptr) - 20, failed_at = std::time(nullptr) - 10;
    db_query(db, "INSERT INTO journal (at, station, event) VALUES ($1, 'line-2', 'started')",
             {record_time(heard - 60)});
    slot_event("line-2", "1-1.1", "stored", "0badc0de00000001");
    slot_event("line-2", "1-1.1", "stored", "0badc0de00000002");
    slot_event("line-2", "1-1.2", "stored", "0badc0de00000003");
    alive("line-2", heard);
    db_query(db, "UPDATE keys SET state = 'leased', station = 'line-2' WHERE number ="
                 " (SELECT min(number) FROM keys WHERE state = 'free')");
    // A station whose name breaks the rule (written straight into the journal), last to fail:
    // shown as every output shows such a name, its backslashes escaped as the format wants.
    const std::string odd = "line \"3\" \\ é\n";
    const std::string odd_shown = "line\\x20\\x223\\x22\\x20\\x5c\\x20\\xc3\\xa9\\x0a";
    slot_event(odd, "1-1.2", "failed", "0badc0de00000004", "the device does not answer", failed_at);

    Http response = request("GET", "/metrics");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    json read = metrics_read(response.body, device.dir);
    ASSERT_FALSE(read.is_discarded());
    EXPECT_EQ(read["families"].size(), 8u) << read["families"];
    for (const auto &[name, family] : read["families"].items()) {
        EXPECT_EQ(name.rfind("hid_station_", 0), 0u) << name;
        EXPECT_NE(family["help"], "") << name;
        EXPECT_EQ(family["type"], name.find("devices_") != std::string::npos ? "counter" : "gauge")
            << name;
    }
    auto sample = [](const std::string &name, const json &labels, long long value) {
        return json::array({name, labels, value});
    };
    auto slot = [](const std::string &name, const std::string &slot_name) {
        return json{{"station", name}, {"slot", slot_name}};
    };
    json expected = json::array();
    // Of the 3 keys: 1 stored by line-1, 1 bound to the chip that refused it, 1 leased to
    // line-2; 0 in every other state.
    for (const char *state :
         {"free", "assigned", "stored", "retired", "set_aside", "leased", "wasted"})
        expected.push_back(
            sample("hid_station_keys", {{"batch", "1"}, {"state", state}},
                   state == "assigned"s || state == "stored"s || state == "leased"s));
    for (const auto &[name, slot_name, stored_n, refused_n, failed_n] :
         std::vector<std::tuple<std::string, std::string, int, int, int>>{
             {"line-1", "", 1, 1, 0},
             {"line-2", "1-1.1", 2, 0, 0},
             {"line-2", "1-1.2", 1, 0, 0},
             {odd_shown, "1-1.2", 0, 0, 1}}) {
        expected.push_back(
            sample("hid_station_devices_stored_total", slot(name, slot_name), stored_n));
        expected.push_back(
            sample("hid_station_devices_refused_total", slot(name, slot_name), refused_n));
        expected.push_back(
            sample("hid_station_devices_failed_total", slot(name, slot_name), failed_n));
    }
    // The stations on record: line-1 never ran; line-2 runs; the odd one is only in the journal.
    for (const auto &[name, leased, online] : std::vector<std::tuple<std::string, int, int>>{
             {"line-1", 0, 0}, {"line-2", 1, 1}, {odd_shown, 0, 0}}) {
        expected.push_back(sample("hid_station_station_leased_keys", {{"station", name}}, leased));
        expected.push_back(sample("hid_station_station_online", {{"station", name}}, online));
    }
    expected.push_back(
        sample("hid_station_station_last_seen_timestamp_seconds", {{"station", "line-2"}}, heard));
    expected.push_back(
        sample("hid_station_last_failure_timestamp_seconds", json::object(), failed_at));
    std::vector<json> want(expected.begin(), expected.end());
    std::sort(want.begin(), want.end(),
              [](const json &a, const json &b) { return a.dump() < b.dump(); });
    std::vector<json> got(read["samples"].begin(), read["samples"].end());
    std::sort(got.begin(), got.end(),
              [](const json &a, const json &b) { return a.dump() < b.dump(); });
    EXPECT_EQ(json(got), json(want));
}

// status and stations in JSON: what their lines say, and the leases, and who runs.
TEST_F(Serve, StatusAndStationsInJsonSayWhatTheirLinesSay) {
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision(chip).status, 0);
    enroll("line-2");
    enroll("line-3");
    ASSERT_EQ(station({"revoke", "line-3"}).status, 0);
    std::time_t heard = std::time(nullptr) - 5;
    db_query(db, "INSERT INTO journal (at, station, event) VALUES ($1, 'line-2', 'started')",
             {record_time(heard - 60)});
    alive("line-2", heard);
    db_query(db, "UPDATE keys SET state = 'leased', station = 'line-2' WHERE number ="
                 " (SELECT min(number) FROM keys WHERE state = 'free')");

    Finished text = station({"status"}), in_json = station({"status", "--json"});
    ASSERT_EQ(in_json.status, 0) << in_json.err;
    json s = json::parse(in_json.out, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << in_json.out;
    EXPECT_EQ(
        text.out.rfind(
            "keys free: " + std::to_string(s["keys_free"].get<int>()) +
                "\nkeys assigned: " + std::to_string(s["keys_assigned"].get<int>()) +
                "\nkeys stored: " + std::to_string(s["keys_stored"].get<int>()) +
                "\ndevices provisioned: " + std::to_string(s["devices_provisioned"].get<int>()) +
                "\nfailures: " + std::to_string(s["failures"].get<int>()) + "\n",
            0),
        0u)
        << text.out << in_json.out;
    EXPECT_EQ(s["keys_free"], 1);
    EXPECT_EQ(s["keys_stored"], 1);
    // (line-3's revocation sealed batch 1's free keys again, as batch 2)
    ASSERT_EQ(s["batches"].size(), 2u);
    EXPECT_EQ(s["batches"][0]["batch"], 1);
    EXPECT_EQ(s["batches"][0]["free"], 0);
    EXPECT_EQ(s["batches"][0]["stored"], 1);
    EXPECT_EQ(s["batches"][0]["retired_at"], nullptr);
    EXPECT_EQ(s["batches"][1]["batch"], 2);
    EXPECT_EQ(s["batches"][1]["free"], 1);
    EXPECT_EQ(s["batches"][1]["stored"], 0);
    EXPECT_NE(text.out.find("batch 1: 0 free, 0 bound, 1 stored; imported at " +
                            s["batches"][0]["imported_at"].get<std::string>()),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("batch 2: 1 free, 0 bound, 0 stored; imported at " +
                            s["batches"][1]["imported_at"].get<std::string>() +
                            " from batch 1's free keys, sealed again when line-3 was revoked"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(s["leases"], json::parse(R"([{"station": "line-2", "keys": 1}])"));
    EXPECT_EQ(s["conflicts"], json::array());

    Finished stations = station({"stations", "--json"});
    ASSERT_EQ(stations.status, 0) << stations.err;
    json all = json::parse(stations.out, nullptr, false);
    ASSERT_EQ(all.size(), 3u) << stations.out;
    json seen_as = json::array();
    for (const json &each : all)
        seen_as.push_back({each["name"], each["online"], each["last_seen"],
                           each["revoked_at"].is_null(),
                           each["public_key"].get<std::string>().size()});
    EXPECT_EQ(seen_as, json::parse(R"([["line-1", false, null, true, 64],
                                       ["line-2", true, ")" +
                                   record_time(heard) + R"(", true, 64],
                                       ["line-3", false, null, false, 64]])"));
    // The lines say the same stations, each with its public key.
    for (const json &each : all)
        EXPECT_NE(station({"stations"})
                      .out.find(each["name"].get<std::string>() + " " +
                                each["public_key"].get<std::string>() + " " +
                                each["enrolled_at"].get<std::string>()),
                  std::string::npos);
}

struct RequestCase {
    const char *method;
    const char *path;
    int status;
    const char *type; // the start of its Content-Type
};

class Requests : public Serve, public testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, OnlyGetAndHeadOfThePageAndTheStatus) {
    const RequestCase &c = GetParam();
    SCOPED_TRACE(c.method + " "s + c.path);
    std::string before = postgres() ? "" : read_file(db);
    Http response = request(c.method, c.path, c.method == "POST"s ? "keys_free=0" : "");
    EXPECT_EQ(response.status, c.status) << response.head;
    EXPECT_EQ(header(response, "Content-Type").substr(0, std::strlen(c.type)), c.type);
    EXPECT_EQ(header(response, "Allow"), c.status == 405 ? "GET, HEAD" : "");
    if (c.method != "HEAD"s)
        EXPECT_EQ(response.body.size(), std::stoul(header(response, "Content-Length")));
    else {
        // The same headers as the answer to GET, without its body.
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(header(response, "Content-Length"),
                  header(request("GET", c.path), "Content-Length"));
    }
    if (c.status == 200 && c.path == "/api/status"s && c.method == "GET"s) {
        EXPECT_EQ(json::parse(response.body)["keys_free"], 3);
    }
    // The dashboard only reads: the file is as it was, and no journal of a write was left.
    if (!postgres()) {
        EXPECT_EQ(read_file(db), before);
        EXPECT_NE(access((db + "-journal").c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    testing::Values(RequestCase{"GET", "/", 200, "text/html"},
                    RequestCase{"HEAD", "/", 200, "text/html"},
                    RequestCase{"GET", "/api/status", 200, "application/json"},
                    RequestCase{"GET", "/api/status?now=1", 200, "application/json"},
                    RequestCase{"GET", "/metrics", 200, "text/plain; version=0.0.4"},
                    RequestCase{"HEAD", "/metrics", 200, "text/plain; version=0.0.4"},
                    RequestCase{"POST", "/metrics", 405, "text/plain"},
                    RequestCase{"HEAD", "/api/status", 200, "application/json"},
                    RequestCase{"POST", "/api/status", 405, "text/plain"},
                    RequestCase{"PUT", "/", 405, "text/plain"},
                    RequestCase{"DELETE", "/api/status", 405, "text/plain"},
                    RequestCase{"OPTIONS", "/", 405, "text/plain"},
                    RequestCase{"GET", "/api/status/", 404, "text/plain"},
                    RequestCase{"GET", "/index.html", 404, "text/plain"},
                    RequestCase{"GET", "/api", 404, "text/plain"},
                    RequestCase{"GET", "/../station.db", 404, "text/plain"}));

TEST_F(Serve, PageFollowsTheLineWithoutReloading) {
    // The browser's clock in a zone of its own: the page's times are in it, and say so.
    open_browser({"TZ=Asia/Kolkata"});
    look_until(
        [](const json &look) {
            return look["live"] == true && look["keys_free"] == "3" && look["keys_bound"] == "0" &&
                   look["keys_stored"] == "0" && look["slots"].empty() && look["failures"].empty();
        },
        "the imported pool");

    // line-1 runs `run`: its heartbeat is fresh.
    alive("line-1");
    slot_event("line-1", "1-1.4", "plugged");
    look_until([](const json &look) { return tile(look, "line-1", "1-1.4") == "busy –"; },
               "the slot busy");

    // Another process provisions a device; the slot's own events follow, as run records them
    // (the provision's signed rows left as they were signed).
    ASSERT_EQ(provision(make_chip(CHIP_A)).status, 0);
    slot_event("line-1", "1-1.4", "stored", CHIP_A);
    alive("line-1");
    json look = look_until(
        [](const json &shown) {
            return shown["keys_free"] == "2" && shown["keys_stored"] == "1" &&
                   tile(shown, "line-1", "1-1.4") == "stored "s + CHIP_A;
        },
        "the stored device");
    // The chart: one bar, line-1's one device in the current hour.
    ASSERT_EQ(look["bars"].size(), 1u) << look["bars"];
    EXPECT_GT(look["bars"][0]["height"], 0);
    std::string title = look["bars"][0]["title"];
    EXPECT_EQ(title.substr(0, 8), "line-1, ") << title;
    EXPECT_EQ(title.substr(title.size() - 3), ": 1") << title;
    EXPECT_EQ(look["legend"], json::array({"line-1"}));
    // The chart's hours are in the browser's zone, which its title names.
    EXPECT_NE(look["chart_title"].get<std::string>().find("(GMT+5:30;"), std::string::npos)
        << look["chart_title"];

    SimDevice &refusing = make_chip(CHIP_B);
    refusing.config.push_back("fault write 0");
    ASSERT_EQ(provision(refusing).status, 1);
    look = look_until(
        [](const json &shown) {
            return shown["keys_bound"] == "1" && shown["failures"].size() == 1 &&
                   shown["failures"][0]["cell-chip"] == CHIP_B;
        },
        "the refused store");
    EXPECT_EQ(look["failures"][0]["cell-station"], "line-1");
    // What happened, in the station's own words; when, in the browser's zone, which it names.
    EXPECT_EQ(look["failures"][0]["cell-what"], "the agent did not store the key");
    // (In 24 or 12 hours, as the browser's language has it.)
    std::time_t at =
        time_of(*db_query(db, "SELECT at FROM journal WHERE event = 'refused'").at(0).at(0));
    std::time_t india = at + 5 * 3600 + 1800;
    char day[16], half_day[16];
    std::strftime(day, sizeof day, "%H:%M:%S", std::gmtime(&india));
    std::strftime(half_day, sizeof half_day, "%I:%M:%S %p", std::gmtime(&india));
    std::string shown = look["failures"][0]["cell-at"];
    EXPECT_TRUE(shown == day + " GMT+5:30"s || shown == half_day + " GMT+5:30"s)
        << shown << " at " << at;
    std::string live = look["live_text"];
    EXPECT_TRUE(std::regex_search(live, std::regex("^updated [0-9:]{8}( [AP]M)? GMT\\+5:30$")))
        << live;
}

// A station at work, `run` itself: its heartbeat on the record from its start, a board plugged in
// busy at once (before its chip answers). Killed (a crash, a power cut), it leaves no stop on the
// journal: once its heartbeat is 90 s old (aged here, instead of waited for), the page shows it
// offline and its slots unknown, not their last verdicts.
// The dashboard and a station that runs `run`, whose boards the test plugs in (udev's events, in
// a network namespace of the test's own: the dashboard in it too).
class ServeRun : public Serve {
  protected:
    void SetUp() override {
        private_udev_events();
        // A new network namespace's loopback is down.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &loopback), 0);
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &loopback), 0);
        close(fd);
        Serve::SetUp();
    }
};

TEST_F(ServeRun, StationThatVanishesShowsOfflineWithItsSlotsUnknown) {
    Agent agent = start_agent(make_chip(CHIP_A), {"data"});
    int silent[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, silent), 0);
    std::vector<StationHidraw> hub = {{agent.host_fd, agent_uevent(), "1-1.1"},
                                      {silent[0], agent_uevent(), "1-1.2", false}};
    Running run = start_on_station("hid_station", device, hub,
                                   {"--db", db, "--station", "line-1", "--secret-key",
                                    device.dir + "/station.key", "run", "--timeout", "100"});
    ASSERT_TRUE(wait_for_error(run, "hid_station: watching for devices", 20000)) << run.err;
    std::optional<std::string> beat =
        db_query(db, "SELECT last_seen FROM stations WHERE name = 'line-1'").at(0).at(0);
    ASSERT_TRUE(beat.has_value()) << "no heartbeat at the start";
    EXPECT_LE(std::abs(time_of(*beat) - std::time(nullptr)), 10) << *beat;
    EXPECT_EQ(db_query(db, "SELECT count(*) FROM journal WHERE event = 'started'").at(0).at(0),
              "1");
    json line = station_of(status(), "line-1");
    EXPECT_EQ(line["online"], true);
    EXPECT_EQ(line["last_seen"], *beat);

    open_browser();
    look_until(
        [](const json &look) {
            return tile(look, "line-1", "1-1.1") == "stored "s + CHIP_A &&
                   look["stations"].size() == 1 && look["stations"][0]["status"] == "running";
        },
        "the running station's stored board");
    // The silent board: busy from its plug, long before its 100 s timeout.
    ASSERT_TRUE(plug_hidraw(device, hub, 1));
    look_until([](const json &look) { return tile(look, "line-1", "1-1.2") == "busy –"; },
               "the silent board busy");

    Finished killed = finish_program(run, SIGKILL, 10000);
    seen.push_back(killed.out + killed.err);
    seen.push_back(stop_agent(agent).out);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(db_query(db, "SELECT count(*) FROM journal WHERE event = 'stopped'").at(0).at(0),
              "0");
    EXPECT_EQ(station_of(status(), "line-1")["online"], true) << "gone for less than 90 s";
    std::string aged = record_time(std::time(nullptr) - 91);
    alive("line-1", time_of(aged));
    usleep(1100000); // the dashboard reads the record at most once a second
    line = station_of(status(), "line-1");
    EXPECT_EQ(line["online"], false);
    EXPECT_EQ(line["last_seen"], aged);
    json look = look_until(
        [](const json &shown) {
            return shown["stations"].size() == 1 && shown["stations"][0]["online"] == false &&
                   tile(shown, "line-1", "1-1.1") == "unknown –" &&
                   tile(shown, "line-1", "1-1.2") == "unknown –";
        },
        "the station offline, its slots unknown");
    EXPECT_EQ(look["stations"][0]["status"].get<std::string>().rfind("offline, last seen ", 0), 0u)
        << look["stations"][0];
    close(silent[0]);
    close(silent[1]);
}

// A line at work: three stations, a day of devices, two stations' slots (one running, one gone
// offline), more failures than the page lists. The picture of the page is the README's.
TEST_F(Serve, LineAtAGlance) {
    std::string keys;
    for (int i = 0; i < 1997; ++i) {
        pool.push_back("5eed" + std::to_string(100000 + i));
        keys += pool.back() + "\n";
    }
    write_file(device.dir + "/more.txt", keys);
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);
    std::time_t now = std::time(nullptr), hour = now - now % 3600;
    // 1400 keys stored (those of the chart, the others the day before), 4 bound.
    db_query(db,
             "UPDATE keys SET state = CASE WHEN number <= 1400 THEN 'stored' ELSE 'assigned' END,"
             " chip_id = '5eedc41f' || number, station = 'line-1', assigned_at = $1,"
             " stored_at = CASE WHEN number <= 1400 THEN $1 END WHERE number <= 1404",
             {record_time(hour - 30 * 3600)});

    // Devices stored in each of the last 23 hours (the oldest hour of the chart is left out:
    // it may pass out of the chart while the test runs), each a key first stored then; each of
    // these chips stored a second time later, which counts no more.
    const std::vector<std::string> names = {"line-1", "line-2", "line-3"};
    std::map<std::pair<std::string, std::time_t>, int> stored;
    int number = 1;
    for (int s = 0; s < 3; ++s)
        for (int h = 0; h < 23; ++h) {
            int count = h % 8 == 7 ? 0 : 10 + (h * 7 + s * 13) % 15;
            stored[{names[s], hour - h * 3600}] = count;
            if (count == 0)
                continue;
            db_query(db,
                     "UPDATE keys SET station = $1, stored_at = $2, assigned_at = $2"
                     " WHERE number >= CAST($3 AS INTEGER) AND number < CAST($4 AS INTEGER)",
                     {names[s], record_time(hour - h * 3600 + 60), std::to_string(number),
                      std::to_string(number + count)});
            db_query(db,
                     "INSERT INTO journal (at, station, chip_id, key_number, event)"
                     " SELECT $1, $2, chip_id, number, 'stored' FROM keys"
                     " WHERE number >= CAST($3 AS INTEGER) AND number < CAST($4 AS INTEGER)",
                     {record_time(now - 60), names[s], std::to_string(number),
                      std::to_string(number + count)});
            number += count;
        }
    ASSERT_LE(number, 1401);
    // line-1 runs; line-2 ran until five minutes ago and has not been heard from since; line-3
    // only provisions (no `run`).
    enroll("line-2");
    slot_event("line-1", "", "started", "", "devices with USB id 1d6b:0104", now - 7200);
    slot_event("line-2", "", "started", "", "devices with USB id 1d6b:0104", now - 7200);
    db_query(db, "UPDATE journal SET slot = NULL WHERE event = 'started'");
    alive("line-1");
    alive("line-2", now - 300);
    // Fifty keys taken in the last hour: the pool's 596 free keys last about 12 hours.
    db_query(db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
             " INSERT INTO journal (at, station, chip_id, event) SELECT $1, 'line-1', 'b' || i,"
             " 'bound' FROM n",
             {record_time(now - 600)});
    const char *states[] = {"stored", "busy", "stored", "refused", "stored", "failed", "empty"};
    const char *events[] = {"stored", "plugged", "stored", "refused",
                            "stored", "failed",  "removed"};
    std::map<std::string, std::string> slots;
    std::vector<std::string> failed; // the chips, oldest first
    for (int i = 0; i < 60; ++i) {
        failed.push_back("f417ed" + std::to_string(1000 + i));
        slot_event(names[i % 2], "1-1." + std::to_string(i % 5 + 1), i % 3 ? "refused" : "failed",
                   failed.back(),
                   i % 3 ? "the agent did not store the key" : "the device does not answer",
                   now - 3600 + i * 30);
    }
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 8; ++i) {
            int kind = (i * 3 + s) % 7;
            std::string slot = "1-1." + std::to_string(i + 1),
                        chip = "a11ce" + std::to_string(s * 10 + i);
            std::time_t at = now - 40 + i;
            slot_event(names[s], slot, events[kind], chip,
                       kind == 3   ? "the agent did not store the key"
                       : kind == 5 ? "the device does not answer (no reply within 10 s)"
                                   : "",
                       at);
            // line-2 is offline: what its fixtures hold is not known.
            slots[names[s] + " " + slot] = s == 0 ? states[kind] : "unknown";
            if (events[kind] == "refused"s || events[kind] == "failed"s)
                failed.push_back(chip);
        }

    json s = status();
    ASSERT_EQ(s["stations"].size(), 3u);
    EXPECT_EQ(station_of(s, "line-1")["online"], true);
    EXPECT_EQ(station_of(s, "line-2")["online"], false);
    EXPECT_EQ(station_of(s, "line-2")["last_seen"], record_time(now - 300));
    EXPECT_EQ(station_of(s, "line-3")["online"], false);
    for (const json &line : s["stations"])
        for (int h = 0; h < 24; ++h) {
            auto expected = stored.find({line["name"], time_of(s["hours"][h])});
            EXPECT_EQ(line["stored_per_hour"][h], expected != stored.end() ? expected->second : 0)
                << line["name"] << " " << s["hours"][h];
        }
    EXPECT_EQ(s["keys_free"], 596);
    EXPECT_EQ(s["bound_last_hour"], 50);
    ASSERT_EQ(s["failures"].size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(s["failures"][i]["chip"], failed[failed.size() - 1 - i]) << i;

    // In a browser whose language writes 12-hour times.
    open_browser({"PAGE_LANG=en-US"});
    json look = look_until(
        [](const json &shown) {
            return digits(shown["keys_stored"]) == "1400" && shown["slots"].size() == 16;
        },
        "the line");
    // Every time in 24-hour form, as the README shows them.
    EXPECT_TRUE(std::regex_search(look["run_out"].get<std::string>(), std::regex("\\d\\d:\\d\\d")))
        << look["run_out"];
    EXPECT_FALSE(std::regex_search(look.dump(), std::regex("[0-9] ?[AP]M\\b"))) << look.dump();
    EXPECT_EQ(digits(look["keys_free"]), "596");
    EXPECT_EQ(digits(look["keys_bound"]), "4");
    EXPECT_EQ(look["legend"], json(names));
    ASSERT_EQ(look["stations"].size(), 2u) << look["stations"];
    EXPECT_EQ(look["stations"][0]["status"], "running");
    EXPECT_EQ(look["stations"][1]["online"], false);
    EXPECT_EQ(look["stations"][1]["status"].get<std::string>().rfind("offline, last seen ", 0), 0u)
        << look["stations"][1];
    std::set<std::string> fills;
    for (const json &bar : look["bars"]) {
        fills.insert(bar["fill"].get<std::string>());
        EXPECT_GT(bar["height"], 0) << bar;
    }
    EXPECT_EQ(fills.size(), 3u);
    std::size_t bars = 0;
    for (const auto &[when, count] : stored)
        bars += count > 0;
    EXPECT_EQ(look["bars"].size(), bars);
    for (const json &tile : look["slots"])
        EXPECT_EQ(tile["state"],
                  slots[tile["station"].get<std::string>() + " " + tile["slot"].get<std::string>()])
            << tile;
    ASSERT_EQ(look["failures"].size(), 50u);
    EXPECT_EQ(look["failures"][0]["cell-chip"], failed.back());
    EXPECT_EQ(look["failures"][49]["cell-chip"], failed[failed.size() - 50]);

    // At each width a line's PC shows it, no text is cut or overflows its box, and the chart's
    // labels are all inside it.
    for (int width : {1280, 1920, 1600}) {
        json fit = ask("fit " + std::to_string(width));
        EXPECT_EQ(fit["width"], width);
        EXPECT_EQ(fit["cut"], json::array()) << width << " px: " << fit["cut"].dump(1);
        // (each width's picture beside the README's, for whoever changes the page to look at)
        std::string shot = DASHBOARD_PICTURE;
        shot.replace(shot.rfind(".png"), 4, "-" + std::to_string(width) + ".png");
        EXPECT_EQ(ask("shot " + shot)["saved"], true);
    }
    std::string picture = DASHBOARD_PICTURE;
    ASSERT_EQ(ask("shot " + picture + ".new")["saved"], true);
    ASSERT_EQ(rename((picture + ".new").c_str(), picture.c_str()), 0);
}

// A web page elsewhere can't read the dashboard through a name of its own that it points at this
// machine (DNS rebinding): only the dashboard's address and the names it was given are answered.
TEST_F(Serve, AnswersItsAddressAndTheNamesItWasGivenOnly) {
    struct HostCase {
        const char *host;
        int status;
    };
    Finished first = finish_program(server, SIGTERM, 10000);
    EXPECT_EQ(first.status, 0) << first.err;
    start_serve({"--allow-host", "dash.line-1"});
    for (HostCase c : {HostCase{"127.0.0.1", 200}, HostCase{"127.0.0.1:8080", 200},
                       HostCase{"localhost:8080", 200}, HostCase{"DASH.line-1:8080", 200},
                       HostCase{"rebound.example.com:8080", 421}, HostCase{"dash.line-2", 421}}) {
        Http response = http_request(port, "GET", "/api/status", "", c.host);
        EXPECT_EQ(response.status, c.status) << c.host;
        EXPECT_EQ(response.body.find("keys_free") != std::string::npos, c.status == 200) << c.host;
    }
}

// One address holding many connections open (idle, or with half a request sent) takes only its
// share: another client is still answered.
TEST_F(Serve, ManyConnectionsFromOneAddressStarveNoOther) {
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            continue;
        if (i % 2 == 0)
            send(fd, "GET /api/status HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
        // The server says each connection it turns away: read, so that it never waits on us.
        read_output(server, 0);
    }
    // Answered in milliseconds; a server that let the address take every connection would keep
    // this one waiting until the others time out.
    Http response = http_request(port, "GET", "/api/status", "", "127.0.0.1", 5000);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("keys_free"), std::string::npos);
    for (int fd : held)
        close(fd);
}

TEST_F(Serve, DatabaseThatFailsIsA503UntilItAnswersAgain) {
    db_query(db, "DROP TABLE key_counts");
    Http response = request("GET", "/api/status");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "{\"error\":\"the database did not answer\"}\n");
    // init mends the database: the counts are counted afresh.
    ASSERT_EQ(station({"init"}).status, 0);
    EXPECT_EQ(status()["keys_free"], 3);
    if (!postgres())
        return;
    // The server closed the dashboard's connection (a restart, a network cut): the next look
    // connects again.
    db_query(db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    EXPECT_EQ(status()["keys_free"], 3);
}

// A database that stops answering (SQLite: another program holds it locked; PostgreSQL: its
// server's processes stopped) leaves the page served at once, makes the status and the metrics
// a 503 within seconds, and they answer again as soon as the database does.
TEST_F(Serve, SilentDatabaseKeepsThePageUpAndItsStatusIsA503UntilItAnswers) {
    std::string own_server;
    if (postgres()) {
        // The test's own server: the shared one serves the tests running beside this one.
        own_server = "/tmp/hid_station_silent." + device.dir.substr(device.dir.rfind('.') + 1);
        ASSERT_EQ(run_program(Launch{PG_SERVER, {"start", own_server}, {}}, 60000).status, 0);
        Finished stopped = finish_program(server, SIGTERM, 10000);
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        db = "postgresql:///postgres?host=" + own_server + "&user=postgres";
        ASSERT_EQ(station({"init"}).status, 0);
        std::string keys;
        for (const std::string &key : KEYS)
            keys += key + "\n";
        write_file(device.dir + "/keys.txt", keys);
        ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
        start_serve();
    }
    EXPECT_EQ(status()["keys_free"], 3);
    EXPECT_EQ(request("GET", "/metrics").status, 200);
    sqlite3 *held = nullptr;
    if (postgres())
        ASSERT_EQ(run_program(Launch{PG_SERVER, {"pause", own_server}, {}}, 60000).status, 0);
    else
        held = lock_sqlite(db);

    // Each request is answered, none waits for the database; within seconds the status says it
    // can't be read.
    std::map<std::string, int> last;
    for (long long deadline = now_ms() + 30000;
         now_ms() < deadline && (last["/api/status"] != 503 || last["/metrics"] != 503);
         usleep(250000))
        for (const char *path : {"/api/status", "/metrics"})
            last[path] = http_request(port, "GET", path, "", "127.0.0.1", 5000).status;
    EXPECT_EQ(last["/api/status"], 503);
    EXPECT_EQ(last["/metrics"], 503);
    Http page = http_request(port, "GET", "/", "", "127.0.0.1", 5000);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    if (postgres())
        ASSERT_EQ(run_program(Launch{PG_SERVER, {"resume", own_server}, {}}, 60000).status, 0);
    else
        unlock_sqlite(held);
    for (long long deadline = now_ms() + 30000; now_ms() < deadline && last["/api/status"] != 200;
         usleep(250000))
        last["/api/status"] =
            http_request(port, "GET", "/api/status", "", "127.0.0.1", 5000).status;
    EXPECT_EQ(status()["keys_free"], 3);
    EXPECT_EQ(request("GET", "/metrics").status, 200);
    if (!own_server.empty()) {
        Finished stopped = finish_program(server, SIGTERM, 10000);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        server = Running{};
        run_program(Launch{PG_SERVER, {"stop", own_server}, {}}, 60000);
    }
}

// Clients that send their requests a byte at a time, from many addresses, are cut once their
// request has taken too long to arrive, and hold no more than their share meanwhile: another
// address is answered at once.
TEST_F(Serve, ClientsTricklingFromManyAddressesLockNoOneOut) {
    std::vector<int> held;
    for (std::uint32_t address = 0; address < 24; ++address)
        for (int i = 0; i < 16; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000a00 + address); // 127.0.10.N
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(fd);
                continue;
            }
            held.push_back(fd);
        }
    // A byte of a request every second on each, so that none is ever idle.
    const std::string request_text = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::size_t sent = 0;
    auto trickle = [&] {
        for (int fd : held)
            send(fd, request_text.data() + sent % request_text.size(), 1, MSG_NOSIGNAL);
        ++sent;
        read_output(server, 0);
    };
    for (int second = 0; second < 3; ++second) {
        trickle();
        usleep(1000000);
    }
    Http answered = http_request(port, "GET", "/api/status", "", "127.0.0.1", 5000);
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(answered.body.find("keys_free"), std::string::npos);
    // Until the server cuts them: a connection it closed reads as ended (or reset).
    std::size_t open_left = held.size();
    for (long long deadline = now_ms() + 60000; open_left > 0 && now_ms() < deadline;
         usleep(1000000)) {
        trickle();
        open_left = 0;
        for (int fd : held) {
            char byte;
            ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ++open_left;
        }
    }
    EXPECT_EQ(open_left, 0u) << "connections still trickling after a minute";
    for (int fd : held)
        close(fd);
}

struct StartCase {
    const char *what;
    std::vector<std::string> args; // after --db DB serve; PORT: the running dashboard's port
    std::string err;               // what standard error starts with
};

class Start : public Serve, public testing::WithParamInterface<StartCase> {};

TEST_P(Start, RefusedWithAReason) {
    const StartCase &c = GetParam();
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--db", db, "serve"};
    for (const std::string &arg : c.args)
        args.push_back(arg == "PORT" ? "127.0.0.1:" + std::to_string(port) : arg);
    if (c.args.empty())
        args[1] = fresh_database(device.dir + "/other.1");
    Finished result =
        run_program(Launch{.program = bin_dir() + "/hid_station", .args = args, .env = {}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Start,
    testing::Values(
        StartCase{"a port in use", {"--listen", "PORT"}, "hid_station: can't listen on 127.0.0.1:"},
        StartCase{
            "a host name",
            {"--listen", "localhost:8080"},
            "hid_station: --listen wants ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080\n"},
        StartCase{"a database never made ready", {}, "hid_station: "}));

} // namespace
