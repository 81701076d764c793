// The real hid_agent on simulated NOR flash: finding the key partition, burning the key record
// with read-back verification, and the readkey dump. After every test, every partition other
// than the key's is exactly as it was.
#include "device.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

using namespace std::string_literals;

namespace {

// Runs the agent on a simulated device and compares up to four things with exact expectations: the
// reply report, the console text, the flash image and the log of flash operations. SetUp builds
// the partitions; a test then changes the listing, the faults or an image, and does so before the
// agent starts. Burning tests go through burn(), which sends one key request and keeps the
// console; lookup and dump tests run the agent with a readkey word and read its output directly.
// The expected texts are put together from shared pieces such as START and LOOKUP, so a changed
// message is edited in one place. TearDown then compares the neighbouring partitions with their
// patterns.
constexpr std::uint32_t BLOCK = 0x1000;
// Must agree with the KEY_CUST line of LISTING and with the literal 2 in the fault lines and in
// the expected "mtd2" logs; changing it alone breaks them.
constexpr int KEY_MTD = 2;
const std::string START = "start HID test \r\n";

// Sizes are hexadecimal: 00004000 is 4 * BLOCK, as SetUp creates the partitions. KEY_CUST2 stands
// before KEY_CUST on purpose of the check: a lookup by prefix would stop at mtd1 and the burn
// would land there.
const std::string LISTING = "dev:    size   erasesize  name\n"
                            "mtd0: 00004000 00001000 \"boot\"\n"
                            "mtd1: 00004000 00001000 \"KEY_CUST2\"\n"
                            "mtd2: 00004000 00001000 \"KEY_CUST\"\n"
                            "mtd3: 00004000 00001000 \"data\"\n";
// What the lookup prints for LISTING. The header line has no "mtd" and is not traced, and neither
// is mtd3, because the search stops at the match. Tests of an open that fails cut this text at
// "flash type", which is printed after the open.
const std::string LOOKUP = "[Orvel] mtd0: 00004000 00001000 \"boot\"\n"
                           "[Orvel] mtd1: 00004000 00001000 \"KEY_CUST2\"\n"
                           "[Orvel] mtd2: 00004000 00001000 \"KEY_CUST\"\n"
                           "find KEY_CUST partition\n2\nmtdname: /dev/mtd2\n"
                           "flash type: 3,size: 4000,erasesize: 1000\n";
// The trace of a request for a two-byte key: the command byte, then the length with its low byte
// first. The key bytes themselves are not in it.
const std::string KEY_TRACE = "r_buff len 3 \r\n\r\nb1 02 00 \r\n";
const std::string PAYLOAD = "\xc3\x5e"s; // two key bytes that must never reach the console

// The reply is 513 bytes: four fixed bytes, the result (1 stored, 0 not), then zeros. The s suffix
// matters, since a plain literal would end at its first zero byte and lose the result.
std::string burn_reply(bool stored) {
    std::string report = "\x07\xb1\x01\x00"s + (stored ? "\x01"s : "\x00"s);
    report.resize(513, '\0');
    return report;
}

// Two length bytes, low one first, then the payload: 510 is 0x1fe and gives fe 01. The braces make
// a string of two characters; with parentheses the same arguments would mean a count and a fill
// character.
std::string record(const std::string &payload) {
    return std::string{static_cast<char>(payload.size() & 0xff),
                       static_cast<char>(payload.size() >> 8)} +
           payload;
}

// An erase block holding a record, the rest as the erase left it.
std::string block_with(const std::string &bytes) {
    // The bytes must fit in BLOCK: the subtraction is unsigned, so a longer string would wrap to a
    // huge count instead of giving no padding.
    return bytes + std::string(BLOCK - bytes.size(), '\xff');
}

// The descriptor numbers the agent prints depend on what the process holds open; not checked.
std::string without_fd_numbers(const std::string &text) {
    // Covers both places where a number is printed: "fd: " in the dump and "WriteFd = " in the
    // erase failure.
    static const std::regex numbers("(fd: |WriteFd = )[0-9]+");
    // Keeps the label and replaces the whole number, so "fd: 5" and "fd: 12" both become "fd: N".
    return std::regex_replace(text, numbers, "$1N");
}

// The device of one test and the helpers that drive the agent on it. Googletest makes a new object
// for each test and each table case, so faults and images do not carry over.
class Flash : public testing::Test {
  protected:
    // Runs before the test's body, which may therefore replace the listing or add a partition
    // under the same number to get another size or content.
    void SetUp() override {
        device = make_device();
        device.listing = LISTING;
        // Partitions around the key's, each of its own pattern; the key's is not erased.
        for (int index : {0, 1, 3})
            add_flash(device, index, 4 * BLOCK, BLOCK, static_cast<std::uint8_t>(0xa0 + index));
        // 0x5a differs from erased flash (0xff) and from the neighbours' patterns, so a block that
        // was erased, written or left alone can be told apart.
        add_flash(device, KEY_MTD, 4 * BLOCK, BLOCK, 0x5a);
    }
    // Checks with EXPECT rather than ASSERT, so the device is removed even when a partition
    // differs. A test must not change mtd0, mtd1 or mtd3 itself.
    void TearDown() override {
        for (int index : {0, 1, 3})
            EXPECT_EQ(flash_image(device, index),
                      std::string(4 * BLOCK, static_cast<char>(0xa0 + index)))
                << "partition mtd" << index << " was touched";
        remove_device(device);
    }

