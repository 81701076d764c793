// A station's lease kept, the same way by provision, run and sync: the buffer's journal rows
// uploaded to the pool, then the lease topped up when it runs low (under half its size: the
// record's rule, record/lease/lease.h), then what the buffer holds counted.
#pragma once

#include "record/lease/lease.h"

// Uploads what waits, drops from the buffer the keys the pool no longer leases to the station
// (taken back, retired), tops the lease up to size when it runs low (size 0: never), and counts
// the buffer's free keys and the rows still waiting into *counts. Returns the rows uploaded, or -1
// (printed).
long long keep_lease(KeyStore *central, KeyStore *buffer, const char *station, long long size,
                     LeaseCounts *counts);
