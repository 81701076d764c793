// The watcher and its workers. The watcher is one poll loop over the device events and the stop
// signals; each plug of a device gets a worker thread of its own, which owns the device's hidraw
// descriptor and opens its own database connection, and lives until the device is pulled out
// (or the station stops), so that the slot's record ends with the removal. Workers share nothing
// but the event output (run_events.cpp). One more thread keeps the station's heartbeat on the
// record, on the station's own connection, so that a slow database holds up neither the watcher
// nor a device.
#include "line/run.h"

#include "common/clock.h"
#include "hidraw_find.h"
#include "line/provision.h"
#include "line/run_events.h"
#include "messages.h"
#include "monotonic.h"
#include "record/lease/lease.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <libudev.h>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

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
Watch watch;

// The station's heartbeat: its time on its record (last_seen) now and every HEARTBEAT_MS while
// it runs, which tells the dashboard the station is there. A beat that fails is tried again
// sooner; the devices go on meanwhile.
constexpr int HEARTBEAT_MS = 30000;
constexpr int HEARTBEAT_RETRY_MS = 5000;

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
Heartbeat heartbeat;

// Writes one beat. The first failure of a series is told (with the database's words), and so
// is the beat that gets through again. Returns whether it failed.
// With a lease: how the pool answered the last time it was asked, which tells a device that
// finds no key in the lease why.
enum LeaseReach { POOL_ANSWERS, POOL_OUT_OF_REACH, POOL_EMPTY };
std::atomic<int> lease_reach{POOL_ANSWERS};
constexpr int LEASE_RETRY_MS = 5000;

// The lease kept: the buffer's rows uploaded, the lease topped up, on the pool's connection
// (opened again when it was lost). A failure is told once, and once more when it gets through.
void keep_lease() {
    char why[512] = "";
    keep_messages(why, sizeof why);
    if (!heartbeat.central_open)
        heartbeat.central_open = store_open(watch.args->db, false, heartbeat.central) == 0;
    LeaseCounts counts;
    bool ok =
        heartbeat.central_open &&
        lease_upload(heartbeat.central, heartbeat.store, watch.station) >= 0 &&
        lease_top_up(heartbeat.central, heartbeat.store, watch.station, watch.args->lease) >= 0 &&
        lease_counts(heartbeat.store, watch.station, &counts) == 0;
    keep_messages(nullptr, 0);
    if (!ok && heartbeat.central_open) {
        store_close(heartbeat.central);
        heartbeat.central_open = false;
    }
    lease_reach.store(!ok ? POOL_OUT_OF_REACH : counts.free == 0 ? POOL_EMPTY : POOL_ANSWERS);
    if (!ok && !heartbeat.lease_failing)
        print_error("the pool is out of reach (tried again every %d s; the devices go on from "
                    "the lease): %s",
                    LEASE_RETRY_MS / 1000, why);
    else if (ok && heartbeat.lease_failing)
        print_error("the pool answers again: the record is uploaded");
    heartbeat.lease_failing = !ok;
}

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
            keep_lease();
        if (monotonic_ms() >= next_beat) {
            failing = beat(failing);
            next_beat = monotonic_ms() + (failing ? HEARTBEAT_RETRY_MS : HEARTBEAT_MS);
        }
    }
}

// The run's start on the journal, the first beat, and the thread that keeps beating. A database
// that fails here is told, and the station goes on: its devices each try it again.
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
        print_error("the pool is out of reach: this station's record and leased keys wait in %s "
                    "(sync, release)",
                    watch.args->buffer);
}

// PostgreSQL connections kept from one device to the next, so that a device pays only its own
// statements' round trips. A worker takes one (or opens one) and gives it back when it is still
// sound; one that failed is closed, and the next device opens a new one.
struct Connections {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<KeyStore> idle;
};
Connections connections;

int take_connection(KeyStore *store) {
    pthread_mutex_lock(&connections.lock);
    bool kept = !connections.idle.empty();
    if (kept) {
        *store = connections.idle.back();
        connections.idle.pop_back();
    }
    pthread_mutex_unlock(&connections.lock);
    // With a lease, each device is provisioned from the buffer.
    const char *record = watch.args->buffer != nullptr ? watch.args->buffer : watch.args->db;
    return kept ? 0 : store_open(record, false, store);
}

void give_back(KeyStore *store) {
    if (!store_reusable(store)) {
        store_close(store);
        return;
    }
    pthread_mutex_lock(&connections.lock);
    connections.idle.push_back(*store);
    pthread_mutex_unlock(&connections.lock);
}

void close_connections() {
    for (KeyStore &store : connections.idle)
        store_close(&store);
    connections.idle.clear();
}

DeviceEvent event_of(const Plug *plug, Event event) {
    DeviceEvent told;
    told.event = event;
    told.slot = plug->device.slot;
    told.device = plug->device.path;
    return told;
}