    // Sends one key request and returns the reply; the agent's console lands in console.
    std::optional<std::string> burn(const std::string &request) {
        // One agent serves one request. The reply is read before the agent is stopped, and the
        // console is complete only after the stop.
        Agent agent = start_agent(device, {"data"});
        // EXPECT, because ASSERT returns without a value and can't be used in a function that
        // returns one.
        EXPECT_TRUE(send_request(agent, request));
        std::optional<std::string> reply = receive_reply(agent);
        // Overwrites the text of an earlier burn, so a test that burns twice checks the console
        // after each.
        console = without_fd_numbers(stop_agent(agent).out);
        return reply;
    }

    // Counts in BLOCK steps: block 1 starts at 0x1000. For the NAND partition use nand_block,
    // whose step is larger.
    std::string key_block(int block) {
        return flash_image(device, KEY_MTD).substr(static_cast<std::size_t>(block) * BLOCK, BLOCK);
    }

    // Its listing stands for /proc/mtd, and its config takes the fault lines, whose first number
    // is the partition and whose second, where there is one, the erase block.
    SimDevice device;
    // Standard output of the last burn, descriptor numbers replaced by N. Tests that call
    // run_agent leave it empty and look at the run's own output.
    std::string console;
};

struct StoreCase {
    std::string payload;
};

class StoreKey : public Flash, public testing::WithParamInterface<StoreCase> {};

// The normal case, seen from all sides: the reply, the record in block 0, the other blocks
// untouched, the console and the order of the flash operations.
TEST_P(StoreKey, WritesTheRecordAtTheStartOfTheFirstBlock) {
    const std::string &payload = GetParam().payload;
    std::string n = std::to_string(payload.size());
    // The record's length in flash: two length bytes and the payload.
    std::string n_plus_2 = std::to_string(payload.size() + 2);

    EXPECT_EQ(burn(key_request(payload)), burn_reply(true));
    // The rest of the block must be 0xff, which shows that it was erased before the write, since
    // SetUp filled it with 0x5a.
    EXPECT_EQ(key_block(0), block_with(record(payload)));
    for (int block = 1; block < 4; ++block)
        EXPECT_EQ(key_block(block), std::string(BLOCK, '\x5a')) << "block " << block;

    // Rebuilds the two length bytes as the agent prints them. For 510 (0x1fe) the low byte gives
    // "fe" and the high byte "01"; for an empty payload both are "00". The high byte is written as
    // "0" and a decimal digit, which holds for lengths below 2560.
    std::string request_trace = "r_buff len 3 \r\n\r\nb1 " +
                                std::string(1, "0123456789abcdef"[(payload.size() >> 4) & 0xf]) +
                                std::string(1, "0123456789abcdef"[payload.size() & 0xf]) + " 0" +
                                std::to_string(payload.size() >> 8) + " \r\n";
    EXPECT_EQ(console, START + request_trace + LOOKUP + "write block: 0,offset: 0\n" +
                           "hid_data.data len " + n + " \r\nBuffer len " + n_plus_2 + " \r\n");
    // The erase comes before the write, and the read back covers just the bytes written, not the
    // whole block.
    EXPECT_EQ(flash_log(device),
              (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                        "erase mtd2 0x0 0x1000", "write mtd2 0x0 " + n_plus_2,
                                        "read mtd2 0x0 " + n_plus_2, "close mtd2"}));
}

