// The station's pure pieces: its command line and the reading of one key line.
#include "keys/key_file.h"
#include "station_args.h"

#include "argv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct KeyLineCase {
    std::string line;
    KeyLine kind;
    std::string key; // its bytes in lowercase hexadecimal, or the reason
    KeyForm form = KeyForm::HEX;
};

class KeyLines : public testing::TestWithParam<KeyLineCase> {};

TEST_P(KeyLines, ReadAsKeyBlankOrMalformed) {
    const KeyLineCase &c = GetParam();
    std::uint8_t bytes[KEY_LINE_BYTES_MAX];
    int size = -1;
    const char *why = "";
    EXPECT_EQ(parse_key_line(c.line, c.form, bytes, &size, &why), c.kind);
    std::string key;
    for (int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        key += pair;
    }
    EXPECT_EQ(c.kind == KeyLine::MALFORMED ? std::string(why) : key, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyLines,
    testing::Values(
        KeyLineCase{"00", KeyLine::KEY, "00"},
        KeyLineCase{"  DeadBEEF\r", KeyLine::KEY, "deadbeef"},
        KeyLineCase{std::string(1020, 'A'), KeyLine::KEY, std::string(1020, 'a')},
        KeyLineCase{"", KeyLine::BLANK, ""}, KeyLineCase{" \t\r", KeyLine::BLANK, ""},
        KeyLineCase{std::string(1022, 'a'), KeyLine::MALFORMED, "longer than 510 bytes"},
        KeyLineCase{"abc", KeyLine::MALFORMED, "an odd number of hexadecimal digits"},
        KeyLineCase{"ab cd", KeyLine::MALFORMED, "not hexadecimal"},
        KeyLineCase{"0x1234", KeyLine::MALFORMED, "not hexadecimal"},
        // a sealed box: crypto_box_seal's 48 bytes and a key of 1 to 510
        KeyLineCase{std::string(98, 'B'), KeyLine::KEY, std::string(98, 'b'), KeyForm::SEALED},
        KeyLineCase{std::string(1116, 'c'), KeyLine::KEY, std::string(1116, 'c'), KeyForm::SEALED},
        KeyLineCase{std::string(96, 'a'), KeyLine::MALFORMED, "too short for a sealed key",
                    KeyForm::SEALED},
        KeyLineCase{std::string(1118, 'a'), KeyLine::MALFORMED,
                    "longer than a sealed key of 510 bytes", KeyForm::SEALED},
        KeyLineCase{" \r", KeyLine::BLANK, "", KeyForm::SEALED},
        KeyLineCase{"a1b", KeyLine::MALFORMED, "an odd number of hexadecimal digits",
                    KeyForm::SEALED}));

struct ArgsCase {
    std::vector<const char *> words;
    const char *error = nullptr;
    StationCommand command = StationCommand::NONE;
    std::string db = "station.db";
    std::string operand = ""; // import's file, or provision's device
    std::string secret_key = "station.key";
    bool sealed = false;
    bool json = false;
    std::string listen = "127.0.0.1:8080";
    unsigned vendor_id = 0x1d6b, product_id = 0x0104;
    int timeout_s = 0;
    std::string token = "";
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
    EXPECT_EQ(args.secret_key, c.secret_key);
    EXPECT_EQ(args.sealed, c.sealed);
    EXPECT_EQ(args.json, c.json);
    EXPECT_EQ(args.listen, c.listen);
    EXPECT_EQ(args.vendor_id, c.vendor_id);
    EXPECT_EQ(args.product_id, c.product_id);
    EXPECT_EQ(args.timeout_s, c.timeout_s);
    EXPECT_EQ(args.token != nullptr ? args.token : "", c.token);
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
        ArgsCase{.words = {"provision", "-d", "/dev/hidraw2", "--timeout", "300"},
                 .command = StationCommand::PROVISION,
                 .operand = "/dev/hidraw2",
                 .timeout_s = 300},
        ArgsCase{{"status", "--help"}, nullptr, StationCommand::HELP},
        ArgsCase{{}, "no command given"}, ArgsCase{{"erase"}, "unknown command"},
        ArgsCase{{"import"}, "wrong number of operands"},
        ArgsCase{{"status", "extra"}, "wrong number of operands"},
        ArgsCase{{"status", "-d", "/dev/hidraw0"}, "-d is for provision"},
        ArgsCase{{"--db"}, "option needs a value"}, ArgsCase{{"--force", "init"}, "unknown option"},
        ArgsCase{{"provision", "--timeout", "0"}, "--timeout wants whole seconds, 1 to 86400"},
        ArgsCase{{"provision", "--usb-id", "1d6b"}, "--usb-id wants VVVV:PPPP in hexadecimal"},
        ArgsCase{.words = {"--secret-key", "/etc/pool.key", "public-key", "--db", "pool.db"},
                 .command = StationCommand::PUBLIC_KEY,
                 .db = "pool.db",
                 .secret_key = "/etc/pool.key"},
        // With a token, the file holds the secret wrapped by it.
        ArgsCase{.words = {"provision", "--token", "pkcs11:token=line-1", "--secret-key",
                           "/var/lib/station.key"},
                 .command = StationCommand::PROVISION,
                 .secret_key = "/var/lib/station.key",
                 .token = "pkcs11:token=line-1"},
        ArgsCase{.words = {"import", "--sealed", "sealed.txt"},
                 .command = StationCommand::IMPORT,
                 .operand = "sealed.txt",
                 .sealed = true},
        ArgsCase{.words = {"--json", "run", "--usb-id=1209:1", "--timeout", "60"},
                 .command = StationCommand::RUN,
                 .json = true,
                 .vendor_id = 0x1209,
                 .product_id = 0x0001,
                 .timeout_s = 60},
        ArgsCase{.words = {"serve", "--listen", "0.0.0.0:80"},
                 .command = StationCommand::SERVE,
                 .listen = "0.0.0.0:80"},
        // A file whose name begins with '-': after "--", or standard input's "-".
        ArgsCase{.words = {"import", "--", "-keys.txt"},
                 .command = StationCommand::IMPORT,
                 .operand = "-keys.txt"},
        ArgsCase{.words = {"import", "-"}, .command = StationCommand::IMPORT, .operand = "-"},
        ArgsCase{{"provision", "extra", "more", "--help"}, nullptr, StationCommand::HELP},
        ArgsCase{{"provision", "--sealed"}, "--sealed is for import"},
        ArgsCase{{"import", "--json", "keys.txt"}, "--json is for run"},
        ArgsCase{{"run", "-d", "/dev/hidraw0"}, "-d is for provision"},
        ArgsCase{{"status", "--listen", "0.0.0.0:80"}, "--listen is for serve"},
        ArgsCase{{"export", "--timeout", "5"}, "--timeout is for provision and run"},
        // Given explicitly, even the default value is refused where it has no meaning.
        ArgsCase{{"serve", "--usb-id", "1d6b:0104"}, "--usb-id is for provision and run"},
        ArgsCase{{"run", "--json=yes"}, "option takes no value"},
        ArgsCase{{"public-key", "extra"}, "wrong number of operands"},
        ArgsCase{{"import", "a.txt", "b.txt"}, "wrong number of operands"},
        ArgsCase{{"init", "--listen"}, "option needs a value"}));

// The station reads its options in place even where POSIXLY_CORRECT would have getopt stop at
// the command word, as a station script's environment may set it.
TEST(ArgsInOrder, OptionsAfterTheCommandWithPosixlyCorrect) {
    setenv("POSIXLY_CORRECT", "1", 1);
    std::vector<char *> argv = argv_of("hid_station", {"provision", "-d", "/dev/hidraw2"});
    StationArgs args;
    const char *error = nullptr;
    int status = parse_station_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error);
    unsetenv("POSIXLY_CORRECT");
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(args.command, StationCommand::PROVISION);
    EXPECT_STREQ(args.device, "/dev/hidraw2");
}

} // namespace
