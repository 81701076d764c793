// The line's rehearsal (scripts/line_demo), a short run of it: what the hub says it plugged in
// against what the station reported, what the pool keeps, and what the dashboard showed meanwhile.
#include "device.h"
#include "http_client.h"
#include "station_db.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

constexpr int FIXTURES = 4;

// A board the hub said it plugged in.
struct Plugged {
    std::string slot;
    std::string chip;
    std::string kind; // "", "refuses to store", "never answers"
};

class LineDemo : public testing::Test {
  protected:
    void SetUp() override { folder = make_device(); }
    void TearDown() override { remove_device(folder); }

    // Asks the dashboard for /api/status until its slots show every fixture of the rehearsal
    // (at most 20 s); returns the last answer.
    json status_with_every_slot(int port) {
        json status;
        for (long long deadline = now_ms() + 20000; now_ms() < deadline; usleep(200000)) {
            Http response = http_request(port, "GET", "/api/status");
            if (response.status != 200)
                continue;
            status = json::parse(response.body, nullptr, false);
            if (status.contains("slots") && status["slots"].size() == FIXTURES)
                break;
        }
        return status;
    }

    SimDevice folder;
};

TEST_F(LineDemo, StoresEveryGoodBoardOnceAndReportsTheRefusingAndTheSilentOnes) {
    std::string pool = folder.dir + "/line";
    std::string picture = folder.dir + "/line.png";
    // With SQLite (a file of --dir), or the PostgreSQL database of --db.
    std::string db = fresh_database(folder.dir);
    std::vector<std::string> args = {
        "--boards", std::to_string(FIXTURES), "--seconds", "15", "--screenshot", picture, "--dir",
        pool};
    if (db.starts_with("postgresql:"))
        args.insert(args.end(), {"--db", db});
    else
        db = pool + "/station.db";
    Running demo = start_program(Launch{bin_dir() + "/line_demo", args, {}});
    // The address on standard error: standard output is the events alone.
    std::smatch address;
    for (long long deadline = now_ms() + 30000;
         !std::regex_search(demo.err, address,
                            std::regex("dashboard on http://127\\.0\\.0\\.1:([0-9]+)/\n")) &&
         now_ms() < deadline;)
        read_output(demo, 200);
    ASSERT_FALSE(address.empty()) << demo.err;
    json status = status_with_every_slot(std::stoi(address[1]));
    Finished end = finish_program(demo, 0, 90000);
    ASSERT_EQ(end.status, 0) << end.err;

    // The page's data, while the line ran: the station and each of its fixtures.
    std::set<std::string> slots;
    for (const json &slot : status["slots"]) {
        EXPECT_EQ(slot["station"], "rehearsal");
        slots.insert(slot["slot"]);
    }
    EXPECT_EQ(slots, (std::set<std::string>{"1-1.1.1", "1-1.1.2", "1-1.1.3", "1-1.1.4"}))
        << status.dump();
    EXPECT_EQ(read_file(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");

    // What the hub plugged in: more boards than fixtures, each a chip of its own.
    std::vector<Plugged> boards;
    std::regex plugged_line("line_demo: slot (\\S+): board [0-9]+, chip ([0-9a-f]{16}): plugged "
                            "in(?: \\((.*)\\))?");
    for (const std::string &line : lines_of(end.err))
        if (std::smatch m; std::regex_match(line, m, plugged_line))
            boards.push_back({m[1], m[2], m[3]});
    ASSERT_GT(boards.size(), static_cast<std::size_t>(FIXTURES)) << end.err;
    std::set<std::string> good, refusing, silent_slots, chips;
    for (const Plugged &board : boards) {
        EXPECT_TRUE(chips.insert(board.chip).second) << board.chip << " plugged in twice";
        if (board.kind.empty())
            good.insert(board.chip);
        else if (board.kind == "refuses to store")
            refusing.insert(board.chip);
        else if (board.kind == "never answers")
            silent_slots.insert(board.slot);
    }
    ASSERT_EQ(refusing.size(), 1u) << end.err;
    ASSERT_EQ(silent_slots.size(), 1u) << end.err;

    // The station's events, every line JSON, the summary last; each plug has one outcome.
    std::vector<std::string> out = lines_of(end.out);
    ASSERT_GE(out.size(), 2u);
    std::map<std::string, std::string> told; // each slot's events, in order
    std::map<std::string, int> stored_key;   // chip: key number
    std::string refused_chip, failed_slot, failure;
    for (std::size_t n = 0; n + 1 < out.size(); ++n) {
        json event = json::parse(out[n], nullptr, false);
        ASSERT_TRUE(event.is_object()) << out[n];
        std::string kind = event["event"];
        told[event["slot"]] += kind + " ";
        if (kind == "stored") {
            EXPECT_EQ(stored_key.count(event["chip"]), 0u) << out[n] << ": stored twice";
            stored_key[event["chip"]] = event["key_number"];
        } else if (kind == "refused") {
            EXPECT_EQ(event["message"], "the agent did not store the key");
            refused_chip = event["chip"];
        } else if (kind == "failed") {
            failed_slot = event["slot"];
            failure = event["message"];
        }
    }
    std::regex one_outcome_a_plug("plugged (stored|refused|failed) (removed plugged "
                                  "(stored|refused|failed) )*(removed )?");
    for (const auto &[slot, kinds] : told)
        EXPECT_TRUE(std::regex_match(kinds, one_outcome_a_plug)) << slot << ": " << kinds;
    EXPECT_EQ(told.size(), static_cast<std::size_t>(FIXTURES));
    EXPECT_EQ(refused_chip, *refusing.begin());
    EXPECT_EQ(failed_slot, *silent_slots.begin());
    EXPECT_EQ(failure, "the device does not answer (no reply within 10 s)");
    EXPECT_EQ(out.back(), "{\"event\":\"summary\",\"stored\":" + std::to_string(good.size()) +
                              ",\"refused\":1,\"failed\":1}");

    // The pool: every good board's chip stored once, with the key the station told; the
    // refusing one's key bound to it, not stored; no other chip.
    Finished exported = run_program(Launch{bin_dir() + "/hid_station", {"--db", db, "export"}, {}});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::map<std::string, std::string> record; // chip: "number,state"
    for (const std::string &line : lines_of(exported.out)) {
        std::string chip = line.substr(0, line.find(','));
        std::string rest = line.substr(chip.size() + 1);
        EXPECT_TRUE(record.emplace(chip, rest.substr(0, rest.find(',', rest.find(',') + 1))).second)
            << line;
    }
    record.erase("chip_id"); // the header
    ASSERT_TRUE(record[refused_chip].ends_with(",assigned")) << exported.out;
    record.erase(refused_chip);
    std::map<std::string, std::string> stored;
    for (const std::string &chip : good)
        stored[chip] = std::to_string(stored_key[chip]) + ",stored";
    EXPECT_EQ(record, stored) << exported.out;
    EXPECT_EQ(stored_key.size(), good.size()) << "a chip stored that the hub did not plug in";
}

// Two stations share the line (--stations 2): each enrolled with a key of its own, each running
// run on its share of the fixtures; every event names its station, the summaries come last, one
// a station, and the pool's record says which station stored each chip.
TEST_F(LineDemo, TwoStationsShareTheLineEachWithItsOwnKey) {
    std::string pool = folder.dir + "/line";
    std::string db = fresh_database(folder.dir);
    std::vector<std::string> args = {"--boards",   "4", "--seconds", "8",
                                     "--stations", "2", "--dir",     pool};
    if (db.starts_with("postgresql:"))
        args.insert(args.end(), {"--db", db});
    else
        db = pool + "/station.db";
    Finished end = run_program(Launch{bin_dir() + "/line_demo", args, {}}, 90000);
    ASSERT_EQ(end.status, 0) << end.err;

    // Fixture i is station i % 2's; board 2 (the refusing one) is the second station's first,
    // board 3 (the silent one) the first station's second.
    const std::map<std::string, std::set<std::string>> fixtures = {
        {"rehearsal-1", {"1-1.1.1", "1-1.1.3"}}, {"rehearsal-2", {"1-1.1.2", "1-1.1.4"}}};
    std::vector<std::string> out = lines_of(end.out);
    ASSERT_GE(out.size(), 3u) << end.out;
    std::map<std::string, std::map<std::string, long long>> counted; // station: event: count
    std::map<std::string, std::string> stored_by;                    // chip: station
    for (std::size_t n = 0; n + 2 < out.size(); ++n) {
        json event = json::parse(out[n], nullptr, false);
        ASSERT_TRUE(event.is_object()) << out[n];
        std::string station = event.value("station", "");
        ASSERT_EQ(fixtures.count(station), 1u) << out[n];
        EXPECT_EQ(fixtures.at(station).count(event.value("slot", "")), 1u) << out[n];
        std::string kind = event["event"];
        ++counted[station][kind];
        if (kind == "stored") {
            EXPECT_TRUE(stored_by.emplace(event["chip"], station).second) << out[n];
        }
    }
    EXPECT_EQ(counted["rehearsal-2"]["refused"], 1) << end.out;
    EXPECT_EQ(counted["rehearsal-1"]["failed"], 1) << end.out;
    for (std::size_t n = 0; n < 2; ++n) {
        std::string station = "rehearsal-" + std::to_string(n + 1);
        EXPECT_EQ(out[out.size() - 2 + n],
                  "{\"station\":\"" + station + "\",\"event\":\"summary\",\"stored\":" +
                      std::to_string(counted[station]["stored"]) +
                      ",\"refused\":" + std::to_string(counted[station]["refused"]) +
                      ",\"failed\":" + std::to_string(counted[station]["failed"]) + "}");
        EXPECT_GT(counted[station]["stored"], 0) << end.out;
    }

    // The pool: the holder and the two stations, each its own key; each chip stored by the
    // station that said so.
    auto hid_station = [&](const std::vector<std::string> &words) {
        std::vector<std::string> all = {"--db", db};
        all.insert(all.end(), words.begin(), words.end());
        return run_program(Launch{bin_dir() + "/hid_station", all, {}});
    };
    std::set<std::string> names, keys;
    for (const std::string &line : lines_of(hid_station({"stations"}).out)) {
        names.insert(line.substr(0, line.find(' ')));
        keys.insert(line.substr(line.find(' ') + 1, 64));
    }
    EXPECT_EQ(names, (std::set<std::string>{"rehearsal", "rehearsal-1", "rehearsal-2"}));
    EXPECT_EQ(keys.size(), 3u);
    std::map<std::string, std::string> record; // stored chip: station
    for (const std::string &line : lines_of(hid_station({"export"}).out)) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, ',');)
            fields.push_back(field);
        if (fields.size() == 7 && fields[2] == "stored")
            record[fields[0]] = fields[5];
    }
    EXPECT_EQ(record, stored_by);
}

