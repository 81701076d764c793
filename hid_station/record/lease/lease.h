// A station's lease: keys of the pool leased to one station and kept in a buffer of its own (an
// SQLite file of the pool's layout, readable by its owner only), sealed as in the pool: the station
// binds and stores them on the buffer (its journal rows written there first) and uploads the rows
// later.
#pragma once

#include "record/store.h"

#include <string>
#include <vector>

struct LeaseCounts {
    long long free = 0;    // keys in the buffer, bound to no chip
    long long waiting = 0; // journal rows not yet uploaded
};

// Opens the station's buffer at path; one not there yet is made from the pool (central; nullptr:
// out of reach, which fails). The file must be the user's own, readable by it alone, as a secret
// key file. Returns 0, or -1 (printed: another station's buffer, another pool's, ...).
int lease_open(KeyStore *central, const char *path, const char *station, KeyStore *buffer);
// That the buffer holds the station's chain as far as the station wrote it (its head, kept
// beside its secret key file): a copy of the buffer put back from before holds keys bound since
// as free, and is refused before any device is asked anything, naming the rows it lacks.
// Returns 0, or -1 (printed).
int lease_check_head(KeyStore *buffer, const char *station, const PoolSecret *secret);
int lease_counts(KeyStore *buffer, const char *station, LeaseCounts *counts);
// Whether the lease runs low: fewer than half of its size free in the buffer, when a station
// leases more.
bool lease_runs_low(const LeaseCounts *counts, long long size);
// Uploads the buffer's journal rows not yet in the pool, in their order, with the changes they
// tell of: a key bound (or wasted, when the chip got another key in the pool meanwhile), stored
// or set aside. Each row is checked first, all of them before any is applied: the next of the
// station's chain in the pool, linked to the row before, signed by the station's enrolled key (a
// revoked station's chain ended at its revocation; one signature checked, the newest row's,
// whose link proves the rows of the newer form before it); one that fails stops the upload, the
// pool unchanged. Uploading twice changes nothing; a conflict is mended in the buffer with the
// mark of the rows uploaded, so a process stopped between the pool's commit and the buffer's
// mends it the next time. Returns the rows uploaded, or -1 (printed).
long long lease_upload(KeyStore *central, KeyStore *buffer, const char *station);
// When fewer than half of size keys are free in the buffer, leases more in the pool (up to size)
// and takes them into the buffer; and (size 0 too) drops from the buffer the free keys the pool
// no longer leases to the station (taken back, retired with their batch), saying what became of
// each. Returns the keys leased, or -1 (printed).
long long lease_top_up(KeyStore *central, KeyStore *buffer, const char *station, long long size);
// Uploads what waits, then gives the buffer's free keys back to the pool. Returns the keys given
// back, or -1 (printed).
long long lease_give_back(KeyStore *central, KeyStore *buffer, const char *station);
// The pool's holder takes back every key leased to the station (one that never comes back):
// set aside for good, as the station may have bound them while out of reach; its rows uploaded
// later give such a key to its chip still (now: the time). Returns the keys taken back, or -1
// (printed).
long long lease_take_back(KeyStore *central, const char *station, const char *now);
