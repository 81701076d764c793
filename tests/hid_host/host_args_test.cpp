// The host tool's pure pieces: its command line and the reading of a HID device's identity.
#include "hidraw_find.h"
#include "host_args.h"

#include "argv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks, without any device, how the host tool reads its command line and how it recognises a HID
// device from its uevent text. Each command line row is turned into an argv, parsed into a
// HostArgs and compared field by field, or only by its error text if it should be refused. Each
// uevent row is parsed into a HidIdentity, which is then also matched against the USB ids
// 1d6b:0104. Those are the ids the parser supplies when --usb-id is absent.
struct ArgsCase {
    std::vector<const char *> words; // after the program name
    // The defaults from here on let a refused row give just its words and its error.
    const char *error = nullptr;     // nullptr: accepted
    HostCommand command = HostCommand::NONE;
    const char *device = nullptr;
    const char *key_file = nullptr;
    unsigned vendor_id = 0, product_id = 0;
    // 0 stands for no --timeout given. It cannot be confused with a request, since "--timeout 0"
    // is refused.
    int timeout_s = 0;
};

class Args : public testing::TestWithParam<ArgsCase> {};

TEST_P(Args, ReadIntoOneRecord) {
    const ArgsCase &c = GetParam();
    std::vector<char *> argv = argv_of("hid_host", c.words);
    HostArgs args;
    const char *error = nullptr;
    // The last element of the vector is not counted, just as argc leaves out the null pointer that
    // ends argv in main.
    int status = parse_host_args(static_cast<int>(argv.size()) - 1, argv.data(), &args, &error);
    // After a refusal only the status and the message are compared, so these tests promise nothing
    // about the contents of args.
    if (c.error != nullptr) {
        EXPECT_EQ(status, -1);
        EXPECT_STREQ(error, c.error);
        return;
    }
    ASSERT_EQ(status, 0) << error;
    EXPECT_EQ(args.command, c.command);
    // EXPECT_STREQ treats a null pointer as equal only to another null pointer, so a nullptr in
    // the row demands that the device was left unset, not empty.
    EXPECT_STREQ(args.device, c.device);
    EXPECT_STREQ(args.key_file, c.key_file);
    EXPECT_EQ(args.vendor_id, c.vendor_id);
    EXPECT_EQ(args.product_id, c.product_id);
    EXPECT_EQ(args.timeout_s, c.timeout_s);
}

const HostCommand UUID = HostCommand::UUID;
const HostCommand STORE = HostCommand::STORE_KEY;

// Options end at the command word. So "uuid -d" has one operand too many, "store-key -d" takes
// "-d" as the key file, and only a lone "-d" lacks its value. --help and --version win over what
// follows: "--help bogus" never reaches the unknown command. Each half of --usb-id is one to four
// hex digits in either case: "AbC:1" gives 0x0abc and 0x0001, while the five digits of "12345:1"
// are refused. A timeout may be 86400 seconds, one day, but not 86401.
INSTANTIATE_TEST_SUITE_P(
    Table, Args,
    testing::Values(
        ArgsCase{{"uuid"}, nullptr, UUID, nullptr, nullptr, 0x1d6b, 0x0104, 0},
        ArgsCase{{"-d", "/dev/hidraw3", "--timeout", "30", "store-key", "-"},
                 nullptr,
                 STORE,
                 "/dev/hidraw3",
                 "-",
                 0x1d6b,
                 0x0104,
                 30},
        ArgsCase{{"--usb-id", "AbC:1", "list"},
                 nullptr,
                 HostCommand::LIST,
                 nullptr,
                 nullptr,
                 0x0abc,
                 0x0001,
                 0},
        ArgsCase{{"uuid", "--help"}, "wrong number of operands"},
        ArgsCase{
            {"--help", "bogus"}, nullptr, HostCommand::HELP, nullptr, nullptr, 0x1d6b, 0x0104, 0},
        ArgsCase{{}, "no command given"}, ArgsCase{{"erase"}, "unknown command"},
        ArgsCase{{"store-key"}, "wrong number of operands"},
        ArgsCase{{"-x", "uuid"}, "unknown option"},
        ArgsCase{{"uuid", "-d"}, "wrong number of operands"},
        ArgsCase{{"-d"}, "option needs a value"},
        ArgsCase{{"--usb-id", "12345:1", "list"}, "--usb-id wants VVVV:PPPP in hexadecimal"},
        ArgsCase{{"--usb-id", "1d6b", "list"}, "--usb-id wants VVVV:PPPP in hexadecimal"},
        ArgsCase{{"--usb-id", "1d6b:", "list"}, "--usb-id wants VVVV:PPPP in hexadecimal"},
        ArgsCase{{"--usb-id", "1g6b:0104", "list"}, "--usb-id wants VVVV:PPPP in hexadecimal"},
        ArgsCase{{"--timeout", "0", "uuid"}, "--timeout wants whole seconds, 1 to 86400"},
        ArgsCase{{"--timeout", "5s", "uuid"}, "--timeout wants whole seconds, 1 to 86400"},
        ArgsCase{{"--timeout", "86401", "uuid"}, "--timeout wants whole seconds, 1 to 86400"},
        // Values joined to their option, as getopt_long takes them.
        ArgsCase{{"-d/dev/hidraw1", "--timeout=7", "--usb-id=1209:a", "uuid"},
                 nullptr,
                 UUID,
                 "/dev/hidraw1",
                 nullptr,
                 0x1209,
                 0x000a,
                 7},
        // After the command word comes its operand, whatever it looks like.
        ArgsCase{{"store-key", "-d"}, nullptr, STORE, nullptr, "-d", 0x1d6b, 0x0104, 0},
        ArgsCase{{"--", "store-key", "--help"}, nullptr, STORE, nullptr, "--help", 0x1d6b, 0x0104},
        ArgsCase{{"-h"}, nullptr, HostCommand::HELP, nullptr, nullptr, 0x1d6b, 0x0104, 0},
        ArgsCase{{"-d", "/dev/hidraw0", "--version", "list"},
                 nullptr,
                 HostCommand::VERSION,
                 "/dev/hidraw0",
                 nullptr,
                 0x1d6b,
                 0x0104,
                 0},
        ArgsCase{{"--usb-id"}, "option needs a value"},
        ArgsCase{{"--version=2"}, "option takes no value"},
        ArgsCase{{"--device", "/dev/hidraw0", "uuid"}, "unknown option"}));

