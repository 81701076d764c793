// The station's pure pieces: its command line and the reading of one key line.
#include "keys/key_file.h"
#include "station_args.h"

#include "argv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the key line reader and the command line parser on tables of input and checks the result,
// the values they write through pointers and the exact wording of their refusals. A key line's
// bytes are turned back into hexadecimal so that a row can state them as text. A command line goes
// through argv_of into parse_station_args, which either fills a StationArgs or returns -1 with a
// reason. Help requests take the same path, and the command they name is then passed to
// station_usage, whose text for one command is compared with the whole usage. The last test
// changes an environment variable of the process and has to put it back before it asserts.
struct KeyLineCase {
    std::string line;
    KeyLine kind;
    std::string key; // its bytes in lowercase hexadecimal, or the reason
    // Decides the length limits only: the other rules are the same for plain and sealed lines.
    KeyForm form = KeyForm::HEX;
};

class KeyLines : public testing::TestWithParam<KeyLineCase> {};

TEST_P(KeyLines, ReadAsKeyBlankOrMalformed) {
    const KeyLineCase &c = GetParam();
    // The buffer must take the longest line accepted in either form. In this table that is a
    // sealed one of 1116 digits, or 558 bytes.
    std::uint8_t bytes[KEY_LINE_BYTES_MAX];
    // Starts negative so that the loop below adds nothing if the parser leaves size alone, as it
    // may for a blank or malformed line.
    int size = -1;
    const char *why = "";
    EXPECT_EQ(parse_key_line(c.line, c.form, bytes, &size, &why), c.kind);
    std::string key;
    for (int i = 0; i < size; ++i) {
        // Two digits and the terminating zero that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        key += pair;
    }
    // One column serves both outcomes: a malformed line is compared by its reason, any other by
    // its bytes. A blank line must therefore yield no bytes.
    EXPECT_EQ(c.kind == KeyLine::MALFORMED ? std::string(why) : key, c.key);
}

// Two digits make a byte, so 1020 digits are the 510 bytes allowed and 1022 are 511, one too many.
// Sealed lines add 48: 98 digits are 49 bytes, a key of one byte, while 96 leave no room for a
// key. At the top, 1116 digits are 48 + 510 bytes and 1118 are refused. The rows also fix which
// reason wins: "ab cd" has five characters but is reported as not hexadecimal, and the sealed
// "a1b" as odd, not as too short. Spaces, tabs and a carriage return around the digits are
// ignored, but not between them.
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
    // The words after the program name. Some rows fill the fields below by position, so moving or
    // inserting a field changes what those rows mean; the designated rows must also keep this
    // order.
    std::vector<const char *> words;
    // Null means that the line must parse. Otherwise this is the exact message, and the other
    // fields of the row are not looked at.
    const char *error = nullptr;
    StationCommand command = StationCommand::NONE;
    // This default and those below are what the parser must give when an option is absent. A row
    // names only what its words change, so it also checks that nothing else moved.
    std::string db = "station.db";
    std::string operand = ""; // import's file, or provision's device
    std::string secret_key = "station.key";
    bool sealed = false;
    bool json = false;
    std::string listen = "127.0.0.1:8080";
    // Given on the command line as two hexadecimal numbers, which need not be padded: 1209:1 is
    // read as 0x1209 and 0x0001.
    unsigned vendor_id = 0x1d6b, product_id = 0x0104;
    // Zero stands for no --timeout given. The option itself refuses 0 and takes 1 to 86400, so the
    // two cannot be confused.
    int timeout_s = 0;
    std::string token = "";
    bool check = false;
    // Zero when no batch was named, which is unambiguous because "retire 0" is refused.
    long long batch = 0;
    std::string enrolled = ""; // enroll's or revoke's station
    std::string enrolled_key = "";
    std::string buffer = "";
    // Applies when --lease is absent. An explicit value must be 1 to 100000 and needs --buffer
    // beside it.
    long long lease = 64;
    bool progress = false;
};

class Args : public testing::TestWithParam<ArgsCase> {};