// Wakes the watcher to look at the workers and the events again.
void tell_watcher() {
    std::uint64_t one = 1;
    if (write(watch.ended_fd, &one, sizeof one) != sizeof one)
        print_error("can't wake the watcher: %s", std::strerror(errno));
}

// Provisions the device as provision does, with the journal naming the slot, and tells the
// outcome. A database out of reach fails this device only: the next one tries again.
void provision_plug(Plug *plug) {
    DeviceWork *work = &plug->work;
    KeyStore store;
    if (watch.args->buffer != nullptr) {
        int reach = lease_reach.load();
        work->no_key_why =
            reach == POOL_OUT_OF_REACH ? "the pool is out of reach and nothing is leased"
            : reach == POOL_ANSWERS
                ? "nothing is leased at this moment (the lease is being topped up): plug it in "
                  "again"
                : nullptr;
    }
    if (take_connection(&store) == 0) {
        provision_hidraw(&store, work);
        give_back(&store);
        // Its rows go up now, off its way.
        std::uint64_t one = 1;
        if (heartbeat.lease_fd >= 0 && write(heartbeat.lease_fd, &one, sizeof one) != sizeof one)
            print_error("can't wake the lease's upload: %s", std::strerror(errno));
    } else {
        std::snprintf(work->message, sizeof work->message, "can't open the database");
    }
    DeviceEvent told = event_of(plug, work->status == STATION_DONE         ? Event::STORED
                                      : work->status == STATION_NOT_STORED ? Event::REFUSED
                                                                           : Event::FAILED);
    told.chip = work->chip_id[0] != '\0' ? work->chip_id : nullptr;
    told.key_number = work->key_number;
    told.seconds = static_cast<double>(monotonic_ms() - plug->plugged_ms) / 1000;
    told.message = work->status != STATION_DONE ? work->message : nullptr;
    // Readable by the watcher before the event is out: a board pulled out as soon as it is told
    // stored is told removed with its chip.
    plug->provisioned.store(true);
    print_event(&told);
    // The watcher learns at once that the events can't be written, and stops.
    if (events_failed())
        tell_watcher();
}

// Waits for the watcher's word; the device's removal goes on the record.
void await_removal(Plug *plug) {
    std::uint64_t word = 0;
    pollfd wake = {.fd = plug->wake_fd, .events = POLLIN, .revents = 0};
    while (word == 0 && (poll(&wake, 1, -1) >= 0 || errno == EINTR))
        if (read(plug->wake_fd, &word, sizeof word) != sizeof word)
            word = 0;
    if (!(word & WAKE_REMOVED))
        return;
    KeyStore store;
    if (take_connection(&store) != 0)
        return;
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    const char *chip = plug->work.chip_id[0] != '\0' ? plug->work.chip_id : nullptr;
    store_note_event(&store, chip, &plug->work.actor, now, Event::REMOVED, nullptr);
    give_back(&store);
}

void *device_worker(void *arg) {
    Plug *plug = static_cast<Plug *>(arg);
    if (plug->after_another)
        pthread_join(plug->before, nullptr);
    provision_plug(plug);
    await_removal(plug);
    plug->ended.store(true);
    tell_watcher();
    return nullptr;
}

void wake(const Plug *plug, std::uint64_t word) {
    if (write(plug->wake_fd, &word, sizeof word) != sizeof word)
        print_error("can't wake the worker of slot %s: %s", plug->device.slot,
                    std::strerror(errno));
}

// The device is being provisioned or stays plugged in since: not again.
bool plugged_in(const std::list<Plug> &plugs, const char *syspath) {
    for (const Plug &plug : plugs)
        if (!plug.unplugged && std::strcmp(plug.device.syspath, syspath) == 0)
            return true;
    return false;
}

// A device found: told, and its worker started.
void start_plug(std::list<Plug> *plugs, const HidrawDevice *device) {
    if (plugged_in(*plugs, device->syspath))
        return;
    Plug *before = nullptr;
    for (Plug &other : *plugs)
        if (other.unplugged && !other.joined_by_next && !other.ended.load() &&
            std::strcmp(other.device.slot, device->slot) == 0)
            before = &other;
    Plug *plug = &plugs->emplace_back();
    if (before != nullptr) {
        plug->before = before->worker;
        plug->after_another = true;
        before->joined_by_next = true;
    }
    plug->device = *device;
    plug->plugged_ms = monotonic_ms();
    utc_now(plug->plugged_at, sizeof plug->plugged_at);
    plug->work.path = plug->device.path;
    plug->work.plugged_at = plug->plugged_at;
    plug->work.secret = watch.secret;
    plug->work.actor = {watch.station, plug->device.slot, watch.secret};
    plug->work.timeout_s = watch.args->timeout_s;
    DeviceEvent told = event_of(plug, Event::PLUGGED);
    print_event(&told);
    plug->wake_fd = eventfd(0, EFD_CLOEXEC);
    int error =
        plug->wake_fd >= 0 ? pthread_create(&plug->worker, nullptr, device_worker, plug) : errno;
    if (error == 0)
        return;
    std::snprintf(plug->work.message, sizeof plug->work.message, "can't start a worker: %s",
                  std::strerror(error));
    told = event_of(plug, Event::FAILED);
    told.seconds = 0;
    told.message = plug->work.message;
    print_event(&told);
    if (plug->wake_fd >= 0)
        close(plug->wake_fd);
    plugs->pop_back();
}

