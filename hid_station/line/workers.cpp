// The workers: each plug of a device gets a worker thread of its own, which owns the device's
// hidraw descriptor and opens its own database connection (or takes a kept one), and lives until
// the device is pulled out (or the station stops), so that the slot's record ends with the removal.
#include "line/run_inside.h"

#include "line/run_events.h"
#include "messages.h"
#include "monotonic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace line_run {

namespace {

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

} // namespace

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

} // namespace line_run
