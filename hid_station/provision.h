// Provisioning the connected device: its chip's own key, once, on the record.
#pragma once

#include "key_store.h"
#include "station_args.h"

// What provisioning came to, as the exit status gives it: hid_host's statuses, and one more.
enum StationStatus {
    STATION_DONE = 0,
    STATION_NOT_STORED = 1, // the agent said the key was not stored
    STATION_FAILED = 2,
    STATION_NO_FREE_KEY = 3,
};

// Reads the chip's id, binds it a key (or finds the one bound before), stores that key on the
// device and marks it stored. secret opens the key; actor names this station in the record.
int provision_device(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                     const Actor *actor);

// The time now, UTC, as the record keeps it ("2026-12-16T17:40:05Z").
void utc_now(char *text, int size);
