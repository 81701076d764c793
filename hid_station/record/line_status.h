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

struct StationHours {
    std::string name;
    std::array<long long, CHART_HOURS> stored{}; // devices stored in each hour of the chart
};

// A slot of a station that runs `run`, as of its last event.
struct SlotState {
    std::string station, slot;
    std::string state; // busy, stored, refused, failed, or empty (the device was removed)
    std::optional<std::string> chip;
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
    long long bound_last_hour = 0;              // keys taken from the pool in the last hour
    std::optional<std::string> run_out_at;      // when the free keys run out at that pace
    std::array<std::string, CHART_HOURS> hours; // the chart's hours, oldest first
    std::vector<StationHours> stations;
    std::vector<SlotState> slots;
    std::vector<Failure> failures; // the last 50, newest first
};

// Readies the connection for status_read: it refuses to write (the dashboard only reads), and
// PostgreSQL plans the reads once. Returns 0, or -1 (printed).
int status_ready(KeyStore *store);

// Reads the line's status as of now, in one consistent snapshot. Returns 0, or -1 (printed).
int status_read(KeyStore *store, std::time_t now, LineStatus *status);

// When the free keys run out if keys go at bound_per_hour: none when none went or none is left.
std::optional<std::string> run_out_time(std::time_t now, long long free, long long bound_per_hour);