// Counts 1 to 255 and starts again at 1, so 510 bytes hold each value exactly twice. With no zero
// in it, a payload byte lost and left zero shows up.
std::string every_byte_but_zero(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(1 + i % 255));
    return bytes;
}

// Two bytes, none, and 510, the longest key accepted. The empty key still writes a record: its two
// length bytes, both zero.
INSTANTIATE_TEST_SUITE_P(Table, StoreKey,
                         testing::Values(StoreCase{PAYLOAD}, StoreCase{""},
                                         StoreCase{every_byte_but_zero(510)}));

// A wrong read back is not a failure of the burn: the agent moves on to the next erase block and
// replies as stored once that one reads back right.
TEST_F(Flash, BlockThatReadsBackWrongIsSkipped) {
    device.config.push_back("fault readback 2 0");
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(true));
    EXPECT_EQ(key_block(1), block_with(record(PAYLOAD)));
    EXPECT_EQ(key_block(2), std::string(BLOCK, '\x5a'));
    // The offset is printed in hexadecimal: block 1 is at 1000. "Buffer len" appears for block 0
    // too, as it is printed after the read and before the outcome of the comparison counts.
    EXPECT_EQ(console,
              START + KEY_TRACE + LOOKUP +
                  "write block: 0,offset: 0\nhid_data.data len 2 \r\nBuffer len 4 \r\n"
                  "write block: 1,offset: 1000\nhid_data.data len 2 \r\nBuffer len 4 \r\n");
    // Both attempts use the same open partition; block 1 is erased only after block 0 has failed
    // its read back.
    EXPECT_EQ(flash_log(device), (std::vector<std::string>{
                                     "open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                     "erase mtd2 0x0 0x1000", "write mtd2 0x0 4", "read mtd2 0x0 4",
                                     "erase mtd2 0x1000 0x1000", "write mtd2 0x1000 4",
                                     "read mtd2 0x1000 4", "close mtd2"}));
}

TEST_F(Flash, ShortRequestStoresMissingBytesAsZero) {
    // The request says six bytes and carries two; the length it states decides the size of the
    // record.
    EXPECT_EQ(burn(key_request_with_len(6, "ab")), burn_reply(true));
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // unsplit, "ab" would become part of \x00.
    EXPECT_EQ(key_block(0), block_with("\x06\x00"
                                       "ab\0\0\0\0"s));
}

TEST_F(Flash, TwoByteRequestIsTracedAsReceived) {
    EXPECT_EQ(burn("\xb1\x02"s), burn_reply(true)); // the length's high byte never came: zero
    // 25 is the length of the expected trace: 15 characters for the first line with its line end,
    // 2 for the empty line and 8 for the bytes received.
    EXPECT_EQ(console.substr(0, START.size() + 25), START + "r_buff len 2 \r\n\r\nb1 02 \r\n");
    EXPECT_EQ(key_block(0), block_with("\x02\x00\x00\x00"s));
}

// A failure while burning PAYLOAD: the faults to set, the console text after LOOKUP, and the flash
// operations between getinfo and close, which the test itself adds around them.
struct FailCase {
    const char *what;
    std::vector<std::string> faults;
    std::string console_after_lookup;
    std::vector<std::string> flash_ops_after_open;
};

class BurnFailure : public Flash, public testing::WithParamInterface<FailCase> {};

// Unlike a wrong read back, a failed erase, write or read ends the burn at once: no further block
// is tried.
TEST_P(BurnFailure, StopsAtTheFailureAndRepliesZero) {
    const FailCase &c = GetParam();
    // Names the case in a failure message, where the table would show just its index.
    SCOPED_TRACE(c.what);
    for (const std::string &fault : c.faults)
        device.config.push_back(fault);
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_EQ(console, START + KEY_TRACE + LOOKUP + c.console_after_lookup);
    std::vector<std::string> ops = {"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2"};
    ops.insert(ops.end(), c.flash_ops_after_open.begin(), c.flash_ops_after_open.end());
    // The partition is closed after each of these failures, too.
    ops.push_back("close mtd2");
    EXPECT_EQ(flash_log(device), ops);
}

