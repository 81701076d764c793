// The head of a station's chain as the station itself wrote it (the seq of its newest row on
// record and the hash the next row's prev is), kept beside its secret key file in FILE.head,
// as the pin is: readable by its owner only, each line authenticated under a key derived from
// the station's seed, so that only who holds the station's secret can move it. A database
// writer who takes a station's newest rows away (a revocation undone) then can't hide it from
// the station: it refuses to write onto a chain shorter than the one it wrote.
//
// One line for each pool and station name the key file writes as ("-" for a pool not known):
//   POOL NAME SEQ HASH AUTHENTICATOR
// The head only moves forward: several processes of one station may write one chain, and each
// keeps its head under a lock (FILE.head.lock), written whole under another name and put in
// place.
#pragma once

#include "keys/seal.h"

#include <string>

struct KeptHead {
    long long seq = 0;
    std::string hash; // the next row's prev (hexadecimal)
};

// Reads the head the station whose secret is secret kept for its chain as station in pool (its
// signing key in hexadecimal, "" when not known). Returns 1 with it, 0 when none is kept (a
// first write, or a key file read from nowhere), or -1 (printed: the file damaged, or not this
// station's).
int chain_head_read(const PoolSecret *secret, const std::string &pool, const std::string &station,
                    KeptHead *head);

// Keeps head as that chain's, unless the head kept is as far or further. Returns 0, or -1
// (printed).
int chain_head_keep(const PoolSecret *secret, const std::string &pool, const std::string &station,
                    const KeptHead &head);
