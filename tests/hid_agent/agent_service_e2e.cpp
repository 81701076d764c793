// The real hid_agent on the simulated device: its command line, and the request/reply service
// with the chip id, played from the host's side of the gadget.
#include "device.h"

#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

namespace {

// These tests run the agent as a separate program on a simulated device and judge it by its
// console output, exit status, reply bytes and the device's log. The fixture makes a new device
// for each test, and a test changes its settings before the agent starts. Serving tests then play
// the host: start the agent, send requests, take the reply, stop the agent and compare all it
// printed. Command line tests need no host side, because there the program has to end by itself.
const std::string START = "start HID test \r\n";
const std::string USAGE = "para: \r\n      key\r\n      data\r\n      send\r\n      readkey\r\n"
                          "      burnkey\r\n";
// The s suffix keeps the two zero bytes. As a plain C string the request would end after b0 and be
// one byte long.
const std::string UUID_REQUEST = "\xb0\x00\x00"s;

// Builds the whole expected report: four header bytes, the id text, then zeros up to 513 bytes.
// For "ab" that is 4 + 2 bytes followed by 507 zeros, so a reply with leftovers behind the text
// does not compare equal.
std::string uuid_reply(const std::string &text) {
    std::string report = "\x07\xb0\x10\x00"s + text;
    report.resize(513, '\0');
    return report;
}

// Owns the simulated device of one test. TearDown runs even after a failed ASSERT, so the device
// is removed on that path too.
class Agent_ : public testing::Test {
  protected:
    void SetUp() override {
        device = make_device();
        device.uuid = "ab";
    }
    void TearDown() override { remove_device(device); }
    SimDevice device;
};

struct CommandLineCase {
    std::vector<std::string> args;
    bool hidg;
    std::string out;
    int status;
};

class CommandLine : public Agent_, public testing::WithParamInterface<CommandLineCase> {};

// With the gadget absent the expected output lacks the START line, so the agent must fail on the
// gadget before it prints its banner or looks at its words.
TEST_P(CommandLine, PrintsUsageOrFailsWithoutServing) {
    const CommandLineCase &c = GetParam();
    device.hidg = c.hidg;
    Finished run = run_agent(device, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
}

// "dat", "readke" and "Data" show that a shortened or capitalised word is not accepted, and the
// "extra" rows that a second word turns a serving command into a usage request. "key" and
// "burnkey" get the usage text although it lists them. Status 255 is how an exit code of -1
// reaches the parent, which sees only the low eight bits.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(CommandLineCase{{}, true, START + USAGE, 0},
                    CommandLineCase{{"burnkey"}, true, START + USAGE, 0},
                    CommandLineCase{{"key"}, true, START + USAGE, 0},
                    CommandLineCase{{"dat"}, true, START + USAGE, 0},
                    CommandLineCase{{"readke"}, true, START + USAGE, 0},
                    CommandLineCase{{"Data"}, true, START + USAGE, 0},
                    CommandLineCase{{"data", "extra"}, true, START + USAGE, 0},
                    CommandLineCase{{"readkey", "extra"}, true, START + USAGE, 0},
                    CommandLineCase{{"readkey"}, false, "Hidg_Dev_Init err\n", 255},
                    CommandLineCase{{"data"}, false, "Hidg_Dev_Init err\n", 255},
                    CommandLineCase{{}, false, "Hidg_Dev_Init err\n", 255}));

class ServingWord : public Agent_, public testing::WithParamInterface<const char *> {};

TEST_P(ServingWord, AnswersTheHost) {
    Agent agent = start_agent(device, {GetParam()});
    ASSERT_TRUE(send_request(agent, UUID_REQUEST));
    EXPECT_EQ(receive_reply(agent), uuid_reply("ab"));
    Finished run = stop_agent(agent);
    EXPECT_EQ(run.out, START + "r_buff len 3 \r\n\r\nb0 00 00 \r\nUUID: 000000ab\n");
}

// "database" serves just as "data" does, while "dat" in the table above does not: the word has to
// begin with "data", and what follows in it is ignored.
INSTANTIATE_TEST_SUITE_P(Table, ServingWord, testing::Values("data", "database"));

struct UuidCase {
    std::string setting; // the chip id the device has, "fail", or "" for none
    std::string text;
    std::string console;
};

class ChipId : public Agent_, public testing::WithParamInterface<UuidCase> {};

TEST_P(ChipId, RepliesWithTheIdTextEvenWhenTheReadFails) {
    // Replaces the fixture's "ab", and has to come before start_agent for the agent to meet this
    // id.
    device.uuid = GetParam().setting;
    Agent agent = start_agent(device, {"data"});
    ASSERT_TRUE(send_request(agent, UUID_REQUEST));
    EXPECT_EQ(receive_reply(agent), uuid_reply(GetParam().text));
    Finished run = stop_agent(agent);
    EXPECT_EQ(run.out, START + "r_buff len 3 \r\n\r\nb0 00 00 \r\n" + GetParam().console);
}

