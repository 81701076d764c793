// Inside the record: the tables of this layout, in both engines' words, side by side. A new pool
// is made of them (schema.cpp); a pool of an older layout is moved into them (upgrade.cpp).
#pragma once

#include "keys/seal.h"
#include "record/database/runner.h"

namespace store_db {

// An envelope is a batch: one import, its keys sealed under its own data key. Retiring it takes
// its free keys out of use for good.
// A key is free, bound to a chip (assigned, then stored), or retired with its batch while free:
// a retired key is never given to a chip, and its tag keeps it from being imported again. A key
// that does not open as its row's (copied from another row, planted, damaged) is set aside for
// good when a station finds it so: never given again, bound to no chip.
// A key's line is its line in its batch's file: its encryption is bound to it (its number is
// only given when it enters the pool). Keys of a pool from before had no line: theirs is their
// number.
// A key may also be leased to one station (its station column names it), which keeps it in a
// buffer of its own and binds it there, even while it can't reach the pool: no other station
// takes it. Its binding comes back with the station's journal; a chip that two stations bound
// during one outage keeps the first binding uploaded, and the other key is wasted (bound once, on
// a device, never given again; its binding is in the journal).
// The checks that PostgreSQL names keys_state_check, keys_check and keys_check1 (the names a
// pool of layout 2 has too, where the upgrade replaces them).
inline constexpr char KEY_STATE_CHECK[] =
    "CHECK (state IN ('free', 'assigned', 'stored', 'retired', 'set_aside', 'leased', 'wasted'))";
inline constexpr char KEY_CHIP_CHECK[] =
    "CHECK ((state IN ('free', 'retired', 'set_aside', 'leased', 'wasted')) = (chip_id IS NULL))";
inline constexpr char KEY_ASSIGNED_CHECK[] =
    "CHECK ((state IN ('free', 'retired', 'leased')) = (assigned_at IS NULL))";
// journal_event_check: the events of Event, and the batches retired.
inline constexpr char EVENT_CHECK[] = "CHECK (event IN"
                                      " ('bound', 'stored', 'refused', 'failed', 'plugged',"
                                      " 'removed', 'retired', 'set_aside', 'enrolled', 'revoked',"
                                      " 'started', 'stopped'))";

// A journal row's place in its station's chain: its sequence number in the station's rows (1, 2,
// ... with no gaps), the SHA-256 of the station's row before it, and the station's Ed25519
// signature of the row (keys/chain.h tells the form signed). Rows from before signing have none:
// they are kept as unsigned history.
// PostgreSQL adds them to a journal of before in these words.
inline constexpr char JOURNAL_CHAIN_ADD[] =
    " seq BIGINT CHECK (seq > 0),"
    " ADD COLUMN prev_hash TEXT CHECK (length(prev_hash) = 64),"
    " ADD COLUMN signature TEXT CHECK (length(signature) = 128),"
    " ADD CHECK ((seq IS NULL) = (prev_hash IS NULL) AND (seq IS NULL) = (signature IS NULL)),"
    " ADD UNIQUE (station, seq)";
inline constexpr char JOURNAL_CHAIN_CHECKS[] =
    " prev_hash TEXT CHECK (length(prev_hash) = 64),"
    " signature TEXT CHECK (length(signature) = 128),"
    " CHECK ((seq IS NULL) = (prev_hash IS NULL) AND (seq IS NULL) = (signature IS NULL)),"
    " UNIQUE (station, seq)";

// Each station of the pool: its public key (Ed25519), when it was enrolled and revoked, the
// pool's tag key boxed to it from the pool's signing key (gone once revoked), and when its run last
// said it was running. Its grants: each batch's data key sealed to it.
inline constexpr char STATIONS_POSTGRES[] =
    "CREATE TABLE stations ("
    " name TEXT PRIMARY KEY CHECK (length(name) > 0),"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64),"
    " enrolled_at TEXT NOT NULL, revoked_at TEXT,"
    " tag_key BYTEA CHECK (length(tag_key) = 80), last_seen TEXT,"
    " CHECK ((revoked_at IS NULL) = (tag_key IS NOT NULL)));"
    "CREATE TABLE grants ("
    " envelope BIGINT NOT NULL REFERENCES envelopes (id),"
    " station TEXT NOT NULL REFERENCES stations (name),"
    " sealed BYTEA NOT NULL CHECK (length(sealed) = 80),"
    " PRIMARY KEY (envelope, station));";
inline constexpr char STATIONS_SQLITE[] =
    "CREATE TABLE stations ("
    " name TEXT PRIMARY KEY CHECK (length(name) > 0),"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64),"
    " enrolled_at TEXT NOT NULL, revoked_at TEXT,"
    " tag_key BLOB CHECK (length(tag_key) = 80), last_seen TEXT,"
    " CHECK ((revoked_at IS NULL) = (tag_key IS NOT NULL))) STRICT;"
    "CREATE TABLE grants ("
    " envelope INTEGER NOT NULL REFERENCES envelopes (id),"
    " station TEXT NOT NULL REFERENCES stations (name),"
    " sealed BLOB NOT NULL CHECK (length(sealed) = 80),"
    " PRIMARY KEY (envelope, station)) STRICT;";

