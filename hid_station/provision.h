// Provisioning a device: its chip's own key, once, on the record.
#pragma once

#include "host_session.h"
#include "key_store.h"
#include "station_args.h"

// What provisioning came to, as the exit status gives it: hid_host's statuses, and one more.
enum StationStatus {
    STATION_DONE = 0,
    STATION_NOT_STORED = 1, // the agent said the key was not stored
    STATION_FAILED = 2,
    STATION_NO_FREE_KEY = 3,
};

inline constexpr int MESSAGE_SIZE = 512;

// One device's provisioning: what it is given, and what it came to.
struct DeviceWork {
    const char *path = nullptr; // the hidraw device
    Actor actor = {};
    int timeout_s = 0;     // for each reply; 0: the request's own default
    bool progress = false; // print each step on standard output
    // run: when the device was plugged in. Its plug, and a failure before a key is bound (which
    // provision's exit status tells), go in the journal too.
    const char *plugged_at = nullptr;
    // What it came to:
    int status = STATION_FAILED;
    char chip_id[CHIP_ID_SIZE] = {}; // "" until read
    long long key_number = 0;        // 0 until bound
    char message[MESSAGE_SIZE] = {}; // what went wrong, or ""
};

// Reads the chip's id on the device, binds it a key (or finds the one bound before) in one
// transaction before anything is sent, stores that key on the device and marks it stored, or
// puts the failure of the store in the journal with its message. Sets work->status and returns
// it; what went wrong is in work->message, not printed.
int provision_hidraw(KeyStore *store, DeviceWork *work);

// provision: the connected device, found as hid_host finds it (or named with -d).
int provision_device(KeyStore *store, const StationArgs *args, const char *station);

// The time now, UTC, as the record keeps it ("2026-12-16T17:40:05Z").
void utc_now(char *text, int size);