// The device was pulled out: told, and its worker may end.
void remove_plug(std::list<Plug> *plugs, const char *syspath) {
    for (Plug &plug : *plugs)
        if (!plug.unplugged && std::strcmp(plug.device.syspath, syspath) == 0) {
            plug.unplugged = true;
            DeviceEvent told = event_of(&plug, Event::REMOVED);
            if (plug.provisioned.load() && plug.work.chip_id[0] != '\0')
                told.chip = plug.work.chip_id;
            print_event(&told);
            wake(&plug, WAKE_REMOVED);
        }
}

// Joins the workers that ended. Returns how many are still running.
int reap(std::list<Plug> *plugs) {
    int running = 0;
    for (auto plug = plugs->begin(); plug != plugs->end();) {
        if (!plug->ended.load()) {
            ++running;
            ++plug;
            continue;
        }
        if (!plug->joined_by_next)
            pthread_join(plug->worker, nullptr);
        close(plug->wake_fd);
        plug = plugs->erase(plug);
    }
    return running;
}

// One event of the monitor: a device of ours plugged in (unless stopping) or pulled out.
void take_event(udev_monitor *monitor, std::list<Plug> *plugs, bool stopping) {
    udev_device *device = udev_monitor_receive_device(monitor);
    const char *action = device != nullptr ? udev_device_get_action(device) : nullptr;
    HidrawDevice found;
    if (action != nullptr && std::strcmp(action, "add") == 0 && describe_hidraw(device, &found) &&
        matches_usb_id(&found.identity, watch.args->vendor_id, watch.args->product_id)) {
        if (!stopping)
            start_plug(plugs, &found);
        else if (!plugged_in(*plugs, found.syspath))
            print_error("slot %s plugged in while stopping: not taken", found.slot);
    } else if (action != nullptr && std::strcmp(action, "remove") == 0)
        remove_plug(plugs, udev_device_get_syspath(device));
    udev_device_unref(device);
}

// Where the events come from: udev's, once it has set each device node up, where a udev daemon
// runs; else the kernel's own (a small ARM box, the VM), whose device nodes devtmpfs makes.
const char *event_source() {
    return access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
}

// Watches hidraw devices. Returns the monitor, receiving, or nullptr (printed).
udev_monitor *open_monitor(udev *context) {
    udev_monitor *monitor =
        context != nullptr ? udev_monitor_new_from_netlink(context, event_source()) : nullptr;
    int status = monitor != nullptr
                     ? udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr)
                     : -ENOMEM;
    if (status >= 0)
        status = udev_monitor_enable_receiving(monitor);
    if (status >= 0)
        return monitor;
    print_error("can't watch for devices: %s", std::strerror(-status));
    udev_monitor_unref(monitor);
    return nullptr;
}

// Tells every worker the station stops; those provisioning finish first.
int stop_workers(const std::list<Plug> &plugs) {
    int in_progress = 0;
    for (const Plug &plug : plugs) {
        in_progress += !plug.provisioned.load();
        wake(&plug, WAKE_STOP);
    }
    return in_progress;
}

// Stops taking devices; those in progress finish.
void begin_stop(std::list<Plug> *plugs, const char *why) {
    print_error("stopping%s: no new device; %d in progress finish (a second SIGINT or SIGTERM "
                "stops them at once)",
                why, stop_workers(*plugs));
}

