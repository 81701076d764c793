// The watcher: one poll loop over the device events and the stop signals; each plug of a device
// gets a worker of its own (workers.cpp). Workers share nothing but the event output
// (run_events.cpp) and the connections they keep for the next device (connections.cpp). One more
// thread keeps the station's heartbeat on the record, on the station's own connection
// (heartbeat.cpp), so that a slow database holds up neither the watcher nor a device.
#include "line/run.h"
#include "line/run_inside.h"

#include "common/clock.h"
#include "hidraw_find.h"
#include "line/provision.h"
#include "line/run_events.h"
#include "messages.h"
#include "monotonic.h"
#include "record/lease/lease.h"

#include <algorithm>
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

using namespace line_run;

namespace line_run {
Watch watch;
} // namespace line_run

namespace {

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
    print_error("stopping%s: no new device; %d in progress finish within 20 s (a second SIGINT "
                "or SIGTERM stops them at once)",
                why, stop_workers(*plugs));
}

// Once told to stop, the devices in progress have this long to finish; then they are stopped as
// by a second signal. A database that stops answering holds a stop no longer than that (a
// device's provisioning takes a few seconds; the unit's stop timeout is far beyond).
constexpr long long STOP_GRACE_MS = 20000;

// Cuts the devices in progress short: each fails, on the record where the database still
// answers, as stopped; every wait for the database ends.
void stop_at_once(const char *why) {
    print_error("stopping now%s: the devices in progress fail", why);
    std::uint64_t one = 1;
    if (write(watch.stop_now_fd, &one, sizeof one) != sizeof one)
        print_error("can't stop the workers: %s", std::strerror(errno));
}

// The poll loop: until stopped, and then until the last worker has ended. A second stop signal,
// or the devices in progress still at it STOP_GRACE_MS after the first, cuts them short. Returns
// STATION_DONE, or STATION_FAILED (printed) when waiting failed or the events could not be
// written.
int watch_devices(udev_monitor *monitor, int signal_fd, std::list<Plug> *plugs) {
    bool stopping = false, cut = false;
    long long cut_at = 0;
    int signals = 0;
    for (int running = reap(plugs); !stopping || running > 0;) {
        pollfd ready[3] = {{.fd = udev_monitor_get_fd(monitor), .events = POLLIN, .revents = 0},
                           {.fd = signal_fd, .events = POLLIN, .revents = 0},
                           {.fd = watch.ended_fd, .events = POLLIN, .revents = 0}};
        int wait_ms = -1;
        if (stopping && !cut)
            wait_ms = static_cast<int>(std::max(0LL, cut_at - monotonic_ms()));
        if (poll(ready, 3, wait_ms) < 0 && errno != EINTR) {
            print_error("waiting for events failed: %s", std::strerror(errno));
            return STATION_FAILED;
        }
        signalfd_siginfo signal_info = {};
        if ((ready[1].revents & POLLIN) &&
            read(signal_fd, &signal_info, sizeof signal_info) == sizeof signal_info &&
            ++signals == 2 && !cut) {
            cut = true;
            stop_at_once("");
        }
        if (stopping && !cut && monotonic_ms() >= cut_at) {
            cut = true;
            stop_at_once(" (they had 20 s)");
        }
        if (signals > 0 && !stopping) {
            stopping = true;
            cut_at = monotonic_ms() + STOP_GRACE_MS;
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
            cut_at = monotonic_ms() + STOP_GRACE_MS;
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