const std::string BLOCK0 = "write block: 0,offset: 0\n";
// Printed before the write, so it is also there when the write fails. "Buffer len" follows a read
// that succeeded and is missing from the write and read cases.
const std::string WROTE = "hid_data.data len 2 \r\n";

// The second case needs the read-back fault on block 0 to get the agent to block 1, where the
// erase then fails.
INSTANTIATE_TEST_SUITE_P(
    Table, BurnFailure,
    testing::Values(
        FailCase{"erase",
                 {"fault erase 2 0"},
                 BLOCK0 + "  (0)\nFlash erase failed (5), WriteFd = N, EraseAddr_now=0x0\n",
                 {"erase mtd2 0x0 0x1000"}},
        FailCase{"erase of the second block",
                 {"fault readback 2 0", "fault erase 2 1"},
                 BLOCK0 + WROTE + "Buffer len 4 \r\nwrite block: 1,offset: 1000\n" +
                     "  (0)\nFlash erase failed (5), WriteFd = N, EraseAddr_now=0x1000\n",
                 {"erase mtd2 0x0 0x1000", "write mtd2 0x0 4", "read mtd2 0x0 4",
                  "erase mtd2 0x1000 0x1000"}},
        FailCase{"write",
                 {"fault write 2"},
                 BLOCK0 + WROTE + "write fd fail\n",
                 {"erase mtd2 0x0 0x1000", "write mtd2 0x0 4"}},
        FailCase{"read",
                 {"fault read 2"},
                 BLOCK0 + WROTE + "read fd fail\n",
                 {"erase mtd2 0x0 0x1000", "write mtd2 0x0 4", "read mtd2 0x0 4"}}));

// With one erase block there is nowhere to go after the wrong read back. The listing still gives
// 0x4000 bytes, so the search for a block must end by the size the device reports.
TEST_F(Flash, NoBlockThatReadsBackRightRepliesZero) {
    add_flash(device, KEY_MTD, BLOCK, BLOCK, 0x5a); // one erase block only
    device.config.push_back("fault readback 2 0");
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_NE(console.find("Buffer len 4 \r\n"), std::string::npos);
    EXPECT_EQ(console.find("write block: 1"), std::string::npos);
}

// 2048 bytes can't hold one erase block of 4096, so the partition is opened, measured and closed
// without an erase that would run past its end.
TEST_F(Flash, PartitionSmallerThanABlockIsNotErased) {
    add_flash(device, KEY_MTD, BLOCK / 2, BLOCK, 0x5a);
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_EQ(flash_image(device, KEY_MTD), std::string(BLOCK / 2, '\x5a'));
    EXPECT_EQ(flash_log(device),
              (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                        "close mtd2"}));
}

// When the geometry can't be read, size and erase size count as zero, which leaves no block to
// try; the key partition keeps its contents.
TEST_F(Flash, UnknownGeometryErasesNothing) {
    device.config.push_back("fault getinfo 2");
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_NE(console.find("MEMGETINFO failed for /dev/mtd2 (5)\n"
                           "flash type: 0,size: 0,erasesize: 0\n"),
              std::string::npos);
    EXPECT_EQ(flash_image(device, KEY_MTD), std::string(4 * BLOCK, '\x5a'));
}

TEST_F(Flash, OversizeKeyIsRefusedWithoutTouchingFlash) {
    // The stated length, 511, is what gets refused: the body holds 510 bytes. The log stays empty
    // because the check comes before even /proc/mtd is opened.
    EXPECT_EQ(burn(key_request_with_len(511, std::string(510, '\x33'))), burn_reply(false));
    EXPECT_EQ(console,
              START +
                  "r_buff len 3 \r\n\r\nb1 ff 01 \r\nkey length 511 refused: at most 510 bytes\n");
    EXPECT_TRUE(flash_log(device).empty());
}

