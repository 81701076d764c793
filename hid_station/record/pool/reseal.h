// Inside the record: what a revoked station kept opens no key given after. The keys still free in
// the batches it was granted are sealed again under new data keys, granted to the stations that
// remain, in the revocation's own transaction.
#pragma once

#include "record/database/runner.h"

#include <cstdint>
#include <vector>

namespace store_db {

// A batch's data key, sealed to the pool.
struct SealedBatch {
    long long id = 0;
    std::uint8_t sealed[SEALED_DATA_KEY_SIZE] = {};
};

// Reads the batches sql gives for the station (its $1: id and sealed data key). Returns 0, or -1
// (printed: also when a data key on record is damaged).
int read_sealed_batches(KeyStore *store, const Sql &sql, const char *station,
                        std::vector<SealedBatch> *batches);

// Seals again, under a new data key each, the free keys of every batch granted to the station
// revoked (before its grants are deleted), as a new batch each (its source names the batch it
// came from), granted to every other station enrolled and not revoked; in the caller's
// transaction, which holds the grants in turn (GRANTS_IN_TURN) and, on PostgreSQL, the keys
// against every take until it commits (a take then reads the new sealing with its new grant, or
// ran before and read the old with the old). secret: the pool's. Returns 0, or -1 (printed).
int reseal_batches(KeyStore *store, const PoolSecret *secret, const char *revoked, const char *now,
                   std::vector<ResealedBatch> *resealed);

} // namespace store_db