// The console pads the id to eight digits but the reply does not: "1" is answered as "1" and
// printed as 00000001. The second row sets the top bit of a 64-bit id, so all sixteen digits must
// survive.
INSTANTIATE_TEST_SUITE_P(Table, ChipId,
                         testing::Values(UuidCase{"1", "1", "UUID: 00000001\n"},
                                         UuidCase{"8000000000000000", "8000000000000000",
                                                  "UUID: 8000000000000000\n"},
                                         UuidCase{"fail", "0", "Get UUID Fail\n"},
                                         UuidCase{"", "0", "Get UUID Fail\n"}));

TEST_F(Agent_, OtherCommandsAndEmptyReadsGetNoReply) {
    Agent agent = start_agent(device, {"data"});
    // One command byte and the values 1 to 16 make 17 bytes, one more than a row of the trace
    // holds, so the last byte, 10, lands on a row of its own.
    std::string seventeen = "\xb2"s;
    for (char c = 1; c <= 16; ++c)
        seventeen.push_back(c);
    ASSERT_TRUE(send_request(agent, "\x00\x01\x02"s));
    ASSERT_TRUE(send_request(agent, ""));
    ASSERT_TRUE(send_request(agent, seventeen));
    ASSERT_TRUE(send_request(agent, UUID_REQUEST));
    // The first reply is the one to 0xb0: nothing answered the others.
    EXPECT_EQ(receive_reply(agent), uuid_reply("ab"));
    Finished run = stop_agent(agent);
    // The empty request leaves no trace at all, not even a "len 0" header. The other three appear
    // whole and in the order sent.
    EXPECT_EQ(run.out, START + "r_buff len 3 \r\n\r\n00 01 02 \r\n" +
                           "r_buff len 17 \r\n\r\nb2 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                           "\r\n10 \r\n" +
                           "r_buff len 3 \r\n\r\nb0 00 00 \r\nUUID: 000000ab\n");
}

TEST_F(Agent_, FullSizeRequestIsReadAsOne) {
    Agent agent = start_agent(device, {"data"});
    // 3 + 510 bytes make exactly one 513-byte report.
    std::string report = UUID_REQUEST + std::string(510, '\x5a');
    ASSERT_TRUE(send_request(agent, report));
    EXPECT_EQ(receive_reply(agent), uuid_reply("ab"));
    Finished run = stop_agent(agent);
    EXPECT_NE(run.out.find("r_buff len 513 \r\n"), std::string::npos);
    // Looks for another trace header after the first one. A report taken in two reads would print
    // two.
    EXPECT_EQ(run.out.find("r_buff len", run.out.find("513") + 1), std::string::npos)
        << "one report, one request";
}

// When the agent's reply went out and when it next read the gadget, from the device's log.
std::vector<long long> hidg_times(const SimDevice &device, const std::string &what) {
    std::vector<long long> times;
    // rfind with position 0 tests for a prefix only. The number after the last space is the time,
    // so "hidg read 1500" yields 1500 for the prefix "hidg read ".
    for (const std::string &line : device_log(device))
        if (line.rfind(what, 0) == 0)
            times.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    return times;
}

TEST_F(Agent_, DoesNotReadForOnePointOneSecondsAfterAReply) {
    Agent agent = start_agent(device, {"data"});
    ASSERT_TRUE(send_request(agent, UUID_REQUEST));
    ASSERT_TRUE(receive_reply(agent));
    ASSERT_TRUE(send_request(agent, "\x00"s)); // already waiting when the agent comes back
    // Seeing the second request's trace proves that the second read took place, so it is in the
    // log before the agent is stopped.
    EXPECT_TRUE(wait_for_output(agent.proc, "r_buff len 1 \r\n", 15000));
    stop_agent(agent);

    std::vector<long long> writes = hidg_times(device, "hidg write 513 ");
    std::vector<long long> reads = hidg_times(device, "hidg read ");
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_GE(reads.size(), 2u);
    // reads[0] belongs to the first request and reads[1] is the first read after the reply. With a
    // write at 5000000000 the next read may come at 6100000000 at the earliest.
    EXPECT_GE(reads[1] - writes[0], 1100000000LL) << "nanoseconds from the reply to the next read";
}

TEST_F(Agent_, KeepsServingAfterTheHostVanished) {
    Agent agent = start_agent(device, {"data"});
    ASSERT_TRUE(send_request(agent, UUID_REQUEST));
    close(agent.host_fd); // before the reply: its write fails and is ignored
    agent.host_fd = -1;
    EXPECT_TRUE(still_running_after(agent.proc, 1500));
    // The host's end is already closed, so the process is ended directly by signal.
    Finished run = finish_program(agent.proc, SIGTERM, 10000);
    // SIGTERM is 15, which gives 143. Death by SIGPIPE, signal 13, would show as 141.
    EXPECT_EQ(run.status, 128 + SIGTERM) << "ended by our signal, not by SIGPIPE";
}

} // namespace
