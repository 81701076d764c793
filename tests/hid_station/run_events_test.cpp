// hid_station run's event lines, plain and JSON, as the events and the summary give them.
#include "line/run_events.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One row of the table: an event and the exact text expected for it in both forms, closing newline
// included.
struct EventCase {
    // Rows may stop early: the plugged row gives only three fields, and those left out keep their
    // defaults, which the JSON shows as null.
    DeviceEvent event;
    // Seconds are rounded to one decimal, so 2.4137 reads 2.4 s. A newline or tab in the message
    // becomes a space, which keeps the event on one line.
    std::string plain;
    std::string json;
};

class EventLine : public testing::TestWithParam<EventCase> {};

TEST_P(EventLine, IsOneLineOfTheEventsFields) {
    const EventCase &c = GetParam();
    EXPECT_EQ(event_line(&c.event, false), c.plain);
    EXPECT_EQ(event_line(&c.event, true), c.json);
}

// The expected lines spell this id out, so a change here must be made in them too.
const char *const CHIP = "1d2c3b4a59687706";

// The two failed rows differ on purpose: without a chip and with key number 0, the JSON has null
// for both; with key 2, the JSON carries the number but the plain line leaves it out.
INSTANTIATE_TEST_SUITE_P(
    Table, EventLine,
    testing::Values(
        EventCase{{Event::PLUGGED, "1-1.4", "/dev/hidraw3"},
                  "slot 1-1.4: plugged (/dev/hidraw3)\n",
                  "{\"event\":\"plugged\",\"slot\":\"1-1.4\",\"device\":\"/dev/hidraw3\","
                  "\"chip\":null,\"key_number\":null,\"seconds\":null,\"message\":null}\n"},
        EventCase{{Event::STORED, "1-1.4", "/dev/hidraw3", CHIP, 17, 2.4137},
                  "slot 1-1.4: chip 1d2c3b4a59687706: stored key 17 (2.4 s)\n",
                  "{\"event\":\"stored\",\"slot\":\"1-1.4\",\"device\":\"/dev/hidraw3\","
                  "\"chip\":\"1d2c3b4a59687706\",\"key_number\":17,\"seconds\":2.414,"
                  "\"message\":null}\n"},
        EventCase{{Event::REFUSED, "2-1", "/dev/hidraw0", CHIP, 3, 1.31,
                   "the agent did not store the key"},
                  "slot 2-1: chip 1d2c3b4a59687706: refused key 3 (1.3 s): the agent did not "
                  "store the key\n",
                  "{\"event\":\"refused\",\"slot\":\"2-1\",\"device\":\"/dev/hidraw0\","
                  "\"chip\":\"1d2c3b4a59687706\",\"key_number\":3,\"seconds\":1.310,"
                  "\"message\":\"the agent did not store the key\"}\n"},
        // A message is text to show, whatever it holds.
        EventCase{{Event::FAILED, "1-1.3", "/dev/hidraw1", nullptr, 0, 10.0,
                   "the \"device\" \\ said\nno\t"},
                  "slot 1-1.3: failed (10.0 s): the \"device\" \\ said no \n",
                  "{\"event\":\"failed\",\"slot\":\"1-1.3\",\"device\":\"/dev/hidraw1\","
                  "\"chip\":null,\"key_number\":null,\"seconds\":10.000,"
                  "\"message\":\"the \\\"device\\\" \\\\ said\\u000ano\\u0009\"}\n"},
        EventCase{{Event::FAILED, "1-1.3", "/dev/hidraw1", CHIP, 2, 0.5, "no free key left"},
                  "slot 1-1.3: chip 1d2c3b4a59687706: failed (0.5 s): no free key left\n",
                  "{\"event\":\"failed\",\"slot\":\"1-1.3\",\"device\":\"/dev/hidraw1\","
                  "\"chip\":\"1d2c3b4a59687706\",\"key_number\":2,\"seconds\":0.500,"
                  "\"message\":\"no free key left\"}\n"},
        EventCase{{Event::REMOVED, "1-1.4", "/dev/hidraw3", CHIP},
                  "slot 1-1.4: chip 1d2c3b4a59687706: removed\n",
                  "{\"event\":\"removed\",\"slot\":\"1-1.4\",\"device\":\"/dev/hidraw3\","
                  "\"chip\":\"1d2c3b4a59687706\",\"key_number\":null,\"seconds\":null,"
                  "\"message\":null}\n"}));

// The three counts differ, so an outcome printed under another's name fails the comparison.
TEST(Summary, CountsEachOutcome) {
    RunTally tally = {.stored = 7, .refused = 1, .failed = 2};
    EXPECT_EQ(summary_line(&tally, false), "summary: 7 stored, 1 refused, 2 failed\n");
    EXPECT_EQ(summary_line(&tally, true),
              "{\"event\":\"summary\",\"stored\":7,\"refused\":1,\"failed\":2}\n");
}

} // namespace