// The poll loop: until stopped, and then until the last worker has ended. A second stop signal
// cuts the devices in progress short: each fails, on the record, as stopped. Returns
// STATION_DONE, or STATION_FAILED (printed) when waiting failed or the events could not be
// written.
int watch_devices(udev_monitor *monitor, int signal_fd, std::list<Plug> *plugs) {
    bool stopping = false;
    int signals = 0;
    for (int running = reap(plugs); !stopping || running > 0;) {
        pollfd ready[3] = {{.fd = udev_monitor_get_fd(monitor), .events = POLLIN, .revents = 0},
                           {.fd = signal_fd, .events = POLLIN, .revents = 0},
                           {.fd = watch.ended_fd, .events = POLLIN, .revents = 0}};
        if (poll(ready, 3, -1) < 0 && errno != EINTR) {
            print_error("waiting for events failed: %s", std::strerror(errno));
            return STATION_FAILED;
        }
        signalfd_siginfo signal_info = {};
        if ((ready[1].revents & POLLIN) &&
            read(signal_fd, &signal_info, sizeof signal_info) == sizeof signal_info &&
            ++signals == 2) {
            print_error("stopping now: the devices in progress fail");
            std::uint64_t one = 1;
            if (write(watch.stop_now_fd, &one, sizeof one) != sizeof one)
                print_error("can't stop the workers: %s", std::strerror(errno));
        }
        if (signals > 0 && !stopping) {
            stopping = true;
            begin_stop(plugs, "");
        }
        if (ready[0].revents & POLLIN)
            take_event(monitor, plugs, stopping);
        std::uint64_t ended = 0;
        if ((ready[2].revents & POLLIN) &&
            read(watch.ended_fd, &ended, sizeof ended) != sizeof ended)
            ended = 0; // counted again by the next one; reap looks at every worker anyway
        if (!stopping && events_failed()) {
            stopping = true;
            begin_stop(plugs, " (the events can't be written)");
        }
        running = reap(plugs);
    }
    return events_failed() ? STATION_FAILED : STATION_DONE;
}

// Watches and provisions until stopped. Returns STATION_DONE, or STATION_FAILED (printed) when
// it could not start watching.
int watch_and_provision(int signal_fd) {
    udev *context = udev_new();
    // Receiving before the devices present are listed: none is missed in between.
    udev_monitor *monitor = open_monitor(context);
    HidrawList present;
    if (monitor == nullptr ||
        find_hidraw_devices(watch.args->vendor_id, watch.args->product_id, &present) != 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return STATION_FAILED;
    }
    print_error("watching for devices with USB id %04x:%04x (%s events); SIGINT or "
                "SIGTERM stops",
                watch.args->vendor_id, watch.args->product_id, event_source());
    std::list<Plug> plugs;
    for (int i = 0; i < present.count && i < MAX_CANDIDATES; ++i)
        start_plug(&plugs, &present.devices[i]);
    if (present.count > MAX_CANDIDATES)
        print_error("%d devices at the start, %d taken: plug the others in "
                    "again",
                    present.count, MAX_CANDIDATES);
    int status = watch_devices(monitor, signal_fd, &plugs);
    // Only when waiting failed are workers left: each ends within its own timeout.
    stop_workers(plugs);
    for (Plug &plug : plugs) {
        if (!plug.joined_by_next)
            pthread_join(plug.worker, nullptr);
        close(plug.wake_fd);
    }
    print_summary();
    udev_monitor_unref(monitor);
    udev_unref(context);
    return events_failed() ? STATION_FAILED : status;
}

} // namespace

int run_station(const StationArgs *args, const PoolSecret *secret, const char *station,
                KeyStore *store, KeyStore *central, bool central_open) {
    heartbeat.central = central;
    heartbeat.central_open = central_open;
    heartbeat.lease_fd = args->buffer != nullptr ? eventfd(0, EFD_CLOEXEC) : -1;
    lease_reach.store(central_open ? POOL_ANSWERS : POOL_OUT_OF_REACH);
    watch.args = args;
    watch.secret = secret;
    watch.station = station;
    watch.actor = {station, nullptr, secret};
    set_json_events(args->json);
    // Blocked in every thread (the workers inherit it), taken only through signal_fd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    watch.ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Never read: once written, it stays readable and every wait for a device's reply ends.
    watch.stop_now_fd = eventfd(0, EFD_CLOEXEC);
    set_stop_fd(watch.stop_now_fd);
    store_set_stop_fd(watch.stop_now_fd);
    int status = STATION_FAILED;
    if (signal_fd >= 0 && watch.ended_fd >= 0 && watch.stop_now_fd >= 0 &&
        (args->buffer == nullptr || heartbeat.lease_fd >= 0)) {
        start_heartbeat(store);
        status = watch_and_provision(signal_fd);
        close_connections();
        stop_heartbeat(status);
    } else {
        print_error("can't wait for signals: %s", std::strerror(errno));
    }
    close_connections();
    if (heartbeat.lease_fd >= 0)
        close(heartbeat.lease_fd);
    heartbeat.lease_fd = -1;
    if (heartbeat.central_open)
        store_close(heartbeat.central);
    heartbeat.central_open = false;
    if (watch.ended_fd >= 0)
        close(watch.ended_fd);
    set_stop_fd(-1);
    store_set_stop_fd(-1);
    if (watch.stop_now_fd >= 0)
        close(watch.stop_now_fd);
    if (signal_fd >= 0)
        close(signal_fd);
    return status;
}
