// The dashboard's pure pieces: the listen address, the JSON it answers, the run-out time.
#include "common/clock.h"
#include "common/json_text.h"
#include "dashboard/serve.h"
#include "dashboard/status_json.h"
#include "record/pool/line_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Feeds the dashboard's helper functions fixed input and compares their results with literals,
// with no server running. Most tests are tables: a case struct gives the input and expected
// result, a parameterized fixture takes it, and INSTANTIATE_TEST_SUITE_P lists the rows, so a new
// case is a new row. Functions that depend on the time are passed a constant instant,
// 2026-12-16T16:25:00Z, which keeps the expected times stable. The full status answer is built by
// hand as a LineStatus, turned into text and parsed back before it is compared. The tests share no
// state and can run in any order.
struct AddressCase {
    const char *text;
    bool valid;
    const char *address = ""; // as inet_ntop writes it back
    // Rows that must be refused leave address and port at their defaults, because the test returns
    // before it compares them.
    int port = 0;
};

class ListenAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, IsAnAddressAndAPort) {
    const AddressCase &c = GetParam();
    sockaddr_storage address{};
    socklen_t length = 0;
    // An assertion, not an expectation: on a mismatch the test must stop here, since the code
    // below reads the address as a parsed one.
    ASSERT_EQ(parse_listen_address(c.text, &address, &length), c.valid);
    if (!c.valid)
        return;
    // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (address.ss_family == AF_INET6) {
        // sockaddr_storage is large enough and aligned for either family, and ss_family tells
        // which view of it applies.
        const sockaddr_in6 &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
        // The length must be that of the family's own structure, not of the whole
        // sockaddr_storage, as socket calls take it together with the address.
        EXPECT_EQ(length, sizeof v6);
    } else {
        const sockaddr_in &v4 = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
        EXPECT_EQ(length, sizeof v4);
    }
    EXPECT_STREQ(text, c.address);
    EXPECT_EQ(port, c.port);
}

// Port 0 and port 65535 are both accepted, and 65536 is one too many. 0080000 is 80000 without its
// leading zeros, so it is out of range as well. An IPv6 address needs brackets because ::1:8080 is
// itself a complete IPv6 address, which would leave the port ambiguous; brackets around an IPv4
// address are refused. Host names are refused too, even localhost: the address must be numeric.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddress,
    testing::Values(AddressCase{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                    AddressCase{"0.0.0.0:80", true, "0.0.0.0", 80},
                    AddressCase{"192.168.10.5:0", true, "192.168.10.5", 0},
                    AddressCase{"[::1]:8080", true, "::1", 8080},
                    AddressCase{"[::]:65535", true, "::", 65535}, AddressCase{"127.0.0.1", false},
                    AddressCase{"127.0.0.1:", false}, AddressCase{":8080", false},
                    AddressCase{"127.0.0.1:65536", false}, AddressCase{"127.0.0.1:80x", false},
                    AddressCase{"127.0.0.1:-1", false}, AddressCase{"127.0.0.1:0080000", false},
                    AddressCase{"localhost:8080", false}, AddressCase{"::1:8080", false},
                    AddressCase{"[::1]", false}, AddressCase{"[127.0.0.1]:80", false},
                    AddressCase{"[]:80", false}, AddressCase{"", false}));

