// The commands: each what a command does with the wings, once main.cpp has read the command line
// and the settings, and holds what the command needs (its secret, its record).
#pragma once

#include "keys/seal.h"
#include "record/journal/verify.h"
#include "record/store.h"
#include "station_args.h"

#include <string>

// "1 key", "2 keys".
const char *keys_word(long long count);

// --- the pool's commands (pool_commands.cpp) ---

// Imports the file as a batch, its number alone on the last line for a script to read; or only
// checks it.
int import_keys(KeyStore *store, const PoolSecret *secret, const StationArgs *args);
int retire_batch(KeyStore *store, const StationArgs *args, const Actor *actor);
// The pool's counts as they always were (scripts read them), then a line a batch; or all of it
// as one JSON object.
int show_status(KeyStore *store, bool json);
int enroll_station(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                   const Actor *actor);
int revoke_station(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                   const Actor *actor);
int show_stations(KeyStore *store, bool json);
// station-key: this station's secret key file, made when there is none, and its public key; with
// pool_key (not nullptr), the pool's signing key pinned beside it.
int station_key(const char *path, PoolSecret *secret, const char *pool_key);

// --- who the station is (identity.cpp) ---

// The station enrolled, not revoked, with this public key (hex): the one a secret key file is.
// Returns 1 with its name, 0 when there is none, or -1 (printed).
int station_of_key(KeyStore *store, const char *hex, std::string *name);
// That the station is enrolled in this pool, not revoked, with the key of secret, which signs its
// journal rows (path: the secret key file, as messages name it). Returns 0 with its record, or -1
// (printed, saying which).
int check_station_key(KeyStore *store, const char *path, const char *station,
                      const PoolSecret *secret, StationRecord *record);
// That the station (its secret read from path) has pinned the pool's key, and, where the record
// names the pool's key (store: the pool, not a lease's buffer, nullptr: not reached), that it is
// the one pinned. Returns 0, or -1 (printed, saying how to pin).
int check_pinned(KeyStore *pool, const char *path, const PoolSecret *secret);
// Before a station binds or sends anything: it is enrolled with its own secret key, and has
// pinned the pool's key (the pool's record checked against it unless store is a lease's buffer);
// then it opens the pool's tag key sealed to it. Returns 0, or -1 (printed).
int check_enrolled(KeyStore *store, const char *path, const char *station, PoolSecret *secret,
                   bool buffer = false);

// The pool's signing key that this station's journal rows name: the holder's own (holder: secret
// is the pool's seed), or else the one the pool's record has (store; nullptr: out of reach, then
// none: the rows are of the older form). Returns 0, or -1 (printed).
int name_the_pool(KeyStore *store, const PoolSecret *secret, bool holder);

// --- dispatching (dispatch.cpp, leased.cpp) ---

// The exit status of what verify found.
int verify_status(VerifyResult result);
// Runs a command on the record store, as actor. Returns its exit status.
int run_command(KeyStore *store, const PoolSecret *secret, const StationArgs *args,
                const Actor *actor);
// provision, run, sync and release with a lease (--buffer). Returns the exit status.
int leased_command(const StationArgs *args, PoolSecret *secret, const char *station);