// One simulated device provisioned by hand: sim_device runs the real hid_station provision with
// the options given on a chip of the id given, whose agent serves.
TEST_F(LineDemo, SimDeviceProvisionsOneDeviceByHand) {
    std::string db = fresh_database(folder.dir), key = folder.dir + "/station.key";
    std::vector<std::string> options = {"--db", db, "--secret-key", key, "--station", "line-1"};
    auto hid_station = [&](std::vector<std::string> words) {
        words.insert(words.begin(), options.begin(), options.end());
        return run_program(Launch{bin_dir() + "/hid_station", words, {}});
    };
    ASSERT_EQ(hid_station({"init"}).status, 0);
    write_file(folder.dir + "/keys.txt", "c0ffee000001\nc0ffee000002\n");
    ASSERT_EQ(hid_station({"import", folder.dir + "/keys.txt"}).status, 0);
    std::vector<std::string> args = {"1d2c3b4a59687706"};
    args.insert(args.end(), options.begin(), options.end());
    Finished provisioned = run_program(Launch{bin_dir() + "/sim_device", args, {}}, 60000);
    EXPECT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_NE(provisioned.out.find("stored key 1 on chip 1d2c3b4a59687706\n"), std::string::npos)
        << provisioned.out;
    Finished exported = hid_station({"export"});
    EXPECT_EQ(lines_of(exported.out).at(1).rfind("1d2c3b4a59687706,1,stored,", 0), 0u)
        << exported.out;
    // A chip id that is no chip's: refused before anything runs.
    EXPECT_EQ(run_program(Launch{bin_dir() + "/sim_device", {"not-a-chip"}, {}}).status, 2);
}

} // namespace