struct TextCase {
    // A std::string and not a C string, so that a row can hold a zero byte in the middle.
    std::string text;
    std::string json;
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, IsAValidJsonString) {
    const TextCase &c = GetParam();
    EXPECT_EQ(json_string(c.text), c.json);
    // Checks the table itself: the expected text must be JSON that an independent parser accepts.
    // The last argument turns exceptions off, so a bad text comes back as a discarded value and
    // fails only its own row.
    EXPECT_FALSE(nlohmann::json::parse(c.json, nullptr, false).is_discarded());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonText,
    testing::Values(TextCase{"line-1", "\"line-1\""}, TextCase{"", "\"\""},
                    TextCase{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                    TextCase{"a\nb\tc\x01\x1f", R"("a\u000ab\u0009c\u0001\u001f")"},
                    TextCase{"<b>&</b>", "\"<b>&</b>\""},
                    TextCase{"Stra\xc3\x9f"
                             "e \xe2\x82\xac \xf0\x9f\x99\x82",
                             "\"Stra\xc3\x9f"
                             "e \xe2\x82\xac \xf0\x9f\x99\x82\""},
                    TextCase{"a\xff"
                             "b",
                             R"("a\ufffdb")"},
                    TextCase{"\xc3", R"("\ufffd")"}, TextCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
                    TextCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    TextCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
                    TextCase{std::string("a\0b", 3), R"("a\u0000b")"}));

struct RunOutCase {
    long long free, per_hour;
    // Empty when no time can be given: nothing was used in the last hour, or no key is left.
    std::optional<std::string> at;
};

class RunOut : public testing::TestWithParam<RunOutCase> {};

TEST_P(RunOut, AtThePaceOfTheLastHour) {
    const RunOutCase &c = GetParam();
    std::time_t now = 1797438300; // 2026-12-16T16:25:00Z
    EXPECT_EQ(run_out_time(now, c.free, c.per_hour), c.at);
}

// The time is now plus free / per_hour hours. One key at 3 an hour lasts 20 minutes, so 16:25
// becomes 16:45. A million keys at 1 an hour is 3,600,000,000 seconds, more than a signed 32-bit
// integer holds, so the sum needs a wider type. A pace of 0 must give no time instead of a
// division by zero.
INSTANTIATE_TEST_SUITE_P(Table, RunOut,
                         testing::Values(RunOutCase{120, 60, "2026-12-16T18:25:00Z"},
                                         RunOutCase{1, 3, "2026-12-16T16:45:00Z"},
                                         RunOutCase{1000000, 1, "2141-01-14T08:25:00Z"},
                                         RunOutCase{5, 0, std::nullopt},
                                         RunOutCase{0, 60, std::nullopt}));

TEST(StatusJson, HoldsEveryFieldWithNullsWhereNothingIsKnown) {
    LineStatus status;
    status.now = "2026-12-16T16:25:00Z";
    status.keys_free = 999999;
    status.keys_bound = 2;
    status.keys_stored = 17;
    status.keys_leased = 60;
    status.keys_wasted = 1;
    status.bound_last_hour = 0;
    // The first hour starts 84300 seconds before now, at 17:00 the day before. Index 23 is then
    // 16:00, the hour that now falls in.
    for (int i = 0; i < CHART_HOURS; ++i)
        status.hours[i] = record_time(1797354000 + i * 3600);
    // The quotes in the name show that it is made printable before it becomes JSON: each one is
    // expected as the four characters \x22.
    StationHours line{
        .name = "line-\"1\"", .online = true, .last_seen = "2026-12-16T16:24:40Z", .stored = {}};
    line.stored[23] = 17;
    line.leased = 60;
    status.stations.push_back(line);
    // A station with nothing on record: its last_seen must become null, while its counts stay
    // present as zeros.
    status.stations.push_back({.name = "line-2", .online = false, .last_seen = {}, .stored = {}});
    status.slots.push_back({.station = "line-1",
                            .slot = "1-1.4",
                            .state = "busy",
                            .chip = {},
                            .message = {},
                            .at = "t1"});
    status.slots.push_back({.station = "line-1",
                            .slot = "1-1.5",
                            .state = "failed",
                            .chip = "0badc0de00000001",
                            .message = "the device does not answer",
                            .at = "t3"});
    // The empty slot and message must appear as null and not be left out, so a reader of the JSON
    // finds the same keys in each entry.
    status.failures.push_back({.at = "t2",
                               .station = "line-1",
                               .slot = {},
                               .chip = "1d2c3b4a59687706",
                               .event = "refused",
                               .message = {}});
    // Comparing parsed values ignores spacing and the order of keys, yet a missing, extra or
    // wrongly typed field still fails. Text that is not JSON makes parse throw, which fails the
    // test. In the expected value the brace depth matters: the outer pair around the single
    // failure makes it an array of one object, and without it the list of pairs would be the
    // object itself. run_out_at is null because bound_last_hour is 0.
    nlohmann::json parsed = nlohmann::json::parse(status_json(status));
    std::array<long long, CHART_HOURS> hours{};
    hours[23] = 17;
    EXPECT_EQ(parsed, nlohmann::json({
                          {"now", "2026-12-16T16:25:00Z"},
                          {"keys_free", 999999},
                          {"keys_bound", 2},
                          {"keys_stored", 17},
                          {"keys_leased", 60},
                          {"keys_wasted", 1},
                          {"bound_last_hour", 0},
                          {"run_out_at", nullptr},
                          {"hours", status.hours},
                          {"stations",
                           // (A name that breaks the rule, as every output shows it.)
                           {{{"name", "line-\\x221\\x22"},
                             {"online", true},
                             {"last_seen", "2026-12-16T16:24:40Z"},
                             {"stored_per_hour", hours},
                             {"leased", 60}},
                            {{"name", "line-2"},
                             {"online", false},
                             {"last_seen", nullptr},
                             {"stored_per_hour", std::array<long long, CHART_HOURS>{}},
                             {"leased", 0}}}},
                          {"slots",
                           {{{"station", "line-1"},
                             {"slot", "1-1.4"},
                             {"state", "busy"},
                             {"chip", nullptr},
                             {"message", nullptr},
                             {"at", "t1"}},
                            {{"station", "line-1"},
                             {"slot", "1-1.5"},
                             {"state", "failed"},
                             {"chip", "0badc0de00000001"},
                             {"message", "the device does not answer"},
                             {"at", "t3"}}}},
                          {"failures",
                           {{{"at", "t2"},
                             {"station", "line-1"},
                             {"slot", nullptr},
                             {"chip", "1d2c3b4a59687706"},
                             {"event", "refused"},
                             {"message", nullptr}}}},
                      }));
    // The comparison above takes its expected hours from status itself, so this pins the first one
    // to a literal.
    EXPECT_EQ(status.hours[0], "2026-12-15T17:00:00Z");
}

struct OnlineCase {
    std::optional<std::string> last_seen;
    const char *run; // the station's last run: "started", "stopped", or "" (none on record)
    bool online;
};

class Online : public testing::TestWithParam<OnlineCase> {};

// Online while its heartbeat is at most 90 s old (or ahead: another machine's clock) and its run
// has not stopped.
TEST_P(Online, WhileItsHeartbeatIsRecentAndItsRunNotStopped) {
    const OnlineCase &c = GetParam();
    std::time_t now = 1797438300; // 2026-12-16T16:25:00Z
    EXPECT_EQ(station_online(now, c.last_seen, c.run), c.online)
        << c.last_seen.value_or("(none)") << " " << c.run;
}

// The limit holds in both directions: 16:23:30 and 16:26:30 are 90 seconds from now and count as
// online, one second further does not. A stopped run outweighs a heartbeat only 10 seconds old,
// while no run on record does not count against the station. A missing or malformed time, even one
// with a single character after the Z, means offline.
INSTANTIATE_TEST_SUITE_P(Table, Online,
                         testing::Values(OnlineCase{"2026-12-16T16:25:00Z", "started", true},
                                         OnlineCase{"2026-12-16T16:23:30Z", "started", true},
                                         OnlineCase{"2026-12-16T16:23:29Z", "started", false},
                                         OnlineCase{"2026-12-16T16:26:30Z", "started", true},
                                         OnlineCase{"2026-12-16T16:26:31Z", "started", false},
                                         OnlineCase{"2026-12-16T16:24:50Z", "stopped", false},
                                         OnlineCase{"2026-12-16T16:24:50Z", "", true},
                                         OnlineCase{std::nullopt, "started", false},
                                         OnlineCase{"16:24:50", "started", false},
                                         OnlineCase{"2026-12-16T16:24:50Zx", "started", false}));

// The names the dashboard answers to: its address in any form, localhost, the names it was given.
TEST(HostAllowed, IsAnAddressOrANameGiven) {
    // Its length is passed separately as the 1 in the call below, so the two must change together.
    const char *const names[] = {"dash.line-1"};
    struct Case {
        const char *host;
        bool allowed;
    };
    // A null host is allowed but an empty one is refused. Names match without regard to case and
    // with the port removed, and they must match whole: a given name followed by further labels is
    // another host. Brackets must close, hold an address, and be followed by nothing or by a colon
    // and the port.
    for (Case c : {Case{nullptr, true}, Case{"127.0.0.1", true}, Case{"10.1.2.3:8080", true},
                   Case{"[::1]:8080", true}, Case{"[::1]", true}, Case{"localhost", true},
                   Case{"Dash.Line-1:80", true}, Case{"dash.line-1.evil.example", false},
                   Case{"evil.example:8080", false}, Case{"", false}, Case{"[::1", false},
                   Case{"[::1]8080", false}, Case{"[evil]:80", false}})
        EXPECT_EQ(host_allowed(c.host, names, 1), c.allowed) << (c.host ? c.host : "(none)");
}

} // namespace
