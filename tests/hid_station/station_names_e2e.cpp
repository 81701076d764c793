// Station names: one that is no host name's is refused wherever a name enters the station; one
// already on record (an older pool, or a row written straight into the database) is never
// printed as it is, by any output: the terminal's, stations, status, the exports, verify, the
// dashboard's JSON and its metrics.
#include "http_client.h"
#include "key_forms.h"
#include "station_fixture.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace std::string_literals;

namespace {

class Names : public Station {
  protected:
    // name as an SQL expression of its bytes, whatever they are.
    static std::string name_sql(const std::string &name) {
        return on_postgres() ? "convert_from(decode('" + hex_of(name) + "', 'hex'), 'UTF8')"
                             : "CAST(X'" + hex_of(name) + "' AS TEXT)";
    }

    // A station written straight into the database under name, enrolled and running; chip A's
    // key (provisioned by line-1) said to be its; and a signed row of its own, forged.
    void plant(const std::string &name) {
        SimDevice &chip = make_chip(CHIP_A);
        ASSERT_EQ(provision(chip).status, 0);
        std::string tag = on_postgres() ? "decode(repeat('00', 80), 'hex')" : "zeroblob(80)";
        std::string planted = name_sql(name);
        ASSERT_EQ(sql("INSERT INTO stations (name, public_key, enrolled_at, tag_key, last_seen)"
                      " VALUES (" +
                      planted + ", '" + std::string(64, 'e') + "', '2026-01-01T00:00:00Z', " + tag +
                      ", '2026-01-01T00:00:00Z');"
                      "UPDATE keys SET station = " +
                      planted + " WHERE chip_id = '" + CHIP_A +
                      "';"
                      "INSERT INTO journal (at, station, chip_id, event, message, seq, prev_hash,"
                      " signature) VALUES ('2026-01-02T00:00:00Z', " +
                      planted + ", '" + CHIP_B + "', 'failed', 'planted', 1, '" +
                      std::string(64, '0') + "', '" + std::string(128, '0') + "');"),
                  "");
    }

    // What the dashboard answers at path.
    std::string served(const std::string &path) {
        Running server = start_on_station("hid_station", device, {},
                                          {"--db", db, "serve", "--listen", "127.0.0.1:0"});
        std::string body;
        if (wait_for_output(server, "/\n", 20000)) {
            int port = std::stoi(server.out.substr(server.out.rfind(':') + 1));
            Http answer = http_request(port, "GET", path);
            EXPECT_EQ(answer.status, 200) << path;
            body = answer.body;
        }
        Finished ended = finish_program(server, SIGTERM, 20000);
        EXPECT_EQ(ended.status, 0) << ended.err;
        printed.push_back(ended.out + ended.err + body);
        return body;
    }
};

struct PlantedCase {
    const char *what;
    std::string name;
    std::string shown; // how every output shows it
    bool sqlite_only;  // PostgreSQL keeps only UTF-8
};

const PlantedCase PLANTED[] = {
    {"an escape sequence", "line\x1b[31m-red", "line\\x1b\\x5b31m-red", false},
    {"a newline that would forge a line", "line-2\nline-3 e", "line-2\\x0aline-3\\x20e", false},
    {"10 kB", std::string(10240, 'a'), std::string(64, 'a') + "...(10240-byte)", false},
    {"invalid UTF-8", "line-\xff\xfe", "line-\\xff\\xfe", true},
};

class Planted : public Names, public testing::WithParamInterface<PlantedCase> {};

// Nothing of the name's own bytes that a terminal or a reader would take for more than text:
// no control character but the line's end, nothing outside ASCII, and not the name itself.
// (The signed export keeps a name JSON can carry as it is, escaped as JSON escapes: its rows are
// checked against the bytes they were signed with.)
void expect_clean(const std::string &output, const std::string &name, const char *where,
                  bool exact = false) {
    SCOPED_TRACE(where);
    if (!exact) {
        EXPECT_EQ(output.find(name), std::string::npos);
    }
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](char c) {
        unsigned char byte = static_cast<unsigned char>(c);
        return byte == '\n' || (byte >= 0x20 && byte < 0x7f);
    }));
}

// In JSON and in a metric's label, a backslash is itself escaped.
std::string escaped_again(const std::string &shown) {
    std::string text;
    for (char c : shown)
        text += c == '\\' ? "\\\\"s : std::string(1, c);
    return text;
}

