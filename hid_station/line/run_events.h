// What hid_station run tells of each device as it happens, one line an event: plain text for an
// operator, or (--json) one JSON object a line for a test rig or a line's own software. An event
// never holds a key byte: nothing here is given one.
#pragma once

#include "common/event.h"

#include <string>

struct DeviceEvent {
    Event event = Event::PLUGGED;  // plugged, stored, refused, failed or removed
    const char *slot = nullptr;    // the USB port path, "1-1.4"
    const char *device = nullptr;  // "/dev/hidrawN"
    const char *chip = nullptr;    // the chip id; nullptr before it is known
    long long key_number = 0;      // 0: none
    double seconds = -1;           // from plugged to this event; < 0: none
    const char *message = nullptr; // what went wrong; nullptr: nothing
};

struct RunTally {
    long long stored = 0, refused = 0, failed = 0;
};

// The event as one line, its '\n' included.
std::string event_line(const DeviceEvent *event, bool json);
// The line that ends a run: how many devices were stored, refused and failed.
std::string summary_line(const RunTally *tally, bool json);

// Chooses the lines' form for print_event and print_summary, before any worker starts.
void set_json_events(bool json);
// Prints the event's line on standard output, whole and at once, and counts it. The workers and
// the watcher share nothing else.
void print_event(const DeviceEvent *event);
void print_summary();
// The devices stored, refused and failed so far.
RunTally run_tally();
// Whether a line could not be written (told on standard error): the run is to end, failed.
bool events_failed();
