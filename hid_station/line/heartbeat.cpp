// The station's heartbeat, on the station's own connection, so that a slow database holds up
// neither the watcher nor a device; and with a lease, the lease kept on the pool's connection by
// the same thread (line/lease_keeper.h holds its rules).
#include "line/run_inside.h"

#include "line/lease_keeper.h"
#include "line/run_events.h"
#include "messages.h"
#include "monotonic.h"
#include "record/lease/lease.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace line_run {

Heartbeat heartbeat;
std::atomic<int> lease_reach{POOL_ANSWERS};

namespace {

// The station's heartbeat: its time on its record (last_seen) now and every HEARTBEAT_MS while
// it runs, which tells the dashboard the station is there. A beat that fails is tried again
// sooner; the devices go on meanwhile.
constexpr int HEARTBEAT_MS = 30000;
constexpr int HEARTBEAT_RETRY_MS = 5000;
constexpr int LEASE_RETRY_MS = 5000;

// The lease kept (line/lease_keeper.h) on the pool's connection (opened again when it was lost).
// A failure is told once, and once more when it gets through.
void keep_run_lease() {
    char why[512] = "";
    keep_messages(why, sizeof why);
    if (!heartbeat.central_open)
        heartbeat.central_open = store_open(watch.args->db, false, heartbeat.central) == 0;
    LeaseCounts counts;
    bool answered = heartbeat.central_open;
    bool ok = heartbeat.central_open && keep_lease(heartbeat.central, heartbeat.store,
                                                   watch.station, watch.args->lease, &counts) >= 0;
    keep_messages(nullptr, 0);
    if (!ok && heartbeat.central_open) {
        store_close(heartbeat.central);
        heartbeat.central_open = false;
    }
    lease_reach.store(!ok ? POOL_OUT_OF_REACH : counts.free == 0 ? POOL_EMPTY : POOL_ANSWERS);
    // (A pool that answered and took nothing is not said to be out of reach: its words say why.)
    if (!ok && !heartbeat.lease_failing)
        print_error("%s (tried again every %d s; the devices go on from the lease): %s",
                    answered ? "the pool answered, but the lease could not be kept"
                             : "the pool is out of reach",
                    LEASE_RETRY_MS / 1000, why);
    else if (ok && heartbeat.lease_failing)
        print_error("the pool answers again: the record is uploaded");
    heartbeat.lease_failing = !ok;
}

// Writes one beat. The first failure of a series is told (with the database's words), and so
// is the beat that gets through again. Returns whether it failed.
bool beat(bool failing) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    char why[512] = "";
    keep_messages(why, sizeof why);
    // With a lease the heartbeat goes to the pool, when it answers.
    KeyStore *record = heartbeat.lease_fd >= 0 ? heartbeat.central : heartbeat.store;
    bool failed = heartbeat.lease_fd >= 0 && !heartbeat.central_open
                      ? (print_error("the pool is out of reach"), true)
                      : store_heartbeat(record, watch.station, now) != 0;
    keep_messages(nullptr, 0);
    if (failed && !failing)
        print_error("can't write the station's heartbeat (tried again every %d s; the devices go "
                    "on): %s",
                    HEARTBEAT_RETRY_MS / 1000, why);
    else if (!failed && failing)
        print_error("the station's heartbeat is written again");
    return failed;
}

void *heartbeat_thread(void *) {
    bool failing = heartbeat.first_failed;
    bool leased = heartbeat.lease_fd >= 0;
    long long next_beat = monotonic_ms() + (failing ? HEARTBEAT_RETRY_MS : HEARTBEAT_MS);
    for (;;) {
        pollfd ready_fds[2] = {{.fd = heartbeat.stop_fd, .events = POLLIN, .revents = 0},
                               {.fd = heartbeat.lease_fd, .events = POLLIN, .revents = 0}};
        long long wait = next_beat - monotonic_ms();
        if (leased && heartbeat.lease_failing && wait > LEASE_RETRY_MS)
            wait = LEASE_RETRY_MS;
        int ready = poll(ready_fds, leased ? 2 : 1, wait > 0 ? static_cast<int>(wait) : 0);
        if (ready > 0 && (ready_fds[0].revents & POLLIN))
            return nullptr;
        if (ready < 0 && errno != EINTR) {
            print_error("the station's heartbeat stops: %s", std::strerror(errno));
            return nullptr;
        }
        std::uint64_t devices = 0;
        if (leased && (ready_fds[1].revents & POLLIN) &&
            read(heartbeat.lease_fd, &devices, sizeof devices) != sizeof devices)
            devices = 0;
        if (leased && (devices > 0 || heartbeat.lease_failing || ready == 0))
            keep_run_lease();
        if (monotonic_ms() >= next_beat) {
            failing = beat(failing);
            next_beat = monotonic_ms() + (failing ? HEARTBEAT_RETRY_MS : HEARTBEAT_MS);
        }
    }
}

} // namespace

void start_heartbeat(KeyStore *store) {
    heartbeat.store = store;
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    char what[128];
    int written = std::snprintf(what, sizeof what, "devices with USB id %04x:%04x",
                                watch.args->vendor_id, watch.args->product_id);
    if (watch.args->timeout_s > 0)
        std::snprintf(what + written, sizeof what - written, ", timeout %d s",
                      watch.args->timeout_s);
    store_note_event(store, nullptr, &watch.actor, now, Event::STARTED, what);
    heartbeat.first_failed = beat(false);
    heartbeat.stop_fd = eventfd(0, EFD_CLOEXEC);
    int error = heartbeat.stop_fd >= 0
                    ? pthread_create(&heartbeat.thread, nullptr, heartbeat_thread, nullptr)
                    : errno;
    heartbeat.running = error == 0;
    if (error != 0)
        print_error("can't keep the station's heartbeat: %s", std::strerror(error));
}

// Ends the heartbeat, and puts the run's stop on the journal with what it did.
void stop_heartbeat(int status) {
    std::uint64_t one = 1;
    if (heartbeat.running && write(heartbeat.stop_fd, &one, sizeof one) == sizeof one)
        pthread_join(heartbeat.thread, nullptr);
    else if (heartbeat.running)
        print_error("can't stop the station's heartbeat: %s", std::strerror(errno));
    if (heartbeat.stop_fd >= 0)
        close(heartbeat.stop_fd);
    heartbeat.stop_fd = -1;
    heartbeat.running = false;
    RunTally done = run_tally();
    char what[160];
    std::snprintf(what, sizeof what, "%lld stored, %lld refused, %lld failed%s", done.stored,
                  done.refused, done.failed,
                  status == STATION_DONE ? "" : "; ended on an error (see its standard error)");
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    store_note_event(heartbeat.store, nullptr, &watch.actor, now, Event::STOPPED, what);
    if (heartbeat.lease_fd < 0)
        return;
    // A clean stop: the record uploaded, the unused keys given back.
    close(heartbeat.lease_fd);
    heartbeat.lease_fd = -1;
    if (!heartbeat.central_open)
        heartbeat.central_open = store_open(watch.args->db, false, heartbeat.central) == 0;
    long long given = heartbeat.central_open
                          ? lease_give_back(heartbeat.central, heartbeat.store, watch.station)
                          : -1;
    if (given >= 0)
        print_error("gave %lld leased %s back to the pool", given, given == 1 ? "key" : "keys");
    else
        print_error("%s: this station's record and leased keys wait in %s (sync, release)",
                    heartbeat.central_open ? "the lease was not given back"
                                           : "the pool is out of reach",
                    watch.args->buffer);
}

} // namespace line_run
