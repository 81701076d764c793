/*
 * Turns device events into lines of plain text or JSON and writes them to standard output,
 * counting outcomes on the way. Formatting works on its arguments alone and needs no lock; the
 * tally, the failure flag and the writing share output_lock, so lines from different threads never
 * mix. The form must be chosen before threads print, since json_events is read without the lock.
 * After one failed write nothing more is printed, but counting goes on.
 */
#include "line/run_events.h"

#include "common/json_text.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>

// The one output of every worker: one lock, one line at a time.
static pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;
static bool json_events = false;
static RunTally tally;
static bool output_failed = false;

// Zero means no key, so it becomes null: 17 gives 17, 0 gives null.
static std::string json_number(long long number) {
    return number != 0 ? std::to_string(number) : "null";
}

static std::string json_seconds(double seconds) {
    if (seconds < 0)
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

static std::string json_line(const DeviceEvent *event) {
    return "{\"event\":" + json_string(event_name(event->event)) +
           ",\"slot\":" + json_string_or_null(event->slot) +
           ",\"device\":" + json_string_or_null(event->device) +
           ",\"chip\":" + json_string_or_null(event->chip) +
           ",\"key_number\":" + json_number(event->key_number) +
           ",\"seconds\":" + json_seconds(event->seconds) +
           ",\"message\":" + json_string_or_null(event->message) + "}\n";
}

// Text for a line of its own: a control character would end it or mangle the operator's
// terminal, so it shows as a space.
static std::string plain_text(const char *text) {
    std::string shown = text;
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, pass the
    // < 0x20 test and be blanked.
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return shown;
}

// "slot 1-1.4: chip 1d2c3b4a59687706: stored key 17 (2.4 s)", "slot 1-1.3: failed (10.0 s): ..."
static std::string plain_line(const DeviceEvent *event) {
    std::string line = "slot " + std::string(event->slot) + ": ";
    if (event->chip != nullptr)
        line += "chip " + std::string(event->chip) + ": ";
    char text[64] = "";
    // Plugged and removed return before the time is added: their seconds may still be the default
    // -1.
    if (event->event == Event::PLUGGED)
        return line + "plugged (" + event->device + ")\n";
    if (event->event == Event::REMOVED)
        return line + "removed\n";
    if (event->key_number != 0)
        std::snprintf(text, sizeof text, " key %lld", event->key_number);
    // A failed device's key number is left out here, though the JSON line keeps it. After this,
    // text is free to be reused for the seconds.
    line += event_name(event->event) + std::string(event->event == Event::FAILED ? "" : text);
    std::snprintf(text, sizeof text, " (%.1f s)", event->seconds);
    line += text;
    return line + (event->message != nullptr ? ": " + plain_text(event->message) : "") + "\n";
}

std::string event_line(const DeviceEvent *event, bool json) {
    return json ? json_line(event) : plain_line(event);
}

std::string summary_line(const RunTally *counts, bool json) {
    char text[160];
    // Both forms take the same three counts in the same order. Even at 20 characters each they fit
    // in text.
    std::snprintf(text, sizeof text,
                  json
                      ? "{\"event\":\"summary\",\"stored\":%lld,\"refused\":%lld,\"failed\":%lld}\n"
                      : "summary: %lld stored, %lld refused, %lld failed\n",
                  counts->stored, counts->refused, counts->failed);
    return text;
}

void set_json_events(bool json) {
    json_events = json;
}

// Writes the line and sends it on. A line that can't be written (a full disk, a reader gone) is
// told once, and the run is to end.
static void put_line(const std::string &line) {
    // The caller holds output_lock, which guards this flag.
    if (output_failed)
        return;
    // Flushing each line gets it to a pipe's reader at once and shows a write error now, not at
    // exit.
    if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0)
        return;
    output_failed = true;
    print_error("can't write the events: %s", std::strerror(errno));
}

// Takes output_lock itself, so a caller already holding it would deadlock.
bool events_failed() {
    pthread_mutex_lock(&output_lock);
    bool failed = output_failed;
    pthread_mutex_unlock(&output_lock);
    return failed;
}

void print_event(const DeviceEvent *event) {
    std::string line = event_line(event, json_events);
    pthread_mutex_lock(&output_lock);
    // Each comparison adds 1 or 0, so plugged and removed change no count.
    tally.stored += event->event == Event::STORED;
    tally.refused += event->event == Event::REFUSED;
    tally.failed += event->event == Event::FAILED;
    put_line(line);
    pthread_mutex_unlock(&output_lock);
}

void print_summary() {
    pthread_mutex_lock(&output_lock);
    put_line(summary_line(&tally, json_events));
    pthread_mutex_unlock(&output_lock);
}

RunTally run_tally() {
    pthread_mutex_lock(&output_lock);
    // Copied under the lock, so the three counts belong to the same moment.
    RunTally counted = tally;
    pthread_mutex_unlock(&output_lock);
    return counted;
}
