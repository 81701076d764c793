// The station's pure pieces: its command line and the reading of one key line.
#include "key_file.h"
#include "station_args.h"

#include "argv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct KeyLineCase {
    std::string line;
    KeyLine kind;
    std::string key; // or the reason
};

class KeyLines : public testing::TestWithParam<KeyLineCase> {};

TEST_P(KeyLines, ReadAsKeyBlankOrMalformed) {
    const KeyLineCase &c = GetParam();
    std::string key;
    const char *why = "";
    EXPECT_EQ(parse_key_line(c.line, &key, &why), c.kind);
    EXPECT_EQ(c.kind == KeyLine::MALFORMED ? std::string(why) : key, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyLines,
    testing::Values(KeyLineCase{"00", KeyLine::KEY, "00"},
                    KeyLineCase{"  DeadBEEF\r", KeyLine::KEY, "deadbeef"},
                    KeyLineCase{std::string(1020, 'A'), KeyLine::KEY, std::string(1020, 'a')},
                    KeyLineCase{"", KeyLine::BLANK, ""}, KeyLineCase{" \t\r", KeyLine::BLANK, ""},
                    KeyLineCase{std::string(1022, 'a'), KeyLine::MALFORMED,
                                "longer than 510 bytes"},
                    KeyLineCase{"abc", KeyLine::MALFORMED, "an odd number of hexadecimal digits"},
                    KeyLineCase{"ab cd", KeyLine::MALFORMED, "not hexadecimal"},
                    KeyLineCase{"0x1234", KeyLine::MALFORMED, "not hexadecimal"}));

struct ArgsCase {
    std::vector<const char *> words;
    const char *error = nullptr;
    StationCommand command = StationCommand::NONE;
    std::string db = "station.db";
    std::string operand = ""; // import's file, or provision's device
};

class Args : public testing::TestWithParam<ArgsCase> {};

TEST_P(Args, ReadIntoOneRecord) {
    const ArgsCase &c = GetParam();
    std::vector<char *> argv = argv_of("hid_station", c.words);
    StationArgs args;
    const char *error = nullptr;
    int status = parse_station_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error);
    if (c.error != nullptr) {
        EXPECT_EQ(status, -1);
        EXPECT_STREQ(error, c.error);
        return;
    }
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(args.command, c.command);
    EXPECT_EQ(args.db, c.db);
    const char *operand = args.key_file != nullptr ? args.key_file : args.device;
    EXPECT_EQ(operand != nullptr ? operand : "", c.operand);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Args,
    testing::Values(
        ArgsCase{{"init"}, nullptr, StationCommand::INIT},
        ArgsCase{{"--db", "postgresql:///pool", "import", "keys.txt"},
                 nullptr,
                 StationCommand::IMPORT,
                 "postgresql:///pool",
                 "keys.txt"},
        ArgsCase{{"provision", "-d", "/dev/hidraw2", "--timeout", "300"},
                 nullptr,
                 StationCommand::PROVISION,
                 "station.db",
                 "/dev/hidraw2"},
        ArgsCase{{"status", "--help"}, nullptr, StationCommand::HELP},
        ArgsCase{{}, "no command given"}, ArgsCase{{"erase"}, "unknown command"},
        ArgsCase{{"import"}, "wrong number of operands"},
        ArgsCase{{"status", "extra"}, "wrong number of operands"},
        ArgsCase{{"status", "-d", "/dev/hidraw0"}, "-d, --usb-id and --timeout are for provision"},
        ArgsCase{{"--db"}, "option needs a value"}, ArgsCase{{"--force", "init"}, "unknown option"},
        ArgsCase{{"provision", "--timeout", "0"}, "--timeout wants whole seconds, 1 to 86400"},
        ArgsCase{{"provision", "--usb-id", "1d6b"}, "--usb-id wants VVVV:PPPP in hexadecimal"}));

} // namespace
