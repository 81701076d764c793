// Station names: which are good (as host names are), and how any other is shown.
#include "common/station_name.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Holds the rules for station names to fixed examples. Each row of one table goes through the
// validity check, the refusal text and the shown form, so the three cannot drift apart on the same
// name. A second test pins the refusal's exact wording for a bad character, an over-long name and
// an empty one.
struct NameCase {
    const char *what;
    std::string name;
    bool good;
    std::string shown; // what every output shows of it
};

// A byte outside the allowed set is shown as \x and two lowercase hex digits. The cut comes before
// the escaping: 63 q's and two escape bytes keep 64 bytes, shown as 67 characters, then
// "...(65-byte)". The NUL row passes its length, 3, as the string would otherwise end at "a".
TEST(StationNames, GoodOnesPassAndOthersAreShownEscaped) {
    const NameCase cases[] = {
        {"letters and a digit", "line1", true, "line1"},
        {"a host name with dots", "box-3.line_a.example", true, "box-3.line_a.example"},
        {"one character", "x", true, "x"},
        {"64 characters", std::string(64, 'z'), true, std::string(64, 'z')},
        {"empty", "", false, ""},
        {"65 characters", std::string(65, 'z'), false, std::string(64, 'z') + "...(65-byte)"},
        {"10 kB", std::string(10240, 'a'), false, std::string(64, 'a') + "...(10240-byte)"},
        {"a space", "line 1", false, "line\\x201"},
        {"an escape sequence", "a\x1b[2Jb", false, "a\\x1b\\x5b2Jb"},
        {"a newline", "line-2\nline-3", false, "line-2\\x0aline-3"},
        {"a backslash (no shown form is a name's)", "a\\x41", false, "a\\x5cx41"},
        {"a slash", "../etc", false, "..\\x2fetc"},
        {"a quote", "a'b", false, "a\\x27b"},
        {"UTF-8 letters", "st\xc3\xa4tion", false, "st\\xc3\\xa4tion"},
        {"not UTF-8", "line-\xff\xfe", false, "line-\\xff\\xfe"},
        {"a NUL inside", std::string("a\0b", 3), false, "a\\x00b"},
        {"escaped past 64 bytes: the cut is of the name's bytes", std::string(63, 'q') + "\x1b\x1b",
         false, std::string(63, 'q') + "\\x1b...(65-byte)"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(station_name_valid(c.name), c.good);
        // An empty error text means the name is good, so it must agree with the check above.
        EXPECT_EQ(station_name_error(c.name, "--station").empty(), c.good);
        EXPECT_EQ(shown_name(c.name), c.shown);
    }
}

TEST(StationNames, TheRefusalSaysWhatAndWhy) {
    EXPECT_EQ(station_name_error("a\x1b[31m", "--station"),
              "--station a\\x1b\\x5b31m is no station's name: a station's name is letters, "
              "digits, '.', '_' and '-' only (as a host name is)");
    // The name has only allowed characters, so length is the reason given; the count is of the
    // whole name, 100, not of the 64 shown.
    EXPECT_EQ(station_name_error(std::string(100, 'n'), "the station to enroll"),
              "the station to enroll " + std::string(64, 'n') +
                  "...(100-byte) is no station's name: it is longer than 64 characters");
    EXPECT_EQ(station_name_error("", "--station"),
              "--station is empty: a station's name is 1 to 64 letters, digits, '.', '_' or '-'");
}

} // namespace