// For text that is refused, the row still states the identity expected afterwards: all numbers
// zero and an empty name.
struct UeventCase {
    const char *text;
    bool parsed;
    unsigned bus, vendor_id, product_id;
    const char *name;
    bool ours; // matches 1d6b:0104 on USB
};

class Uevent : public testing::TestWithParam<UeventCase> {};

TEST_P(Uevent, GivesTheIdsAndName) {
    const UeventCase &c = GetParam();
    HidIdentity identity;
    // This stops the test only if the result differs from the row. For text that is rightly
    // refused the checks below still run, so a failed parse must not leave half-read ids behind.
    ASSERT_EQ(parse_hid_uevent(c.text, &identity), c.parsed) << c.text;
    EXPECT_EQ(identity.bus, c.bus);
    EXPECT_EQ(identity.vendor_id, c.vendor_id);
    EXPECT_EQ(identity.product_id, c.product_id);
    EXPECT_STREQ(identity.name, c.name);
    // Both ids and the bus have to agree; bus 3 is USB. The zeroed identity of a refused text must
    // not match either.
    EXPECT_EQ(matches_usb_id(&identity, 0x1d6b, 0x0104), c.ours);
}

// HID_ID and HID_NAME may come in either order, the last newline may be missing and the name may
// be absent. The key must start its line, so XHID_ID does not count. The vendor 00011D6B is
// refused because it exceeds 16 bits; cut down to its low half it would read 1d6b and pass for our
// device. A missing third field or a letter such as z also refuses the text.
INSTANTIATE_TEST_SUITE_P(
    Table, Uevent,
    testing::Values(
        UeventCase{"DRIVER=hid-generic\nHID_ID=0003:00001D6B:00000104\nHID_NAME=Rovix agent\n",
                   true, 3, 0x1d6b, 0x0104, "Rovix agent", true},
        UeventCase{"HID_NAME=x\nHID_ID=0003:00001d6b:00000104", true, 3, 0x1d6b, 0x0104, "x", true},
        // The same ids on Bluetooth (bus 5) are another device.
        UeventCase{"HID_ID=0005:00001D6B:00000104\n", true, 5, 0x1d6b, 0x0104, "", false},
        UeventCase{"HID_ID=0003:00001D6B:00000105\n", true, 3, 0x1d6b, 0x0105, "", false},
        UeventCase{"XHID_ID=0003:00001D6B:00000104\n", false, 0, 0, 0, "", false},
        UeventCase{"HID_ID=0003:00011D6B:00000104\n", false, 0, 0, 0, "", false},
        UeventCase{"HID_ID=0003:00001D6B\n", false, 0, 0, 0, "", false},
        UeventCase{"HID_ID=0003:0000zD6B:00000104\n", false, 0, 0, 0, "", false},
        UeventCase{"", false, 0, 0, 0, "", false}));

} // namespace
