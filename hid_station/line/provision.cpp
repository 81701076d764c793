#include "line/provision.h"

#include "common/clock.h"
#include "hidraw_find.h"
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

// A step of the work, on standard output when it is shown.
[[gnu::format(printf, 2, 3)]] static void progress(const DeviceWork *work, const char *format,
                                                   ...) {
    if (!work->progress)
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// A key that is not its row's was set aside: the chip is given the next one.
static constexpr int KEY_SET_ASIDE = -1;

// Binds the chip a key. Returns STATION_DONE with the key, or the status to end with.
static int bind_key(KeyStore *store, DeviceWork *work, BoundKey *key) {
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    TakeResult taken = store_take_key(store, work->chip_id, &work->actor, now, key);
    if (taken == TAKE_NO_FREE_KEY && work->no_key_why != nullptr) {
        print_error("can't bind chip %s a key: %s", work->chip_id, work->no_key_why);
        return STATION_FAILED;
    }
    if (taken == TAKE_NO_FREE_KEY) {
        print_error("no free key left in the pool");
        return STATION_NO_FREE_KEY;
    }
    if (taken != TAKE_BOUND) {
        print_error("can't bind chip %s a key: the database failed", work->chip_id);
        return STATION_FAILED;
    }
    work->key_number = key->number;
    if (key->new_binding)
        progress(work, "bound key %lld to chip %s\n", key->number, work->chip_id);
    else
        progress(work, "chip %s already has key %lld (%s)\n", work->chip_id, key->number,
                 key->state.c_str());
    return STATION_DONE;
}

// Opens the bound key into the request with this station's grant. Returns its length; or, for a
// key that is not its row's, KEY_SET_ASIDE once it is set aside for good and journaled; or 0
// (printed) when it can't be opened here.
static int open_bound_key(KeyStore *store, DeviceWork *work, const BoundKey *key,
                          HidRequest *request) {
    if (!key->sealed.granted) {
        print_error("station %s has no grant of batch %lld's data key (enroll it again?)",
                    work->actor.station, key->sealed.batch);
        return 0;
    }
    char why[160] = "";
    int length = seal_open_key(work->secret, &key->sealed, request, why, sizeof why);
    if (length != KEY_NOT_ITS_ROW)
        return length > 0 ? length : 0;
    // One key that is not its row's is a key damaged or planted; a second one for the same
    // device is more likely this station's or the record's fault (a grant or tag key not the
    // pool's): it stays bound, unsent, and the device fails, so that no genuine key of the pool
    // is ever set aside in a row.
    if (work->set_aside > 0) {
        print_error("key %lld does not open as its row's either (%s): the second key for chip %s "
                    "that does not; nothing more is set aside (check this station's grants)",
                    key->number, why, work->chip_id);
        return 0;
    }
    // Never sent, never given again: the record says why, and the chip gets the next key.
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    char message[MESSAGE_SIZE];
    std::snprintf(message, sizeof message, "key %lld set aside: %s", key->number, why);
    if (store_set_aside(store, work->chip_id, key->number, &work->actor, now, message) != 0)
        return 0;
    progress(work, "%s\n", message);
    ++work->set_aside;
    return KEY_SET_ASIDE;
}

// Stores the bound key on the device and puts the outcome on the record. The key is opened
// into the request only now, and wiped as soon as it is written. Returns a status, or
// KEY_SET_ASIDE.
static int store_bound_key(KeyStore *store, int fd, DeviceWork *work, const BoundKey *key) {
    HidRequest request = {};
    int length = open_bound_key(store, work, key, &request);
    if (length == KEY_SET_ASIDE)
        return KEY_SET_ASIDE;
    int stored = HOST_FAILED;
    if (length > 0) {
        progress(work, "storing key %lld\n", key->number);
        stored = request_key_store(fd, work->path, &request, length,
                                   work->timeout_s != 0 ? work->timeout_s : STORE_TIMEOUT_S);
    }
    wipe(&request, sizeof request);
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    if (stored != HOST_DONE) {
        // The binding stays: the next attempt on this chip stores the same key.
        store_note_failure(store, work->chip_id, key->number, &work->actor, now,
                           stored == HOST_NOT_STORED ? Event::REFUSED : Event::FAILED,
                           work->message);
        return stored == HOST_NOT_STORED ? STATION_NOT_STORED : STATION_FAILED;
    }
    if (store_mark_stored(store, work->chip_id, key->number, &work->actor, now) != 0) {
        // That the device has its key is what the operator must learn first, with the
        // database's own words after it.
        char cause[MESSAGE_SIZE];
        std::snprintf(cause, sizeof cause, "%s", work->message);
        keep_messages(work->message, sizeof work->message);
        print_error("key %lld is on chip %s but not marked stored: %s", key->number, work->chip_id,
                    cause[0] != '\0' ? cause : "the database failed");
        return STATION_FAILED;
    }
    progress(work, "stored key %lld on chip %s\n", key->number, work->chip_id);
    return STATION_DONE;
}

// run's journal: the plug, written before the chip is asked anything, so that the slot shows
// busy at once (its chip is on the rows after).
static void note_plug(KeyStore *store, const DeviceWork *work) {
    if (work->plugged_at != nullptr)
        store_note_event(store, nullptr, &work->actor, work->plugged_at, Event::PLUGGED, nullptr);
}

// run's journal: a failure before a key was bound (after, store_bound_key put it there).
static void note_early_failure(KeyStore *store, const DeviceWork *work) {
    if (work->plugged_at == nullptr || work->status == STATION_DONE || work->key_number != 0)
        return;
    char now[TIME_STAMP_SIZE];
    utc_now(now, sizeof now);
    store_note_event(store, work->chip_id[0] != '\0' ? work->chip_id : nullptr, &work->actor, now,
                     Event::FAILED, work->message);
}

int provision_hidraw(KeyStore *store, DeviceWork *work) {
    keep_messages(work->message, sizeof work->message);
    note_plug(store, work);
    progress(work, "reading the chip id on %s\n", work->path);
    int fd = open_hidraw(work->path);
    work->status = STATION_FAILED;
    bool known = fd >= 0 && request_chip_id(fd, work->path,
                                            work->timeout_s != 0 ? work->timeout_s : UUID_TIMEOUT_S,
                                            work->chip_id) == HOST_DONE;
    if (known) {
        progress(work, "chip %s\n", work->chip_id);
        BoundKey key;
        // The binding is on the record before anything is sent.
        work->status = bind_key(store, work, &key);
        if (work->status == STATION_DONE)
            work->status = store_bound_key(store, fd, work, &key);
        // A key set aside leaves the pool for good; the chip is given the next one, and a second
        // that does not open ends the device's work (open_bound_key).
        while (work->status == KEY_SET_ASIDE) {
            work->key_number = 0;
            work->status = bind_key(store, work, &key);
            if (work->status == STATION_DONE)
                work->status = store_bound_key(store, fd, work, &key);
        }
    }
    note_early_failure(store, work);
    if (fd >= 0)
        close(fd);
    keep_messages(nullptr, 0);
    return work->status;
}

int provision_device(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                     const Actor *actor, const char *no_key_why) {
    char path[DEVICE_PATH_SIZE];
    if (!choose_hidraw_device(args->device, args->vendor_id, args->product_id, path, sizeof path))
        return STATION_FAILED;
    DeviceWork work;
    work.path = path;
    work.secret = secret;
    work.actor = *actor;
    work.timeout_s = args->timeout_s;
    work.progress = true;
    work.no_key_why = no_key_why;
    if (provision_hidraw(store, &work) != STATION_DONE && work.message[0] != '\0')
        print_error("%s", work.message);
    return work.status;
}
