#include "line/lease_keeper.h"

long long keep_lease(KeyStore *central, KeyStore *buffer, const char *station, long long size,
                     LeaseCounts *counts) {
    long long uploaded = lease_upload(central, buffer, station);
    long long leased = uploaded < 0 ? -1
                       : size > 0   ? lease_top_up(central, buffer, station, size)
                                    : 0;
    if (leased < 0 || lease_counts(buffer, station, counts) != 0)
        return -1;
    return uploaded;
}
