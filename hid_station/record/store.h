// The station's record: the key pool (every key sealed, see keys/seal.h) and the journal of what
// each station did, in SQLite (a file) or PostgreSQL (shared by several stations). Everything the
// provisioning needs from the database goes through these few calls; none of them sees a key in
// the clear, except the one-time upgrade of a pool that an older station kept in the clear.
#pragma once

#include "common/event.h"
#include "keys/seal.h"

#include <cstdio>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;

enum class Engine { SQLITE, POSTGRES };

// The layout of the tables this program makes and reads. 1 was the layout with the keys in the
// clear and no version on record; 2 had no retired keys and no batch's source; 3 had one secret
// for every station, and keys not bound to their rows; 4 had a journal of unsigned rows; 5 had
// each station's tag key sealed to it by anyone, not boxed from the pool's signing key.
inline constexpr int SCHEMA_VERSION = 6;

struct KeyStore {
    Engine engine = Engine::SQLITE;
    const char *name = ""; // as messages name it: the SQLite file; never a URL (a password)
    sqlite3 *lite = nullptr;
    pg_conn *pg = nullptr;
    // PostgreSQL: the URL it was opened with, to connect again after the connection was given
    // up (a server silent past the station's limit). Never printed: it may hold a password.
    const char *url = nullptr;
    // A connection given up on is opened anew for the next look (the dashboard's reader, which
    // holds no work in progress that the old connection's end must be seen by).
    bool reopen_given_up = false;
    // PostgreSQL: how long the station waits for an answer, when not its usual limit (an
    // import's statements take minutes: they have a limit of their own).
    int answer_limit_s = 0;
    char public_key[POOL_PUBLIC_HEX_SIZE] = ""; // the pool's, as on record (read by store_open)
};

// Who is acting: this station, the USB port of the device (nullptr outside run), and the
// station's identity, which signs every journal row it writes.
struct Actor {
    const char *station;
    const char *slot;
    const PoolSecret *signer;
};

// A key as the pool hands it out for a chip: sealed, opened only to be sent (seal_open_key).
struct BoundKey {
    long long number = 0;
    std::string state; // "assigned" or "stored"
    bool new_binding = false;
    SealedKey sealed;
};

struct PoolStatus {
    long long free = 0, assigned = 0, stored = 0, devices = 0, failures = 0;
};

// A batch: the keys of one import, under one envelope key.
struct BatchStatus {
    long long id = 0;
    long long free = 0, assigned = 0, stored = 0, retired = 0;
    std::string imported_at;
    std::string source;     // the file as import was given it; "" when not known
    std::string retired_at; // "" while it is in use
};

enum TakeResult { TAKE_BOUND = 0, TAKE_NO_FREE_KEY = 1, TAKE_ERROR = -1 };

// Opens the record named by db: a "postgresql://" URL, or else an SQLite file. For init (create)
// an SQLite file is made when missing (readable by its owner only); otherwise the pool must be
// there in this program's layout, and its public key is read. Returns 0, or -1 (printed).
int store_open(const char *db, bool create, KeyStore *store);
void store_close(KeyStore *store);

// Whether the connection may serve the next device as it is: a PostgreSQL connection that is
// up and in no transaction. An SQLite file is opened anew for each device instead (an open costs
// no round trip, and a file moved away is then noticed).
bool store_reusable(const KeyStore *store);

// A descriptor that, once readable, ends every wait for the database's answer (the statement
// fails, its connection closed): a station told to stop at once. -1: none.
void store_set_stop_fd(int fd);

// Makes the pool: the tables, and the pool's secret key file at secret_path when there is none
// (never overwritten). A pool already there must have its secret key in that file; a pool of an
// older layout is upgraded in place in one transaction (one kept in the clear: its keys sealed,
// bindings and journal kept; one of layout 2 or 3: every row kept, every key sealed again bound
// to its row). The station named station is enrolled with the station key of the pool's secret,
// unless it is already. Then what the dashboard reads is made, or made anew (its counts counted
// afresh). Returns 0 (what it did printed), or -1 (printed).
int store_init(KeyStore *store, const char *secret_path, const char *station, const char *now);

// A batch's data key granted to a station, as the record keeps it.
struct BatchGrant {
    long long batch = 0;
    std::uint8_t sealed[SEALED_DATA_KEY_SIZE] = {};
};