TEST_P(Args, ReadIntoOneRecord) {
    const ArgsCase &c = GetParam();
    std::vector<char *> argv = argv_of("hid_station", c.words);
    StationArgs args;
    const char *error = nullptr;
    // The count is one less than the vector's size: its last entry, where an argv has its closing
    // null pointer, is not a word.
    int status = parse_station_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error);
    if (c.error != nullptr) {
        EXPECT_EQ(status, -1);
        // Both sides are C strings, so EXPECT_STREQ is needed to compare their text; EXPECT_EQ
        // would compare the pointers.
        EXPECT_STREQ(error, c.error);
        // After a refusal the contents of args are not compared, so no row relies on them.
        return;
    }
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(args.command, c.command);
    EXPECT_EQ(args.db, c.db);
    // The operand column covers two fields, because a command takes either a key file or a device.
    // The key file is looked at first, so a row for provision expects it to be null.
    const char *operand = args.key_file != nullptr ? args.key_file : args.device;
    // An option that was not given is a null pointer, mapped to "" here so that it can be compared
    // with a std::string, by text. The optional fields further down are handled in the same way.
    EXPECT_EQ(operand != nullptr ? operand : "", c.operand);
    EXPECT_EQ(args.secret_key, c.secret_key);
    EXPECT_EQ(args.sealed, c.sealed);
    EXPECT_EQ(args.json, c.json);
    EXPECT_EQ(args.listen, c.listen);
    EXPECT_EQ(args.vendor_id, c.vendor_id);
    EXPECT_EQ(args.product_id, c.product_id);
    EXPECT_EQ(args.timeout_s, c.timeout_s);
    EXPECT_EQ(args.token != nullptr ? args.token : "", c.token);
    EXPECT_EQ(args.check, c.check);
    EXPECT_EQ(args.progress, c.progress);
    EXPECT_EQ(args.batch, c.batch);
    EXPECT_EQ(args.enrolled != nullptr ? args.enrolled : "", c.enrolled);
    EXPECT_EQ(args.enrolled_key != nullptr ? args.enrolled_key : "", c.enrolled_key);
    EXPECT_EQ(args.buffer != nullptr ? args.buffer : "", c.buffer);
    EXPECT_EQ(args.lease, c.lease);
}

// Several rows fix the order of the checks. An unknown command is refused even with --help, but
// after a known one --help wins over surplus operands. A missing value is reported before the
// option's place: "init --listen" says that a value is needed, not that the option is for serve.
// "retire -1" is an unknown option, since a word that begins with '-' is read as one. The batch of
// twenty nines is beyond the range of long long and must be refused, not wrapped or clamped.
// Options may stand before or after the command.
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
        ArgsCase{{"import", "--json", "keys.txt"}, "--json is for run, status and stations"},
        ArgsCase{{"run", "-d", "/dev/hidraw0"}, "-d is for provision"},
        ArgsCase{{"status", "--listen", "0.0.0.0:80"}, "--listen is for serve"},
        ArgsCase{{"export", "--timeout", "5"}, "--timeout is for provision and run"},
        ArgsCase{{"status", "--signed"}, "--signed is for export"},
        ArgsCase{{"export", "--signed", "--against", "old.jsonl"}, "--against is for verify"},
        ArgsCase{{"import", "--file", "r.jsonl", "keys.txt"}, "--file is for verify"},
        // Given explicitly, even the default value is refused where it has no meaning.
        ArgsCase{{"serve", "--usb-id", "1d6b:0104"}, "--usb-id is for provision and run"},
        ArgsCase{{"run", "--json=yes"}, "option takes no value"},
        ArgsCase{{"public-key", "extra"}, "wrong number of operands"},
        ArgsCase{{"pool-key", "extra"}, "wrong number of operands"},
        ArgsCase{{"verify", "--pool-key", "ABCD"},
                 "--pool-key wants the pool's signing key: 64 lowercase hexadecimal digits, as "
                 "pool-key prints it"},
        ArgsCase{{"status", "--pool-key",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                 "--pool-key is for verify and station-key"},
        ArgsCase{{"import", "a.txt", "b.txt"}, "wrong number of operands"},
        ArgsCase{{"init", "--listen"}, "option needs a value"},
        ArgsCase{.words = {"import", "--check", "keys.txt"},
                 .command = StationCommand::IMPORT,
                 .operand = "keys.txt",
                 .check = true},
        ArgsCase{{"status", "--check"}, "--check is for import"},
        ArgsCase{.words = {"--progress", "import", "keys.txt"},
                 .command = StationCommand::IMPORT,
                 .operand = "keys.txt",
                 .progress = true},
        ArgsCase{
            .words = {"export", "--progress"}, .command = StationCommand::EXPORT, .progress = true},
        ArgsCase{
            .words = {"verify", "--progress"}, .command = StationCommand::VERIFY, .progress = true},
        ArgsCase{{"status", "--progress"}, "--progress is for import, export and verify"},
        ArgsCase{{"export", "--every-row"}, "--every-row is for verify"},
        ArgsCase{.words = {"retire", "17"}, .command = StationCommand::RETIRE, .batch = 17},
        ArgsCase{{"retire"}, "wrong number of operands"},
        ArgsCase{{"retire", "0"}, "retire wants a batch's number"},
        ArgsCase{{"retire", "7x"}, "retire wants a batch's number"},
        ArgsCase{{"retire", "-1"}, "unknown option"},
        ArgsCase{{"retire", "99999999999999999999"}, "retire wants a batch's number"},
        ArgsCase{{"erase", "--help"}, "unknown command"},
        ArgsCase{.words = {"enroll", "line-2", "4f0c", "--db", "pool.db"},
                 .command = StationCommand::ENROLL,
                 .db = "pool.db",
                 .enrolled = "line-2",
                 .enrolled_key = "4f0c"},
        ArgsCase{{"enroll", "line-2"}, "wrong number of operands"},
        ArgsCase{{"enroll", "line-2", "4f0c", "more"}, "wrong number of operands"},
        ArgsCase{
            .words = {"revoke", "line-2"}, .command = StationCommand::REVOKE, .enrolled = "line-2"},
        ArgsCase{{"revoke"}, "wrong number of operands"},
        ArgsCase{.words = {"stations"}, .command = StationCommand::STATIONS},
        ArgsCase{.words = {"--token", "pkcs11:token=line-2", "station-key"},
                 .command = StationCommand::STATION_KEY,
                 .token = "pkcs11:token=line-2"},
        ArgsCase{{"station-key", "--timeout", "5"}, "--timeout is for provision and run"},
        // a lease of keys: provision from it, sync, release (its own, or the holder's)
        ArgsCase{.words = {"provision", "--buffer", "lease.db", "--lease", "10"},
                 .command = StationCommand::PROVISION,
                 .buffer = "lease.db",
                 .lease = 10},
        ArgsCase{.words = {"--buffer", "lease.db", "sync"},
                 .command = StationCommand::SYNC,
                 .buffer = "lease.db"},
        ArgsCase{.words = {"release", "--buffer", "lease.db"},
                 .command = StationCommand::RELEASE,
                 .buffer = "lease.db"},
        ArgsCase{{"release", "--station", "line-2"}, nullptr, StationCommand::RELEASE},
        ArgsCase{{"sync"}, "sync wants --buffer FILE"},
        ArgsCase{{"release"}, "release wants --buffer FILE or --station NAME"},
        ArgsCase{{"provision", "--lease", "0"}, "--lease wants a number of keys, 1 to 100000"},
        ArgsCase{{"run", "--lease", "10"}, "--lease wants --buffer FILE, where the lease is kept"},
        ArgsCase{{"provision", "--lease", "ten"}, "--lease wants a number of keys, 1 to 100000"},
        ArgsCase{{"status", "--buffer", "lease.db"},
                 "--buffer is for provision, run, sync and release"},
        ArgsCase{{"release", "--lease", "5", "--station", "x"},
                 "--lease is for provision and run"}));

