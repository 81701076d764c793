#include "provision.h"

#include "hidraw_find.h"
#include "host_session.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

void utc_now(char *text, int size) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, static_cast<std::size_t>(size), "%Y-%m-%dT%H:%M:%SZ", &utc);
}

// Reads the chip's id on the device. Returns the descriptor, or -1 (printed).
static int read_chip_id(const StationArgs *args, char *path, std::size_t size,
                        char chip_id[CHIP_ID_SIZE]) {
    if (!choose_hidraw_device(args->device, args->vendor_id, args->product_id, path, size))
        return -1;
    std::printf("reading the chip id on %s\n", path);
    int fd = open_hidraw(path);
    if (fd >= 0 &&
        request_chip_id(fd, path, args->timeout_s != 0 ? args->timeout_s : UUID_TIMEOUT_S,
                        chip_id) != HOST_DONE) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Binds the chip a key. Returns STATION_DONE with the key, or the status to end with.
static int bind_key(KeyStore *store, const char *chip_id, const Actor *actor, BoundKey *key) {
    char now[32];
    utc_now(now, sizeof now);
    TakeResult taken = store_take_key(store, chip_id, actor, now, key);
    if (taken == TAKE_NO_FREE_KEY) {
        std::fprintf(stderr, "hid_station: no free key left in the pool\n");
        return STATION_NO_FREE_KEY;
    }
    if (taken != TAKE_BOUND)
        return STATION_FAILED;
    if (key->new_binding)
        std::printf("bound key %lld to chip %s\n", key->number, chip_id);
    else
        std::printf("chip %s already has key %lld (%s)\n", chip_id, key->number,
                    key->state.c_str());
    return STATION_DONE;
}

// Stores the bound key on the device and puts the outcome on the record. The key is opened
// into the request only now, and wiped as soon as it is written.
static int store_bound_key(KeyStore *store, const PoolSecret *secret, int fd, const char *path,
                           const char *chip_id, const Actor *actor, const BoundKey *key,
                           int timeout_s) {
    HidRequest request = {};
    int length = seal_open_key(secret, &key->sealed, &request);
    int stored = HOST_FAILED;
    if (length > 0) {
        std::printf("storing key %lld\n", key->number);
        std::fflush(stdout);
        stored = request_key_store(fd, path, &request, length, timeout_s);
    }
    wipe(&request, sizeof request);
    char now[32];
    utc_now(now, sizeof now);
    if (stored != HOST_DONE) {
        // The binding stays: the next attempt on this chip stores the same key.
        const char *what = length < 0                  ? "the key on record does not open"
                           : stored == HOST_NOT_STORED ? "the agent did not store the key"
                                                       : "no answer to the key request";
        store_note_failure(store, chip_id, key->number, actor, now,
                           stored == HOST_NOT_STORED ? "refused" : "failed", what);
        return stored == HOST_NOT_STORED ? STATION_NOT_STORED : STATION_FAILED;
    }
    if (store_mark_stored(store, chip_id, key->number, actor, now) != 0)
        return STATION_FAILED;
    std::printf("stored key %lld on chip %s\n", key->number, chip_id);
    return STATION_DONE;
}

int provision_device(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                     const Actor *actor) {
    char path[DEVICE_PATH_SIZE];
    char chip_id[CHIP_ID_SIZE];
    int fd = read_chip_id(args, path, sizeof path, chip_id);
    if (fd < 0)
        return STATION_FAILED;
    std::printf("chip %s\n", chip_id);
    BoundKey key;
    // The binding is on the record before anything is sent.
    int status = bind_key(store, chip_id, actor, &key);
    if (status == STATION_DONE)
        status = store_bound_key(store, secret, fd, path, chip_id, actor, &key,
                                 args->timeout_s != 0 ? args->timeout_s : STORE_TIMEOUT_S);
    close(fd);
    return status;
}
