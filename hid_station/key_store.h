// The station's record: the key pool and the journal of what each station did, in SQLite (a
// file) or PostgreSQL (shared by several stations). Everything the provisioning needs from the
// database goes through these few calls.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;

enum class Engine { SQLITE, POSTGRES };

struct KeyStore {
    Engine engine = Engine::SQLITE;
    sqlite3 *lite = nullptr;
    pg_conn *pg = nullptr;
};

// A key as the pool hands it out for a chip.
struct BoundKey {
    long long number = 0;
    std::string key_hex; // the key's bytes, hexadecimal
    std::string state;   // "assigned" or "stored"
    bool new_binding = false;
};

struct PoolStatus {
    long long free = 0, assigned = 0, stored = 0, devices = 0, failures = 0;
};

enum TakeResult { TAKE_BOUND = 0, TAKE_NO_FREE_KEY = 1, TAKE_ERROR = -1 };

// Who acts, as the journal names it: the station, and the slot (the USB port path) of the device
// for what run does; nullptr outside run.
struct Actor {
    const char *station;
    const char *slot;
};

// Opens the record named by db: a "postgresql://" URL, or else an SQLite file. create makes the
// file (readable by its owner only) when it is missing. Returns 0, or -1 (printed).
int store_open(const char *db, bool create, KeyStore *store);
void store_close(KeyStore *store);

// Creates the tables where they are missing. Returns 0, or -1 (printed).
int store_init(KeyStore *store);

// Adds the keys (lowercase hexadecimal), all or none. A key already in the pool refuses the
// whole import, naming its line in source (lines[i] is keys[i]'s line). Returns 0, or -1
// (printed).
int store_import(KeyStore *store, const char *source, const std::vector<std::string> &keys,
                 const std::vector<int> &lines, const char *now);

// The key bound to the chip: the one bound before, or a free one bound to it now, in one
// transaction, with the binding in the journal. A key once bound stays with its chip.
TakeResult store_take_key(KeyStore *store, const char *chip_id, const Actor *actor, const char *now,
                          BoundKey *key);

// Marks the chip's key stored, with the time and station. Returns 0, or -1 (printed).
int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                      const char *now);

// Puts a failed store in the journal ("refused": the agent said not stored; "failed": no answer),
// with what went wrong.
int store_note_failure(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                       const char *now, const char *event, const char *message);

// Puts an event of a device in the journal ("plugged", "removed", "failed"), its chip (when
// known) and message (if any) with it. Returns 0, or -1 (printed).
int store_note_event(KeyStore *store, const char *chip_id, const Actor *actor, const char *now,
                     const char *event, const char *message);

int store_status(KeyStore *store, PoolStatus *status);

// Writes the record of bound keys as CSV: chip id, key number, state, times, station. Never the
// key bytes.
int store_export(KeyStore *store, FILE *out);
