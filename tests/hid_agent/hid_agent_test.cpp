// The agent's pure pieces, called directly: the hex trace, the chip id reply, and the reading
// of MTD listing lines.
#include "console.h"
#include "hid_agent.h"
#include "key_partition.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

// These tests call the agent's functions in their own process, without starting the agent. Printed
// text is captured through console_of, and the chip id reply is read from the global hid_data
// after read_chip_uuid has filled it. The simulated chip takes its id from an environment
// variable, so each case sets that before the call. The MTD functions are checked by return value
// and by the fields they fill in.
int hidg_fd = -1; // the entry's, which this program does not link

using namespace std::string_literals;

namespace {

// Gives the values 0 to count - 1, so the string starts with a zero byte and its length must
// travel with it. bytes_upto(17) ends in 0x10.
std::string bytes_upto(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

struct HexCase {
    const char *label;
    std::string bytes;
    std::string console;
};

class DumpHex : public testing::TestWithParam<HexCase> {};

TEST_P(DumpHex, PrintsHeaderThenSixteenBytesALine) {
    const HexCase &c = GetParam();
    // The length is passed separately, so zero bytes inside the data are dumped like others.
    std::string printed =
        console_of([&] { dump_hex(c.label, c.bytes.data(), static_cast<int>(c.bytes.size())); });
    EXPECT_EQ(printed, c.console);
}

// No bytes give the header and no row. Sixteen bytes fill one row without opening an empty second
// one; the seventeenth starts a new row. The bytes ff and 80 must print as two digits even where
// char is signed.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpHex,
    testing::Values(HexCase{"r_buff", "", "r_buff len 0 \r\n\r\n"},
                    HexCase{"r_buff", "\xb0\x00\x00"s, "r_buff len 3 \r\n\r\nb0 00 00 \r\n"},
                    HexCase{"x", "\xff\x7f\x80\x0a", "x len 4 \r\n\r\nff 7f 80 0a \r\n"},
                    HexCase{"r_buff", bytes_upto(16),
                            "r_buff len 16 \r\n\r\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e "
                            "0f \r\n"},
                    HexCase{"r_buff", bytes_upto(17),
                            "r_buff len 17 \r\n\r\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e "
                            "0f \r\n10 \r\n"}));

TEST(DumpHex, FullReportIsThirtyThreeLines) {
    std::string printed = console_of([] {
        // The braces zero the request, so each byte prints as "00 " and the size below can be
        // computed.
        HidRequest r{};
        dump_hex("r_buff", &r, HID_REPORT_SIZE);
    });
    // The header is 17 characters long, which is the first term of the sum below: 17 + 66 + 1539 +
    // 2 = 1624.
    EXPECT_EQ(printed.rfind("r_buff len 513 \r\n", 0), 0u);
    // 32 full lines of 16, then one of 1: each line "\r\n" + 3 characters a byte.
    EXPECT_EQ(printed.size(), 17 + 33 * 2 + 513 * 3 + 2);
    EXPECT_EQ(printed.substr(printed.size() - 7), "\r\n00 \r\n");
}

// The end-to-end tests have a struct of the same name. Both sit in unnamed namespaces, so they are
// separate types and may differ.
struct UuidCase {
    const char *setting; // the simulated chip's id, or "fail"
    std::string text;    // in the reply
    std::string console;
};

class ChipUuid : public testing::TestWithParam<UuidCase> {};

TEST_P(ChipUuid, ReplyCarriesTheIdAsHexText) {
    const UuidCase &c = GetParam();
    // The last argument, 1, overwrites the id that an earlier case left in the environment.
    setenv("SIM_CHIP_UUID", c.setting, 1);
    // Fills the report with a non-zero pattern first. The comparison covers all 513 bytes, so it
    // holds only if read_chip_uuid also clears what lies behind the text.
    std::memset(&hid_data, 0x55, sizeof hid_data);
    EXPECT_EQ(console_of([] { read_chip_uuid(); }), c.console);

    std::string report(reinterpret_cast<const char *>(&hid_data), HID_REPORT_SIZE);
    // The explicit length 4 keeps the closing zero byte of the header, which a plain C string
    // would lose.
    std::string expected = std::string("\x07\xb0\x10\x00", 4) + c.text;
    expected.resize(HID_REPORT_SIZE, '\0');
    EXPECT_EQ(report, expected);
}

// A failed read and an id of zero both reply "0"; only the console line tells them apart.
INSTANTIATE_TEST_SUITE_P(Table, ChipUuid,
                         testing::Values(UuidCase{"ab", "ab", "UUID: 000000ab\n"},
                                         UuidCase{"0", "0", "UUID: 00000000\n"},
                                         UuidCase{"fedcba9876543210", "fedcba9876543210",
                                                  "UUID: fedcba9876543210\n"},
                                         UuidCase{"fail", "0", "Get UUID Fail\n"}));

struct LineCase {
    const char *line;
    bool complete;      // four columns that fit
    const char *device; // first column when complete
    const char *name;   // fourth column when complete
};

class ListingLine : public testing::TestWithParam<LineCase> {};

TEST_P(ListingLine, SplitsIntoFourColumnsThatFit) {
    const LineCase &c = GetParam();
    KeyPartition part;
    // The pattern makes a stray write visible: path must still start with 0x5a after the split,
    // for refused lines too.
    std::memset(&part, 0x5a, sizeof part);
    ASSERT_EQ(split_listing_line(c.line, &part), c.complete) << c.line;
    if (c.complete) {
        EXPECT_STREQ(part.device, c.device);
        EXPECT_STREQ(part.name, c.name);
    }
    // Whatever the line, nothing is written past a field: path was never touched.
    EXPECT_EQ(part.path[0], 0x5a);
}

// Blanks and tabs separate columns in runs of any length, leading ones are skipped and words after
// the fourth column are ignored. The quotes stay part of the name. A column that is too long
// refuses the line instead of being cut: a device of 23 characters fits, one of 24 does not, and
// neither does the 30-character name.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingLine,
    testing::Values(
        LineCase{"mtd3: 00100000 00010000 \"KEY_CUST\"\n", true, "mtd3:", "\"KEY_CUST\""},
        LineCase{"  mtd3:\t1 2   \"a\"  extra words\n", true, "mtd3:", "\"a\""},
        LineCase{"mtd3: 00100000 00010000\n", false, "", ""}, LineCase{"", false, "", ""},
        LineCase{"mtd3: 1 2 \"KEY_CUST_IS_A_VERY_LONG_NAME\"", false, "", ""},
        LineCase{"mtd_23_characters_long: 1 2 \"x\"", true, "mtd_23_characters_long:", "\"x\""},
        LineCase{"mtd_24_characters_long_: 1 2 \"x\"", false, "", ""}));

struct IndexCase {
    const char *device;
    int index;
};

class PartitionIndex : public testing::TestWithParam<IndexCase> {};

TEST_P(PartitionIndex, IsTheNumberAfterTheLastDOrK) {
    EXPECT_EQ(partition_index(GetParam().device), GetParam().index) << GetParam().device;
}

// In "mtdblock3:" the digits follow the k, in "mtd12:" the d. The result is -1 when no such letter
// exists, no digit follows it, something else comes first as in "mtdx4:", or the number is as long
// as 123456. Index 0 is a valid partition, so callers must test for -1 and not for zero.
INSTANTIATE_TEST_SUITE_P(Table, PartitionIndex,
                         testing::Values(IndexCase{"mtd3:", 3}, IndexCase{"mtd0:", 0},
                                         IndexCase{"mtd12:", 12}, IndexCase{"mtdblock3:", 3},
                                         IndexCase{"mtdblock15:", 15}, IndexCase{"mtd:", -1},
                                         IndexCase{"3:", -1}, IndexCase{"d", -1}, IndexCase{"", -1},
                                         IndexCase{"mtdx4:", -1}, IndexCase{"mtd123456:", -1}));

} // namespace
