// The real hid_host on a station whose hidraw device is the other end of the real agent's
// gadget, both on the simulated device; and against a device the test plays, for what an agent
// can't be made to do.
#include "device.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Four blocks of 0x1000 make the 0x4000 bytes that LISTING gives each partition, so the simulated
// flash and the listing have to change together.
constexpr std::uint32_t BLOCK = 0x1000;
const std::string LISTING = "mtd0: 00004000 00001000 \"boot\"\n"
                            "mtd1: 00004000 00001000 \"KEY_CUST\"\n";
// 21 bytes, which is the 0x15 in the length fields below. The first four are not printable text,
// while the word "secret" gives the tests something to search for in output.
const std::string KEY = "\x8e\x13\x77\xd2 secret-key-bytes"s;
const char *const OTHER_UEVENT = "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Logitech Receiver\n";

// Pads a message with zeros to the full 513 bytes of a report: one command byte, two length bytes
// and at most 510 bytes of key. Callers pass literals with the s suffix because the messages hold
// zero bytes, at which a plain C string would end.
std::string report(std::string bytes) {
    bytes.resize(513, '\0');
    return bytes;
}

// Gives each test a fresh simulated device with a boot partition (0) and a key partition (1).
// Tests adjust device before they start an agent or the host on it.
class Station : public testing::Test {
  protected:
    void SetUp() override {
        device = make_device();
        device.listing = LISTING;
        device.uuid = "1d2c3b4a59687706";
        // The two partitions get different fill bytes, so a write that lands in the wrong one
        // shows up in the image comparison.
        add_flash(device, 0, 4 * BLOCK, BLOCK, 0xa0);
        add_flash(device, 1, 4 * BLOCK, BLOCK, 0x5a);
    }
    void TearDown() override {
        // Checked after every test, whatever its subject: storing a key may change partition 1
        // only. The image has to be read before remove_device.
        EXPECT_EQ(flash_image(device, 0), std::string(4 * BLOCK, '\xa0')) << "boot was touched";
        remove_device(device);
    }

    // Returns the path to hand to store-key. The name is fixed, so a second call in one test
    // replaces the first key.
    std::string write_key_file(const std::string &bytes) {
        std::string path = device.dir + "/key.bin";
        FILE *file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        return path;
    }

    // Runs hid_host against a serving agent; agent_console gets what the agent printed.
    Finished host_with_agent(const std::vector<std::string> &args) {
        // The agent has to start first, since its host_fd becomes the station's hidraw device. It
        // is stopped only after the host has finished, so agent_console covers the whole exchange.
        Agent agent = start_agent(device, {"data"});
        Finished host = run_host(device, {{agent.host_fd, agent_uevent()}}, args);
        agent_console = stop_agent(agent).out;
        return host;
    }

    SimDevice device;
    std::string agent_console;
};

TEST_F(Station, UuidPrintsTheChipId) {
    Finished host = host_with_agent({"uuid"});
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(host.out, "1d2c3b4a59687706\n");
    EXPECT_EQ(host.err, "");
    // The agent prints the report it received: all 513 bytes arrived, starting with the b0 of a
    // chip id request and zero padding.
    EXPECT_NE(agent_console.find("r_buff len 513 \r\n\r\nb0 00 00"), std::string::npos);
}

TEST_F(Station, UnknownUuidFails) {
    device.uuid = "fail";
    Finished host = host_with_agent({"uuid"});
    EXPECT_EQ(host.status, 2);
    EXPECT_EQ(host.out, "");
    EXPECT_EQ(host.err, "hid_host: the chip's id is unknown (the agent sent 0)\n");
}

TEST_F(Station, StoreKeyStoresTheFileAndNeverShowsIt) {
    Finished host = host_with_agent({"store-key", write_key_file(KEY)});
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(host.out, "key stored and verified (21 bytes)\n");
    EXPECT_EQ(host.err, "");
    // The record on flash is the key's length in two bytes, low byte first, then the key: 21 is 15
    // 00.
    std::string record = "\x15\x00"s + KEY;
    EXPECT_EQ(flash_image(device, 1).substr(0, record.size()), record);
    // Both programs' output is searched, since the key passes through the agent as well as the
    // host.
    for (const std::string &seen : {host.out, host.err, agent_console})
        EXPECT_EQ(seen.find("secret"), std::string::npos);
}

TEST_F(Station, StoreKeyReadsStandardInputForDash) {
    Agent agent = start_agent(device, {"data"});
    // The dash takes the operand's place and the key file is given as the last argument instead,
    // so the host has no path from which to read the key itself.
    Running host = start_on_station("hid_host", device, {{agent.host_fd, agent_uevent()}},
                                    {"store-key", "-"}, write_key_file(KEY));
    Finished result = finish_program(host, 0, 30000);
    stop_agent(agent);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "key stored and verified (21 bytes)\n");
    // 23 is the two length bytes plus the 21 bytes of KEY.
    EXPECT_EQ(flash_image(device, 1).substr(0, 23), "\x15\x00"s + KEY);
}

