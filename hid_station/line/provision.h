// Provisioning a device: its chip's own key, once, on the record.
#pragma once

#include "host_session.h"
#include "record/store.h"
#include "station_args.h"

inline constexpr int MESSAGE_SIZE = 512;

// One device's provisioning: what it is given, and what it came to.
struct DeviceWork {
    const char *path = nullptr;         // the hidraw device
    const PoolSecret *secret = nullptr; // opens the key bound to the chip
    Actor actor = {};
    int timeout_s = 0;     // for each reply; 0: the request's own default
    bool progress = false; // print each step on standard output
    // run: when the device was plugged in. Its plug (first of all), and a failure before a key
    // is bound (which provision's exit status tells), go in the journal too.
    const char *plugged_at = nullptr;
    // What it came to:
    int status = STATION_FAILED;
    char chip_id[CHIP_ID_SIZE] = {}; // "" until read
    long long key_number = 0;        // 0 until bound
    int set_aside = 0;               // keys this device set aside (at most one)
    char message[MESSAGE_SIZE] = {}; // what went wrong, or ""
    // Why no key is left when the store has none, instead of the pool having none (a lease
    // empty while the pool is out of reach): the device then fails (STATION_FAILED).
    const char *no_key_why = nullptr;
};

// Reads the chip's id on the device, binds it a key (or finds the one bound before) in one
// transaction before anything is sent, stores that key on the device and marks it stored, or
// puts the failure of the store in the journal with its message. Sets work->status and returns
// it; what went wrong is in work->message, not printed.
int provision_hidraw(KeyStore *store, DeviceWork *work);

// provision: the connected device, found as hid_host finds it (or named with -d). secret opens
// the key; actor names this station in the record.
int provision_device(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                     const Actor *actor, const char *no_key_why = nullptr);