// A station of the pool as the record keeps it.
struct StationRecord {
    std::string name;
    std::string public_key; // Ed25519, 64 hexadecimal digits
    std::string enrolled_at;
    std::string revoked_at; // "" while enrolled
    std::string last_seen;  // its last heartbeat while it runs; "" before its first run
    std::string run;        // its last run: "started", "stopped", or "" when it never ran
    std::uint8_t tag_key[SEALED_TAG_KEY_SIZE] = {}; // the pool's tag key sealed to it
    // (store_station:) the pool's signing key on record, the holder's public key; "" when the
    // record names none, or more than one (a lease's buffer: the pool it was made from)
    std::string pool_key;
    std::vector<BatchGrant> grants; // (store_station:) its grants, by batch
};

// Every station, in the order they were enrolled, with when it was last seen running. Returns 0,
// or -1 (printed).
int store_stations(KeyStore *store, std::vector<StationRecord> *stations);
// The station of this name. Returns 1 with it, 0 when there is none, or -1 (printed).
int store_station(KeyStore *store, const char *name, StationRecord *station);
// The stations the pool's key counts, which alone are given a batch's data key: the holder (the
// station whose key is pool_hex, the pool's signing key as the holder's own secret gives it,
// never the database's copy), and each station listed with the key an `enrolled` row signed by
// that key gave it and no `revoked` row signed by it since. A station a database writer added,
// or whose key it changed, is not among them. Returns 0, or -1 (printed).
int store_counted_stations(KeyStore *store, const char *pool_hex,
                           std::vector<StationRecord> *stations);
// The pool's signing key as the database has it: the public key of the station init enrolled
// with the pool's seed, the one that signs every enrolment (the station of the first signed
// `enrolled` row). Returns 1 with it (64 lowercase hexadecimal digits), 0 when the record has
// none, or -1 (printed).
int store_pool_signing_key(KeyStore *store, std::string *hex);
// Where each station's chain has got to: its last row's seq (0: none) and the hash the next row's
// prev would be, as a checkpoint keeps it.
struct ChainHead {
    std::string name, public_key, hash;
    long long seq = 0;
};
// Each station's chain head, in the order they were enrolled (the pool's signing key named first
// with store_name_pool). Returns 0, or -1 (printed).
int store_heads(KeyStore *store, std::vector<ChainHead> *heads);

// The pool's signing key (64 hexadecimal digits) that the journal rows this process writes name
// (their form 2): set once, before the first write. Without it a station writes the older form.
void store_name_pool(const char *hex);

// Enrolls the station with its public key: records it, and seals to it every batch's data key
// and the pool's tag key (secret: the pool's), in one transaction. A station enrolled already
// with that key is given the grants it lacks, and *again set. Returns the batches granted, or -1
// (printed: a name enrolled with another key, or revoked, ...).
long long store_enroll(KeyStore *store, const PoolSecret *secret, const char *name,
                       const char *public_hex, const Actor *actor, const char *now, bool *again);
// A batch whose free keys were sealed again when a station was revoked: they are the batch made
// for them now (now_batch).
struct ResealedBatch {
    long long batch = 0, now_batch = 0;
    long long keys = 0;
    long long left = 0; // free keys that did not open as their rows' (planted, damaged): left as
                        // they were, set aside by the station that meets one
};
// Revokes the station: its grants and its sealed tag key deleted, the time on its record, which
// stays; the keys still free in the batches it was granted sealed again under new data keys, a
// new batch each, granted to the stations that remain (secret: the pool's), so that nothing it
// kept opens a key given after. In one transaction. Returns 0 with the batches sealed again, or
// -1 (printed: no such station, or revoked before).
int store_revoke(KeyStore *store, const PoolSecret *secret, const char *name, const Actor *actor,
                 const char *now, std::vector<ResealedBatch> *resealed);

// A batch's data key sealed to one station.
struct Grant {
    std::string station;
    std::uint8_t sealed[SEALED_DATA_KEY_SIZE];
};

// An import in progress (the record's own; one at a time in a process): its keys go into a
// scratch table first, then into the pool at once, in one transaction (on SQLite the pool's write
// lock is taken only once the whole file is read).
struct KeyImport;