// --help: a command's usage alone, wherever --help stands and whatever else is given; the whole
// usage without a command.
struct HelpCase {
    std::vector<const char *> words;
    // The command whose usage is wanted, expected in help_for; args.command itself is HELP in each
    // row. NONE asks for the whole usage.
    StationCommand command;
    std::string synopsis; // after the options every command takes
};

class Help : public testing::TestWithParam<HelpCase> {};

TEST_P(Help, OfOneCommandOrAll) {
    const HelpCase &c = GetParam();
    std::vector<char *> argv = argv_of("hid_station", c.words);
    StationArgs args;
    const char *error = nullptr;
    // Asking for help counts as success, so the status is 0 even where the other words would be
    // refused. The assertion stops the test before help_for is read from a failed parse.
    ASSERT_EQ(parse_station_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error), 0)
        << error;
    EXPECT_EQ(args.command, StationCommand::HELP);
    EXPECT_EQ(args.help_for, c.command);
    // The options common to the commands, spelled out so that a change to them has to be made here
    // as well.
    const std::string head =
        "usage: hid_station [--config FILE] [--db DB] [--station NAME] [--secret-key FILE] "
        "[--token URI] ";
    std::string usage = station_usage(args.help_for);
    // Only the first line is compared here: substr stops before the first newline.
    EXPECT_EQ(usage.substr(0, usage.find('\n')), head + c.synopsis);
    std::string all = station_usage(StationCommand::NONE);
    if (c.command == StationCommand::NONE) {
        // For the whole usage it is enough that the exit statuses are described; the rest of the
        // test compares one command's text with it.
        EXPECT_NE(all.find("exit status: "), std::string::npos);
        return;
    }
    // The command's text is the one in the whole usage, and no other command is in it.
    std::string text = usage.substr(usage.find("\n\n") + 2);
    // What remains starts after the first blank line and is cut at the next one. The + 1 keeps the
    // newline that ends the last line, which the loop below depends on.
    text = text.substr(0, text.find("\n\n") + 1);
    std::string indented;
    // Each pass takes one line with its newline and sets it six spaces in, as the whole usage
    // prints it. For "ab\ncd\n", at goes 0, 3, 6 and stops at the size. Without the final newline
    // find would return npos, npos + 1 would wrap to 0 and the loop would start again.
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        indented += "      " + text.substr(at, text.find('\n', at) + 1 - at);
    // The synopsis and the description must follow each other directly in the whole usage, so a
    // text that differs between the two by one character fails.
    EXPECT_NE(all.find("  " + c.synopsis + "\n" + indented), std::string::npos) << usage;
    // In the whole usage a command's line begins with two spaces, which the search below looks
    // for. "run " keeps its space so that it matches only the complete word.
    for (const char *other : {"init", "import", "retire", "provision", "run ", "status", "export",
                              "verify", "public-key", "serve"})
        if (c.synopsis.rfind(other, 0) != 0) {
            // Reached only for the other commands: rfind with position 0 can match nowhere but at
            // the start, so the condition skips the command that the synopsis begins with.
            EXPECT_EQ(usage.find(std::string("\n  ") + other), std::string::npos) << other;
        }
}