TEST_P(Planted, EveryOutputShowsItEscaped) {
    const PlantedCase &c = GetParam();
    if (c.sqlite_only && on_postgres())
        GTEST_SKIP() << "PostgreSQL refuses a text that is not UTF-8";
    plant(c.name);

    Finished stations = station({"stations"});
    EXPECT_EQ(stations.status, 0) << stations.err;
    expect_clean(stations.out, c.name, "stations");
    // One line a station, each of four fields: no line forged.
    std::vector<std::string> lines = lines_of(stations.out);
    ASSERT_EQ(lines.size(), 2u) << stations.out;
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), c.shown);
    EXPECT_EQ(lines[1].substr(0, 7), "line-1 ");
    for (const std::string &line : lines)
        EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 3) << line;

    Finished listed = station({"stations", "--json"});
    EXPECT_EQ(listed.status, 0);
    expect_clean(listed.out, c.name, "stations --json");
    EXPECT_NE(listed.out.find("\"name\":\"" + escaped_again(c.shown) + "\""), std::string::npos)
        << listed.out;

    Finished record = station({"export"});
    EXPECT_EQ(record.status, 0) << record.err;
    expect_clean(record.out, c.name, "export");
    ASSERT_EQ(lines_of(record.out).size(), 2u) << record.out;
    EXPECT_NE(record.out.find("," + c.shown + ","), std::string::npos) << record.out;

    // The signed record goes out whole, the planted rows in it; verify names the forged row, as
    // every output shows the name.
    Finished signed_record = station({"export", "--signed"});
    EXPECT_EQ(signed_record.status, 0) << signed_record.err;
    expect_clean(signed_record.out, c.name, "export --signed", true);
    Finished verified = station({"verify"});
    EXPECT_EQ(verified.status, 4) << verified.err;
    expect_clean(verified.out + verified.err, c.name, "verify");
    EXPECT_NE(verified.out.find("station " + c.shown + ", row 1: "), std::string::npos)
        << verified.out;

    std::string metrics = served("/metrics");
    expect_clean(metrics, c.name, "/metrics");
    EXPECT_NE(metrics.find("station=\"" + escaped_again(c.shown) + "\""), std::string::npos)
        << metrics;
    std::string status = served("/api/status");
    expect_clean(status, c.name, "/api/status");
    EXPECT_NE(status.find("\"" + escaped_again(c.shown) + "\""), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(Names, Planted, testing::ValuesIn(PLANTED),
                         [](const testing::TestParamInfo<PlantedCase> &each) {
                             return std::to_string(each.index);
                         });

struct EntryCase {
    const char *what;
    std::vector<std::string> args; // after --db; BAD: the bad name
    std::vector<std::string> env;
    std::string err; // what hid_station says, after "hid_station: "
};

// A name of a shell's escape sequence, refused wherever it enters: nothing changes.
TEST_F(Names, RefusedWhereverANameEnters) {
    const std::string bad = "line\x1b]0;owned\x07";
    const std::string shown = "line\\x1b\\x5d0\\x3bowned\\x07";
    const std::string rule = " is no station's name: a station's name is letters, digits, '.', "
                             "'_' and '-' only (as a host name is)\n";
    std::string public_key = station_key(device.dir + "/other.key");
    const EntryCase cases[] = {
        {"enroll", {"enroll", bad, public_key}, {}, "the station to enroll " + shown + rule},
        {"revoke", {"revoke", bad}, {}, "the station to revoke " + shown + rule},
        {"--station", {"--station", bad, "release"}, {}, "--station " + shown + rule},
        {"station-key's --station",
         {"--station", bad, "--secret-key", device.dir + "/new.key", "station-key"},
         {},
         "--station " + shown + rule},
        {"init's --station", {"--station", bad, "init"}, {}, "--station " + shown + rule},
        {"the environment",
         {"provision"},
         {"HID_STATION_STATION=" + bad},
         "HID_STATION_STATION in the environment is no station's name: 1 to 64 letters, digits, "
         "'.', '_' or '-' (as a host name is)\n"},
        {"too long",
         {"enroll", std::string(65, 'n'), public_key},
         {},
         "the station to enroll " + std::string(64, 'n') +
             "...(65-byte) is no station's name: it is longer than 64 characters\n"},
    };
    std::string before = station({"stations"}).out;
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--db", db, "--secret-key", secret_key};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Finished result = run_program(Launch{bin_dir() + "/hid_station", args, c.env});
        printed.push_back(result.out + result.err);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "hid_station: " + c.err);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(station({"stations"}).out, before);
    EXPECT_NE(access((device.dir + "/new.key").c_str(), F_OK), 0);
}

} // namespace