// Two burns on the same device: first a listing without the key partition, then no listing at all.
// Both reply zero, each with its own message.
TEST_F(Flash, MissingListingOrPartitionRepliesZero) {
    device.listing = "mtd0: 00004000 00001000 \"boot\"\n";
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_EQ(console, START + KEY_TRACE + "[Orvel] mtd0: 00004000 00001000 \"boot\"\n" +
                           "KEY_CUST partition not found\n");

    device.listing.reset();
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_EQ(console, START + KEY_TRACE + "Read /proc/mtd failed\n");
    EXPECT_EQ(flash_image(device, KEY_MTD), std::string(4 * BLOCK, '\x5a'));
}

// Does not use burn(), which expects to stop a running agent; here the agent ends by itself and
// its exit status is part of the check.
TEST_F(Flash, UnopenableKeyPartitionEndsTheAgentWithoutReply) {
    device.config.push_back("fault open 2");
    Agent agent = start_agent(device, {"data"});
    ASSERT_TRUE(send_request(agent, key_request(PAYLOAD)));
    Finished run = finish_program(agent.proc, 0, 20000);
    EXPECT_EQ(run.status, 255);
    // The open fails before the geometry is read, so the output stops ahead of the "flash type"
    // line.
    EXPECT_EQ(run.out, START + KEY_TRACE + LOOKUP.substr(0, LOOKUP.find("flash type")));
    EXPECT_EQ(run.err, "fail to open\n: No such device\n");
    EXPECT_FALSE(receive_reply(agent, 100)) << "no reply";
    // stop_agent is not called in this test, so it closes the host's end itself.
    close(agent.host_fd);
}

// mtd1 is listed as well, so a lookup that took just the first digit of 12 would open an existing
// partition and not the right one.
TEST_F(Flash, PartitionNumberedTwelveIsOpenedAsMtd12) {
    device.listing = "mtd1: 00004000 00001000 \"env\"\n"
                     "mtd12: 00004000 00001000 \"KEY_CUST\"\n";
    add_flash(device, 12, 4 * BLOCK, BLOCK, 0x5a);
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(true));
    EXPECT_NE(console.find("find KEY_CUST partition\n12\nmtdname: /dev/mtd12\n"),
              std::string::npos);
    // Four bytes: two of length and the two of PAYLOAD.
    EXPECT_EQ(flash_image(device, 12).substr(0, 4), record(PAYLOAD));
    EXPECT_EQ(flash_image(device, KEY_MTD), std::string(4 * BLOCK, '\x5a'));
}

// --- NAND: whole pages, bad blocks ---

constexpr std::uint32_t NAND_BLOCK = 0x4000;

// The write must be a multiple of the page size: a payload of 300 makes a record of 302 bytes,
// which takes two pages of 256, so 512 are written.
struct NandCase {
    std::string payload;
    std::uint32_t pagesize;
    std::size_t written; // bytes of the one write: the record padded to whole pages
};

class NandStore : public Flash, public testing::WithParamInterface<NandCase> {
  protected:
    // The key partition on NAND of four erase blocks; block 0 may be bad.
    void use_nand(std::uint32_t pagesize) {
        // Takes the place of the NOR partition from SetUp. The size, 4 * 0x4000 = 0x10000, has to
        // match the listing set below.
        add_nand(device, KEY_MTD, 4 * NAND_BLOCK, NAND_BLOCK, pagesize);
        device.listing = "mtd2: 00010000 00004000 \"KEY_CUST\"\n";
    }
    // The same as key_block, in steps of the NAND erase block: block 1 starts at 0x4000.
    std::string nand_block(int block) {
        return flash_image(device, KEY_MTD)
            .substr(static_cast<std::size_t>(block) * NAND_BLOCK, NAND_BLOCK);
    }
};

const std::string NAND_LOOKUP = "[Orvel] mtd2: 00010000 00004000 \"KEY_CUST\"\n"
                                "find KEY_CUST partition\n2\nmtdname: /dev/mtd2\n"
                                "flash type: 4,size: 10000,erasesize: 4000\n";