// Starts an import (a batch, from the file source) whose keys are sealed with the envelope key
// data_key (sealed to the pool), granted to the stations of grants (kept until it ends, and
// filled in once the batch's number is known: store_import_batch, before the keys are added);
// pool_hex: the pool's signing key, which tells the stations that count (store_counted_stations);
// check: only checked, nothing added, no batch made. Returns it, or nullptr (printed; nothing is
// left begun).
KeyImport *store_import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                              const std::vector<Grant> &grants, const char *pool_hex,
                              const char *now, const char *source, bool check);
// The import's batch: the number its keys are sealed for (0 for a check on PostgreSQL).
long long store_import_batch(const KeyImport *import);
// Adds the sealed key of the file's line. Returns 0, or -1 (printed; the import is ended, undone).
int store_import_add(KeyStore *store, KeyImport *import, long long line, const KeyTag *tag,
                     const std::uint8_t *sealed, int sealed_size);
// Puts the keys in the pool as the batch import->envelope, or none: a key already in the pool
// (retired ones too) or twice in the file refuses the whole import, naming its line in source.
// A check only looks, and adds nothing. Returns the number of keys, or -1 (printed).
long long store_import_finish(KeyStore *store, KeyImport *import, const char *source,
                              const char *now);
// Gives up the import: nothing of it stays.
void store_import_abort(KeyStore *store, KeyImport *import);

// The key bound to the chip: the one bound before, or a free one bound to it now, with the
// binding in the journal. A key once bound stays with its chip. A free key another station is
// taking at this moment is passed over, and waited for when it is the last.
TakeResult store_take_key(KeyStore *store, const char *chip_id, const Actor *actor, const char *now,
                          BoundKey *key);

// Sets the key aside for good (it did not open as its row's key): never given again, bound to
// no chip, journaled ("set_aside") with why. Returns 0, or -1 (printed).
int store_set_aside(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                    const char *now, const char *why);

// Marks the chip's key stored, with the time and station, and journals it. A mark that finds
// no such binding is a failure. Returns 0, or -1 (printed).
int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                      const char *now);

// Puts a failed store in the journal ("refused": the agent said not stored; "failed": anything
// else), with what happened. Returns 0, or -1 (printed).
int store_note_failure(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                       const char *now, Event event, const char *message);

// Puts an event of a device in the journal ("plugged", "removed", ...), its chip and message
// when known; or of the station's run ("started", "stopped"). Returns 0, or -1 (printed).
int store_note_event(KeyStore *store, const char *chip_id_or_null, const Actor *actor,
                     const char *now, Event event, const char *message_or_null);

// A running station says it is alive: the time on its record (last_seen), which the dashboard
// reads. Returns 0, or -1 (printed: the database out of reach, the station not enrolled).
int store_heartbeat(KeyStore *store, const char *station, const char *now);

int store_status(KeyStore *store, PoolStatus *status);

// The keys leased to each station, and the conflicts: a chip bound at two stations during one
// outage, the later key wasted.
struct LeaseHolding {
    std::string station;
    long long keys = 0;
};
struct LeaseConflict {
    std::string chip_id, station; // where the wasted key was bound
    long long wasted = 0, kept = 0;
};
// Returns 0, or -1 (printed).
int store_leases(KeyStore *store, std::vector<LeaseHolding> *leases,
                 std::vector<LeaseConflict> *conflicts);
// Every batch, oldest first, with its keys counted by state. Returns 0, or -1 (printed).
int store_batches(KeyStore *store, std::vector<BatchStatus> *batches);

// Takes the batch's free keys out of use for good, journaled ("retired"): none of them is ever
// given to a chip, nor imported again; and its keys leased to stations (*leased of them), which
// each station drops from its buffer the next time it reaches the pool, and which are never freed
// again. Its keys bound to chips stay theirs. Returns the keys retired (the leased ones too), or
// -1 (printed: no such batch, or one retired before).
long long store_retire(KeyStore *store, long long batch, const Actor *actor, const char *now,
                       long long *leased);

// Writes the record of bound keys as CSV: chip id, key number, state, times, station, batch.
// Never the keys. How far it is shows on standard error (common/progress.h; progress_asked:
// --progress). Returns 0, or -1 (printed) when the database or the write failed.
int store_export(KeyStore *store, FILE *out, bool progress_asked);
