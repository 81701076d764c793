#include "line/lease_keeper.h"

long long keep_lease(KeyStore *central, KeyStore *buffer, const char *station, long long size,
                     LeaseCounts *counts) {
    long long uploaded = lease_upload(central, buffer, station);
    // (Size 0 leases nothing more, but the buffer learns what the pool took out of its lease.)
    long long leased = uploaded < 0 ? -1 : lease_top_up(central, buffer, station, size);
    if (leased < 0 || lease_counts(buffer, station, counts) != 0)
        return -1;
    return uploaded;
}