TEST_P(NandStore, WritesTheRecordPaddedToWholePages) {
    const NandCase &c = GetParam();
    use_nand(c.pagesize);
    EXPECT_EQ(burn(key_request(c.payload)), burn_reply(true));
    std::string expected = record(c.payload);
    // Padding and erased flash are both 0xff, so the image can't show how much was written; the
    // size in the log below does.
    expected.resize(NAND_BLOCK, '\xff');
    EXPECT_EQ(nand_block(0), expected);
    std::string n_plus_2 = std::to_string(c.payload.size() + 2);
    // Each block is asked whether it is bad before it is erased. The write is padded to whole
    // pages, while the read back takes the record alone.
    EXPECT_EQ(flash_log(device),
              (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                        "isbad mtd2 0x0", "erase mtd2 0x0 0x4000",
                                        "write mtd2 0x0 " + std::to_string(c.written),
                                        "read mtd2 0x0 " + n_plus_2, "close mtd2"}));
    // The console is the NOR one: the padding is not the host's business.
    EXPECT_NE(console.find(NAND_LOOKUP + "write block: 0,offset: 0\nhid_data.data len " +
                           std::to_string(c.payload.size()) + " \r\nBuffer len " + n_plus_2 +
                           " \r\n"),
              std::string::npos)
        << console;
}

// A short record in a large page, a record of exactly one page (510 + 2 = 512), and one that
// spills into a second page.
INSTANTIATE_TEST_SUITE_P(Table, NandStore,
                         testing::Values(NandCase{PAYLOAD, 2048, 2048},
                                         NandCase{every_byte_but_zero(510), 512, 512},
                                         NandCase{every_byte_but_zero(300), 256, 512}));

TEST_F(NandStore, BadBlockIsSkippedAndLeftAlone) {
    use_nand(512);
    device.config.push_back("fault bad 2 0");
    // Block 0 gets a pattern of its own, so that an erase or a write of the bad block would be
    // seen.
    set_flash_image(device, KEY_MTD,
                    std::string(NAND_BLOCK, '\x5a') + std::string(3 * NAND_BLOCK, '\xff'));
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(true));
    EXPECT_EQ(nand_block(0), std::string(NAND_BLOCK, '\x5a'));
    std::string expected = record(PAYLOAD);
    expected.resize(NAND_BLOCK, '\xff');
    EXPECT_EQ(nand_block(1), expected);
    EXPECT_EQ(console, START + KEY_TRACE + NAND_LOOKUP +
                           "skip bad block: 0,offset: 0\nwrite block: 1,offset: 4000\n"
                           "hid_data.data len 2 \r\nBuffer len 4 \r\n");
    // No erase, write or read of block 0: the answer to isbad alone moves the agent on to 0x4000.
    EXPECT_EQ(
        flash_log(device),
        (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                  "isbad mtd2 0x0", "isbad mtd2 0x4000", "erase mtd2 0x4000 0x4000",
                                  "write mtd2 0x4000 512", "read mtd2 0x4000 4", "close mtd2"}));
}

// The page size is rejected before any block is looked at: the log has neither isbad nor erase,
// and the partition stays as created.
TEST_F(NandStore, PageLargerThanTheAgentCanPadIsRefused) {
    use_nand(32768);
    EXPECT_EQ(burn(key_request(PAYLOAD)), burn_reply(false));
    EXPECT_NE(console.find("write size 32768 not supported\n"), std::string::npos);
    EXPECT_EQ(flash_image(device, KEY_MTD), std::string(4 * NAND_BLOCK, '\xff'));
    EXPECT_EQ(flash_log(device),
              (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                        "close mtd2"}));
}

// --- the lookup, seen through readkey ---

struct LookupCase {
    const char *what;
    std::string listing;
    std::string console; // between the start line and the geometry line
    int opened;          // the partition opened, or -1
};

class Lookup : public Flash, public testing::WithParamInterface<LookupCase> {};

// Uses readkey because it runs the same lookup as a burn but writes nothing, so each case can
// bring a listing of its own.
TEST_P(Lookup, TracesLinesWithMtdUntilTheKeyPartition) {
    const LookupCase &c = GetParam();
    SCOPED_TRACE(c.what);
    device.listing = c.listing;
    // For the case that finds mtd12; the others leave it unopened.
    add_flash(device, 12, 4 * BLOCK, BLOCK, 0x5a);
    Finished run = run_agent(device, {"readkey"});
    EXPECT_EQ(run.status, 0);
    // Without a key partition there is no "flash type": find gives npos and the whole output is
    // compared.
    std::string out = run.out.substr(0, run.out.find("flash type"));
    EXPECT_EQ(out, START + c.console);
    std::vector<std::string> log = flash_log(device);
    // The first entry is the open of /proc/mtd, the second the partition's; a log of one entry
    // means that nothing was opened.
    std::string opened = log.size() > 1 ? log[1] : "";
    EXPECT_EQ(opened, c.opened < 0 ? "" : "open mtd" + std::to_string(c.opened) + " O_RDWR|O_SYNC");
}

