// The device's gadget set-up script and the report header must agree: the USB ids the host
// looks for, the report length, and the report IDs of the descriptor, which are the agent's
// command and reply head bytes. The script is read as it is installed.
#include "hid_reports.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_script() {
    std::ifstream file(GADGET_SCRIPT);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The value given to NAME at the start of a line (up to a blank or the line's end).
std::string setting(const std::string &script, const std::string &name) {
    std::size_t at = script.find("\n" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return script.substr(at, script.find_first_of(" \t\n", at) - at);
}

// The bytes of REPORT_DESCRIPTOR: single-quoted pieces joined by backslash-newlines, each
// holding octal escapes for printf. Any other text in it is an error (an empty result).
std::vector<std::uint8_t> report_descriptor(const std::string &script) {
    std::size_t at = script.find("\nREPORT_DESCRIPTOR=");
    if (at == std::string::npos)
        return {};
    at += 19;
    std::string escaped;
    while (at < script.size() && script[at] == '\'') {
        std::size_t end = script.find('\'', at + 1);
        if (end == std::string::npos)
            return {};
        escaped += script.substr(at + 1, end - at - 1);
        at = end + 1;
        if (script.compare(at, 2, "\\\n") != 0)
            break;
        at += 2;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < escaped.size();) {
        std::size_t digits = 0;
        unsigned value = 0;
        if (escaped[i] != '\\')
            return {};
        for (++i; digits < 3 && i < escaped.size() && escaped[i] >= '0' && escaped[i] <= '7';
             ++i, ++digits)
            value = value * 8 + static_cast<unsigned>(escaped[i] - '0');
        if (digits == 0 || value > 0xff)
            return {};
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// One main item of a HID report descriptor: an input or an output report, its ID and size.
struct Report {
    bool input;
    unsigned id;
    unsigned bits;
    auto operator<=>(const Report &) const = default;
    friend void PrintTo(const Report &report, std::ostream *out) {
        *out << (report.input ? "input" : "output") << " report 0x" << std::hex << report.id
             << std::dec << " of " << report.bits << " bits";
    }
};

// The input and output reports of a descriptor of short items (HID 1.11, 6.2.2.2), or an
// empty set when an item runs past the end.
std::set<Report> reports_of(const std::vector<std::uint8_t> &descriptor) {
    std::set<Report> reports;
    unsigned id = 0, size = 0, count = 0;
    for (std::size_t at = 0; at < descriptor.size();) {
        std::uint8_t prefix = descriptor[at++];
        std::size_t length = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (at + length > descriptor.size())
            return {};
        unsigned data = 0;
        for (std::size_t i = 0; i < length; ++i)
            data |= static_cast<unsigned>(descriptor[at + i]) << (8 * i);
        at += length;
        unsigned tag_and_type = prefix & 0xfc;
        if (tag_and_type == 0x84) // Report ID
            id = data;
        else if (tag_and_type == 0x74) // Report Size
            size = data;
        else if (tag_and_type == 0x94) // Report Count
            count = data;
        else if (tag_and_type == 0x80 || tag_and_type == 0x90) // Input, Output
            reports.insert({tag_and_type == 0x80, id, size * count});
    }
    return reports;
}

TEST(GadgetScript, GivesTheUsbIdsTheHostLooksFor) {
    std::string script = read_script();
    ASSERT_FALSE(script.empty()) << GADGET_SCRIPT;
    EXPECT_EQ(std::stoul(setting(script, "USB_VENDOR_ID"), nullptr, 16), DEFAULT_USB_VENDOR_ID);
    EXPECT_EQ(std::stoul(setting(script, "USB_PRODUCT_ID"), nullptr, 16), DEFAULT_USB_PRODUCT_ID);
}

TEST(GadgetScript, ReportLengthIsTheReportSize) {
    EXPECT_EQ(setting(read_script(), "REPORT_LENGTH"), std::to_string(HID_REPORT_SIZE));
}

// Each report is its ID byte and then the rest of the agent's report.
TEST(GadgetScript, DescriptorReportIdsAreTheCommandsAndTheReplyHead) {
    std::vector<std::uint8_t> descriptor = report_descriptor(read_script());
    ASSERT_FALSE(descriptor.empty());
    unsigned bits = (HID_REPORT_SIZE - 1) * 8;
    std::set<Report> expected = {{true, HID_REPLY_HEAD, bits},
                                 {false, HID_CMD_READ_UUID, bits},
                                 {false, HID_CMD_BURN_KEY, bits}};
    EXPECT_EQ(reports_of(descriptor), expected);
}

} // namespace
