/*
 * Builds JSON text by appending to strings, with no document tree in between. The small builders
 * each turn one record into an object, json_array strings such objects together, and the three
 * public functions wrap the result and end it with a newline. Values are turned into JSON before
 * add_field joins them to their names, so quoting is settled where each field is listed. Station
 * names pass through shown_name first, in every object that carries one. Nothing here keeps state
 * between calls.
 */
#include "dashboard/status_json.h"

#include "common/json_text.h"
#include "common/station_name.h"

#include <cstdio>

namespace {

// An absent value becomes a bare null, while a present but empty one is still a quoted string, so
// a reader can tell the two apart.
std::string json_or_null(const std::optional<std::string> &text) {
    return text ? json_string(*text) : "null";
}

// The value must be JSON already: it is appended as it stands, so plain text has to go through
// json_string first. Pass last for an object's final field, since JSON allows no comma before the
// closing brace; a field added at the end must take that flag over from the one before it.
void add_field(std::string *json, const char *name, const std::string &value, bool last = false) {
    *json += json_string(name) + ":" + value + (last ? "" : ",");
}

std::string station_json(const StationHours &station) {
    // Counts of 3, 0 and 5 become 3,0,5 in their given order, and no counts at all leave the
    // brackets empty.
    std::string hours;
    for (long long stored : station.stored)
        hours += (hours.empty() ? "" : ",") + std::to_string(stored);
    std::string json = "{";
    add_field(&json, "name", json_string(shown_name(station.name)));
    add_field(&json, "online", station.online ? "true" : "false");
    add_field(&json, "last_seen", json_or_null(station.last_seen));
    add_field(&json, "stored_per_hour", "[" + hours + "]");
    add_field(&json, "leased", std::to_string(station.leased), true);
    return json + "}";
}

std::string slot_json(const SlotState &slot) {
    std::string json = "{";
    add_field(&json, "station", json_string(shown_name(slot.station)));
    add_field(&json, "slot", json_string(slot.slot));
    add_field(&json, "state", json_string(slot.state));
    // A slot without a chip or a message keeps both fields, set to null, so the object has the
    // same shape each time.
    add_field(&json, "chip", json_or_null(slot.chip));
    add_field(&json, "message", json_or_null(slot.message));
    add_field(&json, "at", json_string(slot.at), true);
    return json + "}";
}

std::string failure_json(const Failure &failure) {
    std::string json = "{";
    add_field(&json, "at", json_string(failure.at));
    add_field(&json, "station", json_string(shown_name(failure.station)));
    add_field(&json, "slot", json_or_null(failure.slot));
    add_field(&json, "chip", json_or_null(failure.chip));
    add_field(&json, "event", json_string(failure.event));
    add_field(&json, "message", json_or_null(failure.message), true);
    return json + "}";
}

// The separator depends on the text so far being non-empty, so format must return some text for
// each item; an empty first result would lose a comma. Format may be a function or a lambda, and
// an empty list gives [].
template <typename Item, typename Format> std::string json_array(const Item &items, Format format) {
    std::string json;
    for (const auto &item : items)
        json += (json.empty() ? "" : ",") + format(item);
    return "[" + json + "]";
}

} // namespace

std::string status_json(const LineStatus &status) {
    std::string json = "{";
    add_field(&json, "now", json_string(status.now));
    add_field(&json, "keys_free", std::to_string(status.keys_free));
    add_field(&json, "keys_bound", std::to_string(status.keys_bound));
    add_field(&json, "keys_stored", std::to_string(status.keys_stored));
    add_field(&json, "keys_leased", std::to_string(status.keys_leased));
    add_field(&json, "keys_wasted", std::to_string(status.keys_wasted));
    add_field(&json, "bound_last_hour", std::to_string(status.bound_last_hour));
    add_field(&json, "run_out_at", json_or_null(status.run_out_at));
    // The hours are text, so json_string itself serves as the formatter.
    add_field(&json, "hours", json_array(status.hours, json_string));
    add_field(&json, "stations", json_array(status.stations, station_json));
    add_field(&json, "slots", json_array(status.slots, slot_json));
    add_field(&json, "failures", json_array(status.failures, failure_json), true);
    return json + "}\n";
}

std::string pool_json(const PoolStatus &status, const std::vector<BatchStatus> &batches,
                      const std::vector<LeaseHolding> &leases,
                      const std::vector<LeaseConflict> &conflicts) {
    // The batch records mark a missing text with an empty string, not an empty optional, so
    // json_or_null doesn't fit here.
    auto or_null = [](const std::string &text) {
        return text.empty() ? std::string("null") : json_string(text);
    };
    auto batch_json = [&](const BatchStatus &batch) {
        std::string json = "{";
        add_field(&json, "batch", std::to_string(batch.id));
        add_field(&json, "free", std::to_string(batch.free));
        // The assigned count is called bound within a batch but keys_assigned in the totals below;
        // programs reading the output depend on both names.
        add_field(&json, "bound", std::to_string(batch.assigned));
        add_field(&json, "stored", std::to_string(batch.stored));
        add_field(&json, "retired", std::to_string(batch.retired));
        add_field(&json, "imported_at", json_string(batch.imported_at));
        add_field(&json, "source", or_null(batch.source));
        add_field(&json, "retired_at", or_null(batch.retired_at), true);
        return json + "}";
    };
    auto lease_json = [](const LeaseHolding &lease) {
        std::string json = "{";
        add_field(&json, "station", json_string(shown_name(lease.station)));
        add_field(&json, "keys", std::to_string(lease.keys), true);
        return json + "}";
    };
    auto conflict_json = [](const LeaseConflict &conflict) {
        std::string json = "{";
        add_field(&json, "chip", json_string(conflict.chip_id));
        add_field(&json, "kept", std::to_string(conflict.kept));
        add_field(&json, "wasted", std::to_string(conflict.wasted));
        add_field(&json, "station", json_string(shown_name(conflict.station)), true);
        return json + "}";
    };
    std::string json = "{";
    add_field(&json, "keys_free", std::to_string(status.free));
    add_field(&json, "keys_assigned", std::to_string(status.assigned));
    add_field(&json, "keys_stored", std::to_string(status.stored));
    add_field(&json, "devices_provisioned", std::to_string(status.devices));
    add_field(&json, "failures", std::to_string(status.failures));
    add_field(&json, "batches", json_array(batches, batch_json));
    add_field(&json, "leases", json_array(leases, lease_json));
    add_field(&json, "conflicts", json_array(conflicts, conflict_json), true);
    return json + "}\n";
}

std::string stations_json(const std::vector<StationRecord> &stations, std::time_t now) {
    // Within this function the lambda hides the station_json above, which takes a StationHours.
    // All stations are judged against the same now, so their online flags agree with each other.
    auto station_json = [now](const StationRecord &station) {
        // An empty last_seen becomes an absent one, both for station_online and for the null that
        // is printed.
        std::optional<std::string> last_seen;
        if (!station.last_seen.empty())
            last_seen = station.last_seen;
        std::string json = "{";
        add_field(&json, "name", json_string(shown_name(station.name)));
        add_field(&json, "public_key", json_string(station.public_key));
        add_field(&json, "enrolled_at", json_string(station.enrolled_at));
        add_field(&json, "revoked_at",
                  station.revoked_at.empty() ? "null" : json_string(station.revoked_at));
        add_field(&json, "online", station_online(now, last_seen, station.run) ? "true" : "false");
        add_field(&json, "last_seen", json_or_null(last_seen), true);
        return json + "}";
    };
    return json_array(stations, station_json) + "\n";
}