// The rows put --help before the command, after it and after an operand. It also wins over a value
// that would be refused (--timeout 0) and over an option left without its value (--listen at the
// end). -h is the short form. The synopses are full literals, so adding an option to a command
// means changing its row.
INSTANTIATE_TEST_SUITE_P(
    Table, Help,
    testing::Values(HelpCase{{"--help"}, StationCommand::NONE, "COMMAND"},
                    HelpCase{{"init", "--help"}, StationCommand::INIT, "init"},
                    HelpCase{{"import", "keys.txt", "--help"},
                             StationCommand::IMPORT,
                             "import [--sealed] [--check] [--progress] FILE"},
                    HelpCase{{"--help", "retire"}, StationCommand::RETIRE, "retire BATCH"},
                    HelpCase{{"provision", "--timeout", "0", "--help"},
                             StationCommand::PROVISION,
                             "provision [-d PATH] [--usb-id VVVV:PPPP] [--timeout SECONDS] "
                             "[--buffer FILE [--lease N]]"},
                    HelpCase{{"run", "--help"},
                             StationCommand::RUN,
                             "run [--usb-id VVVV:PPPP] [--timeout SECONDS] [--json] "
                             "[--buffer FILE [--lease N]]"},
                    HelpCase{{"sync", "--help"}, StationCommand::SYNC, "sync --buffer FILE"},
                    HelpCase{{"release", "--help"},
                             StationCommand::RELEASE,
                             "release --buffer FILE | release --station NAME"},
                    HelpCase{{"status", "--help"}, StationCommand::STATUS, "status [--json]"},
                    HelpCase{
                        {"export", "-h"}, StationCommand::EXPORT, "export [--progress] [--signed]"},
                    HelpCase{{"verify", "--file", "r.jsonl", "--help"},
                             StationCommand::VERIFY,
                             "verify [--file RECORD] [--against OLDER] [--pool-key KEY] "
                             "[--every-row] [--progress]"},
                    HelpCase{{"public-key", "--help"}, StationCommand::PUBLIC_KEY, "public-key"},
                    HelpCase{{"pool-key", "--help"}, StationCommand::POOL_KEY, "pool-key"},
                    HelpCase{{"serve", "--help", "--listen"},
                             StationCommand::SERVE,
                             "serve [--listen ADDRESS:PORT] [--allow-host NAME]..."}));

// The station reads its options in place even where POSIXLY_CORRECT would have getopt stop at
// the command word, as a station script's environment may set it.
TEST(ArgsInOrder, OptionsAfterTheCommandWithPosixlyCorrect) {
    // The 1 overwrites a value already set. The variable belongs to the whole process, so it also
    // affects any other getopt call made while it is set.
    setenv("POSIXLY_CORRECT", "1", 1);
    // The command comes first on purpose: a getopt that stops at the first word that is no option
    // would leave -d and its path unread as options.
    std::vector<char *> argv = argv_of("hid_station", {"provision", "-d", "/dev/hidraw2"});
    StationArgs args;
    const char *error = nullptr;
    int status = parse_station_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error);
    // Removed before the first assertion, because a failed ASSERT_EQ returns from the test at once
    // and would leave the variable set for the tests that run later in this process.
    unsetenv("POSIXLY_CORRECT");
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(args.command, StationCommand::PROVISION);
    // Shows that -d was read as an option with its value: had the scan stopped at "provision", the
    // device would not be set from it.
    EXPECT_STREQ(args.device, "/dev/hidraw2");
}

} // namespace
