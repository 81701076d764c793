// What the line's dashboard shows, read from the stations' record: the pool's counts, the pace
// at which keys are taken, each station's devices per hour, each slot's last event and the last
// failures. Reads only; the counts and indexes it relies on are part of the record's layout.
#pragma once

#include "record/store.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

constexpr int CHART_HOURS = 24;

// A station that runs `run` is online while its heartbeat is this recent, and it has not
// stopped: three beats (every 30 s) may be missed before it counts as gone.
constexpr long ONLINE_SECONDS = 90;

struct StationHours {
    std::string name;
    bool online = false;                  // running: a heartbeat within ONLINE_SECONDS, no stop
    std::optional<std::string> last_seen; // its last heartbeat; none before its first run
    // The devices it stored in each hour of the chart: the chips whose key it stored first then.
    std::array<long long, CHART_HOURS> stored{};
    long long leased = 0; // keys of the pool leased to it
};

// A slot of a station that runs `run`, as of its last event.
struct SlotState {
    std::string station, slot;
    // busy (a device plugged in, not yet done), stored, refused, failed, or empty (the device was
    // removed, or not plugged in since the station's run started)
    std::string state;
    std::optional<std::string> chip;    // none once empty
    std::optional<std::string> message; // what went wrong, in the station's words (failed, refused)
    std::string at;
};

struct Failure {
    std::string at, station;
    std::optional<std::string> slot, chip;
    std::string event; // refused or failed
    std::optional<std::string> message;
};

struct LineStatus {
    std::string now;
    long long keys_free = 0, keys_bound = 0, keys_stored = 0;
    long long keys_leased = 0;             // leased to stations, bound to no chip yet
    long long keys_wasted = 0;             // bound from a lease to a chip that had its key already
    long long bound_last_hour = 0;         // keys taken from the pool in the last hour
    std::optional<std::string> run_out_at; // when the free keys run out at that pace
    std::array<std::string, CHART_HOURS> hours; // the chart's hours, oldest first
    std::vector<StationHours> stations;
    std::vector<SlotState> slots;
    std::vector<Failure> failures; // the last 50, newest first
};

// The record's running totals, which a factory's monitoring scrapes (serve's /metrics): the keys
// of each batch in each state, and the devices each station stored, refused and failed in each
// slot since the pool began (the journal only grows: they only grow).
struct BatchKeys {
    long long batch = 0;
    std::string state; // free, assigned, stored, retired, set_aside, leased, wasted
    long long keys = 0;
};

struct SlotDevices {
    std::string station, slot; // slot: "" for provision's devices
    long long stored = 0, refused = 0, failed = 0;
};

struct LineTotals {
    std::vector<BatchKeys> keys;      // by batch, then state
    std::vector<SlotDevices> devices; // by station, then slot
};

// Every state a key can be in, as the record names them.
inline constexpr const char *KEY_STATES[] = {"free",      "assigned", "stored", "retired",
                                             "set_aside", "leased",   "wasted"};

// Readies the connection for status_read: it refuses to write (the dashboard only reads), and
// PostgreSQL plans the reads once. Returns 0, or -1 (printed).
int status_ready(KeyStore *store);

// Reads the line's status as of now, in one consistent snapshot. Returns 0, or -1 (printed).
int status_read(KeyStore *store, std::time_t now, LineStatus *status);

// Reads the totals, in one consistent snapshot. Returns 0, or -1 (printed).
int totals_read(KeyStore *store, LineTotals *totals);

// When the free keys run out if keys go at bound_per_hour: none when none went or none is left.
std::optional<std::string> run_out_time(std::time_t now, long long free, long long bound_per_hour);

// Whether a station runs: its last heartbeat (last_seen, none before its first run) within
// ONLINE_SECONDS of now, either side (the stations' clocks are not the dashboard's), and its last
// run not stopped (run: "started", "stopped", or "" when it never ran).
bool station_online(std::time_t now, const std::optional<std::string> &last_seen,
                    const std::string &run);