inline constexpr auto TABLES_POSTGRES =
    sql_join("CREATE TABLE pool ("
             " id INTEGER PRIMARY KEY CHECK (id = 1),"
             " version INTEGER NOT NULL,"
             " public_key TEXT NOT NULL CHECK (length(public_key) = 64));"
             "CREATE TABLE envelopes ("
             " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " sealed BYTEA NOT NULL CHECK (length(sealed) = 80),"
             " made_at TEXT NOT NULL, source TEXT, retired_at TEXT);",
             "CREATE TABLE keys ("
             " number BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " tag BYTEA NOT NULL UNIQUE CHECK (length(tag) = 16),"
             " envelope BIGINT NOT NULL REFERENCES envelopes (id), line BIGINT NOT NULL,"
             " sealed BYTEA NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
             " state TEXT NOT NULL DEFAULT 'free' ",
             KEY_STATE_CHECK, ",",
             " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
             " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT, ",
             KEY_CHIP_CHECK, ", ", KEY_ASSIGNED_CHECK, ",",
             " CHECK ((state = 'stored') = (stored_at IS NOT NULL)), UNIQUE (envelope, line));"
             "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
             "CREATE TABLE journal ("
             " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
             " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
             " key_number BIGINT REFERENCES keys (number),"
             " event TEXT NOT NULL ",
             EVENT_CHECK, ",", " slot TEXT, message TEXT, batch BIGINT REFERENCES envelopes (id),",
             " seq BIGINT CHECK (seq > 0),", JOURNAL_CHAIN_CHECKS, ");", STATIONS_POSTGRES);

// SQLite: the keys and the journal apart, as the upgrade makes them anew.
inline constexpr auto JOURNAL_SQLITE =
    sql_join("CREATE TABLE journal ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
             " key_number INTEGER REFERENCES keys (number),"
             " event TEXT NOT NULL ",
             EVENT_CHECK, ",", " slot TEXT, message TEXT, batch INTEGER REFERENCES envelopes (id),",
             " seq INTEGER CHECK (seq > 0),", JOURNAL_CHAIN_CHECKS, ") STRICT;");
inline constexpr auto KEYS_AND_JOURNAL_SQLITE = sql_join(
    "CREATE TABLE keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tag BLOB NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope INTEGER NOT NULL REFERENCES envelopes (id), line INTEGER NOT NULL,"
    " sealed BLOB NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free' ",
    KEY_STATE_CHECK, ",",
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT, ",
    KEY_CHIP_CHECK, ", ", KEY_ASSIGNED_CHECK, ",",
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL)), UNIQUE (envelope, line)) STRICT;"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';",
    JOURNAL_SQLITE);
inline constexpr auto TABLES_SQLITE =
    sql_join("CREATE TABLE pool ("
             " id INTEGER PRIMARY KEY CHECK (id = 1),"
             " version INTEGER NOT NULL,"
             " public_key TEXT NOT NULL CHECK (length(public_key) = 64)) STRICT;"
             "CREATE TABLE envelopes ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " sealed BLOB NOT NULL CHECK (length(sealed) = 80),"
             " made_at TEXT NOT NULL, source TEXT, retired_at TEXT) STRICT;",
             KEYS_AND_JOURNAL_SQLITE, STATIONS_SQLITE);

static_assert(SEALED_DATA_KEY_SIZE == 80 && KEY_TAG_SIZE == 16);
static_assert(SEALED_KEY_MIN == 41 && SEALED_KEY_MAX == 550);

// --- making the pool, and moving an older one into this layout (schema.cpp, upgrade.cpp) ---

// Makes the tables and records the pool with its public key (in the caller's transaction).
// Returns 0, or -1 (printed).
int make_tables(KeyStore *store, const PoolSecret *secret);
// Records an envelope key: a batch, its keys from source (nullptr: not known). Returns its id,
// or -1 (printed).
long long add_envelope(KeyStore *store, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                       const char *now, const char *source);
// Boxes every batch's data key to the station (its grants), in the caller's transaction (secret:
// the pool's). Returns the grants written, or -1 (printed).
long long grant_batches(KeyStore *store, const PoolSecret *secret, const char *name,
                        const char *public_hex);
// Moves a pool of layout 1 (the keys in the clear) into this layout in one transaction: each
// key sealed, every binding and journal line kept under its number. Returns the keys sealed, or
// -1 (printed).
long long upgrade_pool(KeyStore *store, const PoolSecret *secret, const char *now);
// Moves a pool of an older layout with a pool table (2 to 5) into this layout in one
// transaction, every row and number kept, every key sealed again bound to its row (secret: the
// pool's). Returns 0, or -1 (printed).
int upgrade_layout(KeyStore *store, int version, const PoolSecret *secret);

} // namespace store_db
