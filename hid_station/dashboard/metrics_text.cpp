/*
 * Renders one look at the record as a complete Prometheus text page. Each metric is a family
 * header followed by its samples, all appended to one string: key counts and device counters come
 * from the totals, the station gauges and the last failure from the status. Text that comes from
 * the record passes through label_value, and station names through shown_name before it, so that
 * no value can break out of its quotes or its line.
 */
#include "dashboard/metrics_text.h"

#include "common/clock.h"
#include "common/json_text.h"
#include "common/station_name.h"

#include <map>

namespace {

// A label's value: backslash, quote and line feed escaped as the format wants, and each byte
// that is not part of valid UTF-8 (a slot is whatever the device's path is) as U+FFFD.
std::string label_value(std::string_view text) {
    std::string value = "\"";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = utf8_length(text.substr(at));
        if (length == 0) {
            value += "\xef\xbf\xbd";
            ++at;
            continue;
        }
        if (text[at] == '\\' || text[at] == '"')
            value += '\\';
        // A line feed is a sequence of length 1, so the step below passes it like any other
        // character.
        if (text[at] == '\n')
            value += "\\n";
        else
            value.append(text.substr(at, length));
        at += length;
    }
    return value + "\"";
}

// Call this once per metric, before its samples, as the format wants them grouped. help is written
// unescaped, so it must hold no line feed or backslash.
void family(std::string *text, const char *name, const char *type, const char *help) {
    *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// labels is the finished text between the braces: callers quote and escape each value with
// label_value first.
void sample(std::string *text, const char *name, const std::string &labels, long long value) {
    *text += std::string(name) + "{" + labels + "} " + std::to_string(value) + "\n";
}

// The escapes of shown_name are escaped again: a line feed in a name is shown as \x0a and written
// as \\x0a, which a scraper reads back as \x0a.
std::string station_label(const std::string &station) {
    return "station=" + label_value(shown_name(station));
}

} // namespace

std::string metrics_text(const LineStatus &status, const LineTotals &totals) {
    std::string text;
    // Every state of every batch, a zero too: a series that vanished would read as unknown.
    std::map<long long, std::map<std::string, long long>> batches;
    // The map puts the batches in ascending order whatever order the totals have; if a batch and
    // state came twice, the last count would stand.
    for (const BatchKeys &keys : totals.keys)
        batches[keys.batch][keys.state] = keys.keys;
    family(&text, "hid_station_keys", "gauge", "The pool's keys, by batch and state.");
    for (const auto &[batch, states] : batches)
        for (const char *state : KEY_STATES) {
            // KEY_STATES decides which series exist: a state the totals lack is written as 0, and
            // one outside that list is not written. A batch with no entry in the totals has no
            // series.
            auto found = states.find(state);
            sample(&text, "hid_station_keys",
                   "batch=\"" + std::to_string(batch) + "\",state=" + label_value(state),
                   found == states.end() ? 0 : found->second);
        }

    struct Outcome {
        const char *name, *help;
        long long SlotDevices::*count;
    };
    // The member pointer picks the count, so one loop over the same devices writes all three
    // families, and a new outcome needs only a row here.
    const Outcome outcomes[] = {
        {"hid_station_devices_stored_total",
         "Devices whose key a station stored, by station and slot (\"\": provision).",
         &SlotDevices::stored},
        {"hid_station_devices_refused_total",
         "Devices whose agent refused the key, by station and slot (\"\": provision).",
         &SlotDevices::refused},
        {"hid_station_devices_failed_total",
         "Devices that failed, by station and slot (\"\": provision).", &SlotDevices::failed},
    };
    for (const Outcome &outcome : outcomes) {
        family(&text, outcome.name, "counter", outcome.help);
        for (const SlotDevices &slot : totals.devices)
            sample(&text, outcome.name,
                   station_label(slot.station) + ",slot=" + label_value(slot.slot),
                   slot.*outcome.count);
    }

    family(&text, "hid_station_station_leased_keys", "gauge",
           "Keys of the pool leased to the station, bound to no chip yet.");
    for (const StationHours &station : status.stations)
        sample(&text, "hid_station_station_leased_keys", station_label(station.name),
               station.leased);
    family(&text, "hid_station_station_online", "gauge",
           "1 while the station runs (a heartbeat within 90 s, its last run not stopped), else 0.");
    for (const StationHours &station : status.stations)
        sample(&text, "hid_station_station_online", station_label(station.name),
               station.online ? 1 : 0);
    // None for a station that never ran.
    family(&text, "hid_station_station_last_seen_timestamp_seconds", "gauge",
           "The station's last heartbeat while it runs, in seconds since 1970 (UTC).");
    // Two cases leave a station out: no last_seen at all, and one for which record_time_of gives a
    // negative number.
    for (const StationHours &station : status.stations)
        if (station.last_seen && record_time_of(*station.last_seen) >= 0)
            sample(&text, "hid_station_station_last_seen_timestamp_seconds",
                   station_label(station.name), record_time_of(*station.last_seen));
    // None before the first failure.
    family(&text, "hid_station_last_failure_timestamp_seconds", "gauge",
           "When a device last failed or was refused at any station, in seconds since 1970 "
           "(UTC).");
    // Only the front entry is looked at, so the failures must come newest first. This metric has
    // no labels, so its line is built here: sample would add empty braces.
    if (!status.failures.empty() && record_time_of(status.failures.front().at) >= 0)
        text += "hid_station_last_failure_timestamp_seconds " +
                std::to_string(record_time_of(status.failures.front().at)) + "\n";
    return text;
}
