// Where the station's secrets live while it runs, as OpenSSH's agent keeps its keys: the process
// can't be dumped or traced by its user, writes no core file when it crashes, and the pool's
// secret sits in libsodium's guarded pages (locked out of swap, left out of core dumps, fenced by
// pages that fault on any overrun), wiped when they are freed.
#pragma once

#include "keys/seal.h"

// From here on the process is not dumpable and writes no core. Returns 0, or -1 (printed).
int keep_memory_private();

// A PoolSecret in guarded memory, all zeros. Returns nullptr (printed) when there is none to
// be had.
PoolSecret *pool_secret_new();

// Wipes and frees it (nullptr is fine).
void pool_secret_free(PoolSecret *secret);