// 40 lines of 34 characters, 1360 in all, none of them the key's; the case appends the key line,
// so the whole listing has to be read to find it.
std::string many_partitions() {
    std::string listing;
    for (int i = 20; i < 60; ++i)
        listing +=
            "mtd" + std::to_string(i) + ": 00001000 00001000 \"part" + std::to_string(i) + "\"\n";
    return listing;
}

// The traces for many_partitions; the two loops must keep the same range and text.
std::string many_traces() {
    std::string traces;
    for (int i = 20; i < 60; ++i)
        traces += "[Orvel] mtd" + std::to_string(i) + ": 00001000 00001000 \"part" +
                  std::to_string(i) + "\"\n";
    return traces;
}

const std::string KEY2 = "mtd2: 00004000 00001000 \"KEY_CUST\"\n";
const std::string FOUND2 = "[Orvel] mtd2: 00004000 00001000 \"KEY_CUST\"\n"
                           "find KEY_CUST partition\n2\nmtdname: /dev/mtd2\n";

// In the malformed case, the lines with a missing field or an overlong name are not even traced,
// while "mtd:" without a number is traced but not taken. In the long-line case, 16 characters and
// 111 spaces make exactly 127, so the next piece begins at the key's line and is matched as a line
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, Lookup,
    testing::Values(
        LookupCase{"names that only look alike are skipped",
                   "dev:    size   erasesize  name\nmtd0: 1 2 \"KEY_CUST2\"\nmtd1: 1 2 KEY_CUST\n" +
                       KEY2 + "mtd3: 1 2 \"KEY_CUST\"\n",
                   "[Orvel] mtd0: 1 2 \"KEY_CUST2\"\n[Orvel] mtd1: 1 2 KEY_CUST\n" + FOUND2, 2},
        LookupCase{"lines without mtd are not examined", "blk0: 1 2 \"KEY_CUST\"\n" + KEY2, FOUND2,
                   2},
        LookupCase{"mtdblock names its number through the k", "mtdblock2: 1 2 \"KEY_CUST\"\n",
                   "[Orvel] mtdblock2: 1 2 \"KEY_CUST\"\nfind KEY_CUST partition\n2\n"
                   "mtdname: /dev/mtd2\n",
                   2},
        LookupCase{"two-digit numbers", "mtd12: 1 2 \"KEY_CUST\"\n",
                   "[Orvel] mtd12: 1 2 \"KEY_CUST\"\nfind KEY_CUST partition\n12\n"
                   "mtdname: /dev/mtd12\n",
                   12},
        LookupCase{"malformed lines never match",
                   "mtd1: 1 \"KEY_CUST\"\nmtd1: 1 2 \"KEY_CUST_AND_MUCH_MORE_TEXT\"\n"
                   "mtd: 1 2 \"KEY_CUST\"\n" +
                       KEY2,
                   "[Orvel] mtd: 1 2 \"KEY_CUST\"\n" + FOUND2, 2},
        LookupCase{"a line over 127 characters is read in pieces",
                   "mtd0: 1 2 \"boot\"" + std::string(127 - 16, ' ') + KEY2,
                   "[Orvel] mtd0: 1 2 \"boot\"\n" + FOUND2, 2},
        LookupCase{"a listing longer than one read", many_partitions() + KEY2,
                   many_traces() + FOUND2, 2},
        LookupCase{"no key partition", "mtd0: 1 2 \"boot\"\n",
                   "[Orvel] mtd0: 1 2 \"boot\"\nKEY_CUST partition not found\n", -1}));

// --- the dump ---

class DumpWord : public Flash, public testing::WithParamInterface<const char *> {};