TEST_F(Station, KeyTheAgentDidNotStoreIsStatusOne) {
    // Has to be set before host_with_agent starts the agent. The agent still answers, but reports
    // that the key was not stored.
    device.config.push_back("fault write 1");
    Finished host = host_with_agent({"store-key", write_key_file(KEY)});
    // Status 1 is kept for an agent that says it did not store the key; refused keys, missing
    // devices and bad replies give 2.
    EXPECT_EQ(host.status, 1);
    EXPECT_EQ(host.out, "");
    EXPECT_EQ(host.err, "hid_host: the agent did not store the key\n");
}

struct RefusedKeyCase {
    const char *what;
    std::string key;   // written to the key file, unless empty and missing
    bool missing_file; // the key file does not exist
    std::string err;
};

class RefusedKey : public Station, public testing::WithParamInterface<RefusedKeyCase> {};

// The host has to reject a bad key before it sends anything. That is checked from three sides: the
// agent's console, the host's log of device writes and the untouched key partition.
TEST_P(RefusedKey, NothingIsSent) {
    const RefusedKeyCase &c = GetParam();
    SCOPED_TRACE(c.what);
    std::string path = c.missing_file ? device.dir + "/absent.bin" : write_key_file(c.key);
    Finished host = host_with_agent({"store-key", path});
    EXPECT_EQ(host.status, 2);
    EXPECT_EQ(host.err,
              "hid_host: " + (c.missing_file ? "can't open key file " + path + ": " : ""s) + c.err +
                  "\n");
    // The whole console is compared, not searched: the start line alone means that no request was
    // printed.
    EXPECT_EQ(agent_console, "start HID test \r\n") << "the agent got a request";
    for (const std::string &line : host_log(device))
        EXPECT_EQ(line.find("hidraw write"), std::string::npos) << line;
    EXPECT_EQ(flash_image(device, 1), std::string(4 * BLOCK, '\x5a'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedKey,
    testing::Values(RefusedKeyCase{"511 bytes", std::string(511, 'k'), false,
                                   "key refused: more than 510 bytes"},
                    RefusedKeyCase{"empty", "", false, "key refused: the key file is empty"},
                    RefusedKeyCase{"missing", "", true, "No such file or directory"}));

// The upper edge of the size check, next to the 511 bytes refused above. 510 is 0x01fe, stored as
// fe 01, so the record fills exactly 512 bytes and both length bytes are in use.
TEST_F(Station, LongestKeyIsStored) {
    std::string key(510, '\x6b');
    Finished host = host_with_agent({"store-key", write_key_file(key)});
    EXPECT_EQ(host.status, 0) << host.err;
    EXPECT_EQ(flash_image(device, 1).substr(0, 512), "\xfe\x01"s + key);
}

// --- finding the device ---

struct FindCase {
    const char *what;
    // A device's place in the vector is its hidraw number.
    std::vector<StationHidraw> hidraws; // fds filled in by the test: -2 a live one
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

class Find : public Station, public testing::WithParamInterface<FindCase> {};

TEST_P(Find, ChoosesOnlyTheOneDeviceWithTheIds) {
    const FindCase &c = GetParam();
    SCOPED_TRACE(c.what);
    // A copy, because the test parameter is const and the live descriptors have to be filled in.
    std::vector<StationHidraw> hidraws = c.hidraws;
    std::vector<int> ends;
    // The cases only hold the mark -2, and each run opens its own socket pairs. Nothing answers at
    // the far ends, so these cases cover what the host settles without a reply.
    for (StationHidraw &hidraw : hidraws)
        if (hidraw.fd == -2) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
            hidraw.fd = pair[0];
            ends.insert(ends.end(), {pair[0], pair[1]});
        }
    Finished host = run_host(device, hidraws, c.args);
    EXPECT_EQ(host.status, c.status);
    EXPECT_EQ(host.out, c.out);
    EXPECT_EQ(host.err, c.err);
    for (int fd : ends)
        close(fd);
}

const StationHidraw AGENT = {-2, agent_uevent()};
const StationHidraw OTHER = {-2, OTHER_UEVENT};
// Holds a number's place without a device, so that those after it keep theirs: in the list case
// the second agent is still hidraw3.
const StationHidraw NONE = {-1, ""};

// A station with hidraw numbers up to count - 1, the agent's devices at these numbers only: a
// hub's worth of fixtures.
std::vector<StationHidraw> agents_at(std::size_t count, const std::vector<std::size_t> &numbers) {
    std::vector<StationHidraw> hidraws(count, NONE);
    for (std::size_t number : numbers)
        hidraws[number] = AGENT;
    return hidraws;
}

// The hub case pins numeric order: sorted as text, hidraw10 would come before hidraw9. The case
// with other ids shows that hexadecimal digits match in either case and are printed in lower case.
// The path that is too long has 5005 characters, "/dev/" and 5000 more, and the message gives the
// length instead of the path.
INSTANTIATE_TEST_SUITE_P(
    Table, Find,
    testing::Values(
        FindCase{
            "no device at all", {}, {"uuid"}, 2, "", "hid_host: no device with USB id 1d6b:0104\n"},
        FindCase{"only other devices",
                 {OTHER},
                 {"uuid"},
                 2,
                 "",
                 "hid_host: no device with USB id 1d6b:0104\n"},
        FindCase{"two agents",
                 {AGENT, OTHER, AGENT},
                 {"uuid"},
                 2,
                 "",
                 "hid_host: 2 devices with USB id 1d6b:0104: /dev/hidraw0 /dev/hidraw2; "
                 "name one with -d\n"},
        FindCase{"list shows each agent",
                 {OTHER, AGENT, NONE, AGENT},
                 {"list"},
                 0,
                 "/dev/hidraw1 1d6b:0104 Rovix Rovix provisioning agent\n"
                 "/dev/hidraw3 1d6b:0104 Rovix Rovix provisioning agent\n",
                 ""},
        FindCase{"a hub of fixtures, numbers of two digits",
                 agents_at(24, {9, 10, 23}),
                 {"list"},
                 0,
                 "/dev/hidraw9 1d6b:0104 Rovix Rovix provisioning agent\n"
                 "/dev/hidraw10 1d6b:0104 Rovix Rovix provisioning agent\n"
                 "/dev/hidraw23 1d6b:0104 Rovix Rovix provisioning agent\n",
                 ""},
        FindCase{"other ids named",
                 {OTHER, AGENT},
                 {"--usb-id", "046D:c52b", "list"},
                 0,
                 "/dev/hidraw0 046d:c52b Logitech Receiver\n",
                 ""},
        FindCase{"a named device that is not there",
                 {AGENT},
                 {"-d", "/dev/hidraw5", "uuid"},
                 2,
                 "",
                 "hid_host: can't open /dev/hidraw5: No such file or directory\n"},
        FindCase{"a named path too long to use",
                 {AGENT},
                 {"-d", "/dev/" + std::string(5000, 'x'), "uuid"},
                 2,
                 "",
                 "hid_host: device path too long (5005 characters)\n"},
        FindCase{"bad usage",
                 {AGENT},
                 {"uuid", "extra"},
                 2,
                 "",
                 "hid_host: wrong number of operands (see hid_host --help)\n"}));

// --- a device the test plays ---

class PlayedDevice : public Station {
  protected:
    // SOCK_SEQPACKET keeps message borders, so one write at either end is read as one report at
    // the other.
    void SetUp() override {
        Station::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        host_end = pair[0];
        device_end = pair[1];
    }
    // The test owns both ends and closes them before the base class checks boot and removes the
    // device.
    void TearDown() override {
        close(host_end);
        close(device_end);
        Station::TearDown();
    }
    std::string read_request() { return next_report(device_end); }
    // Sends the bytes as given, so callers pad them with report first.
    void reply(const std::string &bytes) { ASSERT_TRUE(send_report(device_end, bytes)); }
    int host_end = -1;
    int device_end = -1;
};

TEST_F(PlayedDevice, NoReplyFailsAfterTheTimeout) {
    long long start = now_ms();
    Finished host = run_host(device, {{host_end, agent_uevent()}}, {"--timeout", "1", "uuid"});
    // Only the lower bound is checked, so a slow machine can't fail the test.
    EXPECT_GE(now_ms() - start, 1000);
    EXPECT_EQ(host.status, 2);
    EXPECT_EQ(host.err, "hid_host: the device does not answer (no reply within 1 s)\n");
    // The request can be read after the host has exited, because it waits in the socket that the
    // test still holds open.
    EXPECT_EQ(read_request(), report("\xb0"s)) << "the request went out whole";
}

TEST_F(PlayedDevice, EarlierAndForeignRepliesAreNotTheAnswer) {
    // A "stored" reply that an earlier session never read is waiting before the request.
    reply(report("\x07\xb1\x01\x00\x01"s));
    Running host =
        start_host(device, {{host_end, agent_uevent()}}, {"store-key", write_key_file(KEY)});
    // Reading the request first makes sure that the next replies come after it, unlike the one
    // above.
    EXPECT_EQ(read_request(), report("\xb1\x15\x00"s + KEY));
    reply(report("\x07\xb0\x10\x00"
                 "abc"s)); // a reply to a chip id request, not to ours
    // The real answer: command b1, one byte of payload, 0 for not stored. Had the host believed
    // the waiting reply, whose payload is 1, it would have reported success.
    reply(report("\x07\xb1\x01\x00\x00"s));
    Finished result = finish_program(host, 0, 20000);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "hid_host: the agent did not store the key\n");
}

TEST_F(PlayedDevice, ReplyThatMakesNoSenseFails) {
    Running host =
        start_host(device, {{host_end, agent_uevent()}}, {"store-key", write_key_file(KEY)});
    // The content doesn't matter here; the call waits for the request, so that the reply is not
    // taken for one left from earlier.
    read_request();
    // The command and length fit the request, but the payload 5 is neither 1 (stored) nor 0 (not
    // stored).
    reply(report("\x07\xb1\x01\x00\x05"s));
    Finished result = finish_program(host, 0, 20000);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_host: the reply does not answer the request\n");
}

} // namespace
