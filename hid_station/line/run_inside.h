// Inside run: what the watcher (run.cpp), the workers (workers.cpp), the connections they reuse
// (connections.cpp) and the heartbeat (heartbeat.cpp) share.
#pragma once

#include "common/clock.h"
#include "hidraw_find.h"
#include "line/provision.h"
#include "line/run_events.h"
#include "record/store.h"
#include "station_args.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace line_run {

// What the watcher tells a worker once it has provisioned its device (eventfd values, added up).
constexpr std::uint64_t WAKE_REMOVED = 1; // the device was pulled out
constexpr std::uint64_t WAKE_STOP = 2;    // the station stops

// One plug of one device and its worker.
struct Plug {
    HidrawDevice device = {};
    long long plugged_ms = 0;
    char plugged_at[TIME_STAMP_SIZE] = {}; // UTC, for the journal
    int wake_fd = -1;                      // the watcher's word to the worker
    pthread_t worker = {};
    // The worker of the slot's plug before, still writing its removal: this worker waits for it,
    // so that the slot's rows are in the order things happened.
    pthread_t before = {};
    bool after_another = false;
    bool joined_by_next = false;          // the watcher's: the next plug's worker joins this one
    bool unplugged = false;               // the watcher's
    std::atomic<bool> provisioned{false}; // the worker's work is there to read
    std::atomic<bool> ended{false};       // the worker can be joined
    DeviceWork work;                      // the worker's, until provisioned
};

// What every worker reads and no one changes once the first has started.
struct Watch {
    const StationArgs *args = nullptr;
    const PoolSecret *secret = nullptr;
    const char *station = nullptr;
    Actor actor = {};     // the station itself, for the run's own rows
    int ended_fd = -1;    // counts the workers that ended
    int stop_now_fd = -1; // readable once the devices in progress are to stop at once
};
extern Watch watch;

struct Heartbeat {
    KeyStore *store = nullptr; // the station's own connection: only this thread's while it runs
    // With a lease: store is the buffer, and the pool's connection is this, opened when it can
    // be; a worker's word after each device (an eventfd) has the rows uploaded at once.
    KeyStore *central = nullptr;
    bool central_open = false;
    int lease_fd = -1;
    bool lease_failing = false;
    int stop_fd = -1; // readable once the run ends
    pthread_t thread = {};
    bool running = false;
    bool first_failed = false; // the beat at the start
};
extern Heartbeat heartbeat;

// With a lease: how the pool answered the last time it was asked, which tells a device that
// finds no key in the lease why.
enum LeaseReach { POOL_ANSWERS, POOL_OUT_OF_REACH, POOL_EMPTY };
extern std::atomic<int> lease_reach;

// --- the heartbeat (heartbeat.cpp) ---

// The run's start on the journal, the first beat, and the thread that keeps beating (and, with a
// lease, wakes the lease's keeping after each device). A database that fails here is told, and
// the station goes on: its devices each try it again.
void start_heartbeat(KeyStore *store);
// Ends the heartbeat, and puts the run's stop on the journal with what it did; with a lease, a
// clean stop uploads the record and gives the unused keys back.
void stop_heartbeat(int status);

// --- the connections kept from one device to the next (connections.cpp) ---

// Takes a kept connection, or opens one (to the buffer, with a lease). Returns 0, or -1 (printed).
int take_connection(KeyStore *store);
// Keeps the connection for the next device when it is sound; closes it otherwise.
void give_back(KeyStore *store);
void close_connections();

// --- the workers (workers.cpp) ---

// A device's worker: provisions it, then waits for the watcher's word of its removal.
void *device_worker(void *arg);
// Wakes the watcher to look at the workers and the events again.
void tell_watcher();
// An event of the plug's device, as run tells it.
DeviceEvent event_of(const Plug *plug, Event event);

} // namespace line_run