// The block is printed as text, which ends at the first zero byte. For PAYLOAD the record starts
// 02 00, so just \x02 appears and the key bytes stay off the console.
TEST_P(DumpWord, PrintsTheFirstBlockAsText) {
    set_flash_image(device, KEY_MTD, block_with(record(PAYLOAD)) + std::string(3 * BLOCK, '\x5a'));
    Finished run = run_agent(device, {GetParam()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(without_fd_numbers(run.out), START + LOOKUP + "---->>>> Buffer: \x02,fd: N\n");
    EXPECT_EQ(flash_log(device),
              (std::vector<std::string>{"open proc_mtd", "open mtd2 O_RDWR|O_SYNC", "getinfo mtd2",
                                        "read mtd2 0x0 4096", "close mtd2"}));
}

INSTANTIATE_TEST_SUITE_P(Table, DumpWord, testing::Values("readkey", "readkey2"));

// 300 is 0x12c, so the length bytes are 2c 01 and neither ends the text. It goes on through five
// k's to the zero put at payload[5].
TEST_F(Flash, DumpOfALongRecordRunsToTheFirstZeroByte) {
    std::string payload = std::string(300, 'k');
    payload[5] = '\0';
    set_flash_image(device, KEY_MTD, block_with(record(payload)) + std::string(3 * BLOCK, '\0'));
    Finished run = run_agent(device, {"readkey"});
    EXPECT_EQ(without_fd_numbers(run.out),
              START + LOOKUP + "---->>>> Buffer: \x2c\x01kkkkk,fd: N\n");
}

// With no zero byte in the partition, the text must end at the 4096 bytes read, though the
// partition holds 16384.
TEST_F(Flash, DumpOfAnErasedPartitionIsExactly4096Bytes) {
    add_flash(device, KEY_MTD, 4 * BLOCK, BLOCK, 0xff);
    Finished run = run_agent(device, {"readkey"});
    EXPECT_EQ(without_fd_numbers(run.out),
              START + LOOKUP + "---->>>> Buffer: " + std::string(4096, '\xff') + ",fd: N\n");
}

// A dump that meets trouble: faults to set, size of the key partition in bytes, output after the
// lookup, standard error and exit status.
struct DumpCase {
    const char *what;
    std::vector<std::string> faults;
    std::uint32_t size;
    std::string out_after_lookup;
    std::string err;
    int status;
};

class DumpEnd : public Flash, public testing::WithParamInterface<DumpCase> {};

TEST_P(DumpEnd, ReportsAndEnds) {
    const DumpCase &c = GetParam();
    SCOPED_TRACE(c.what);
    add_flash(device, KEY_MTD, c.size, BLOCK, 0x5a);
    for (const std::string &fault : c.faults)
        device.config.push_back(fault);
    Finished run = run_agent(device, {"readkey"});
    // Cut before the geometry line, since each case states its own, and the one whose open fails
    // has none.
    std::string lookup = LOOKUP.substr(0, LOOKUP.find("flash type"));
    EXPECT_EQ(without_fd_numbers(run.out), START + lookup + c.out_after_lookup);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
}

// Only the failed open changes the exit status; an empty partition and a failed read still end
// with 0. Unknown geometry stops a burn but not the dump, which reads its 4096 bytes regardless.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpEnd,
    testing::Values(DumpCase{"empty partition",
                             {},
                             0,
                             "flash type: 3,size: 0,erasesize: 1000\nbuffer fread error \n",
                             "",
                             0},
                    DumpCase{"failed read prints empty text",
                             {"fault read 2"},
                             4 * BLOCK,
                             "flash type: 3,size: 4000,erasesize: 1000\n---->>>> Buffer: ,fd: N\n",
                             "",
                             0},
                    DumpCase{
                        "unknown geometry does not matter",
                        {"fault getinfo 2"},
                        BLOCK,
                        "MEMGETINFO failed for /dev/mtd2 (5)\nflash type: 0,size: 0,erasesize: 0\n"
                        "---->>>> Buffer: " +
                            std::string(4096, '\x5a') + ",fd: N\n",
                        "",
                        0},
                    DumpCase{"device can't be opened",
                             {"fault open 2"},
                             BLOCK,
                             "",
                             "fail to open\n: No such device\n",
                             255}));

// A missing listing ends with status 0, so a caller can learn of it from the console text alone.
TEST_F(Flash, DumpWithoutListingReturnsQuietly) {
    device.listing.reset();
    Finished run = run_agent(device, {"readkey"});
    EXPECT_EQ(run.out, START + "Read /proc/mtd failed\n");
    EXPECT_EQ(run.status, 0);
}

} // namespace
