// The record in SQLite or PostgreSQL. Each statement is written once where the engines agree
// (in PostgreSQL's words: SQLite reads $N as ?N); where they differ, both texts stand side by
// side. Values are passed as parameters, never spliced into SQL.
#include "key_store.h"

#include "host_session.h"
#include "key_store_sql.h"
#include "secret_memory.h"

#include <cerrno>
#include <cstring>

using namespace store_db;

namespace {

// --- the tables ---

constexpr Sql CREATE_TABLES = {
    "making the tables",
    "CREATE TABLE pool ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL,"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64));"
    "CREATE TABLE envelopes ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " sealed BYTEA NOT NULL CHECK (length(sealed) = 80),"
    " made_at TEXT NOT NULL);"
    "CREATE TABLE keys ("
    " number BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " tag BYTEA NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope BIGINT NOT NULL REFERENCES envelopes (id),"
    " sealed BYTEA NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT,"
    " CHECK ((state = 'free') = (chip_id IS NULL)),"
    " CHECK ((state = 'free') = (assigned_at IS NULL)),"
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL)));"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
    "CREATE TABLE journal ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
    " key_number BIGINT REFERENCES keys (number),"
    " event TEXT NOT NULL CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed')),"
    " slot TEXT, message TEXT);",

    "CREATE TABLE pool ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL,"
    " public_key TEXT NOT NULL CHECK (length(public_key) = 64)) STRICT;"
    "CREATE TABLE envelopes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sealed BLOB NOT NULL CHECK (length(sealed) = 80),"
    " made_at TEXT NOT NULL) STRICT;"
    "CREATE TABLE keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tag BLOB NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope INTEGER NOT NULL REFERENCES envelopes (id),"
    " sealed BLOB NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT,"
    " CHECK ((state = 'free') = (chip_id IS NULL)),"
    " CHECK ((state = 'free') = (assigned_at IS NULL)),"
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL))) STRICT;"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
    "CREATE TABLE journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
    " key_number INTEGER REFERENCES keys (number),"
    " event TEXT NOT NULL CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed')),"
    " slot TEXT, message TEXT) STRICT;"};
static_assert(SEALED_DATA_KEY_SIZE == 80 && KEY_TAG_SIZE == 16);
static_assert(SEALED_KEY_MIN == 41 && SEALED_KEY_MAX == 550);

constexpr Sql ADD_POOL = {"recording the pool",
                          "INSERT INTO pool (id, version, public_key) VALUES (1, $1, $2)"};

// Which of the tables are there: none (a fresh database), keys alone (the layout of old, with the
// keys in the clear), or the pool.
constexpr Sql LAYOUT = {
    "reading the database's layout",
    "SELECT (to_regclass('pool') IS NOT NULL)::int, (to_regclass('keys') IS NOT NULL)::int",
    "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'pool'),"
    " (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'keys')"};

// On PostgreSQL the session's lock timeout rides along, to spare a round trip: a station waits
// that long for a key another station holds, and then gives up instead of hanging.
constexpr Sql POOL = {
    "reading the pool",
    "SELECT version, public_key, set_config('lock_timeout', '30s', false) FROM pool",
    "SELECT version, public_key, '' FROM pool"};

// --- import ---

constexpr Sql ADD_ENVELOPE = {
    "recording the import's envelope key",
    "INSERT INTO envelopes (sealed, made_at) VALUES ($1, $2) RETURNING id"};
constexpr Sql MAKE_INCOMING = {
    "making the import's scratch table",
    "CREATE TEMP TABLE incoming (line BIGINT NOT NULL, tag BYTEA NOT NULL, sealed BYTEA NOT NULL)",
    "CREATE TEMP TABLE incoming (line INTEGER NOT NULL, tag BLOB NOT NULL, sealed BLOB NOT NULL)"};
// Bulk writes: COPY streams rows without a round trip each; SQLite inserts them one by one with
// one prepared statement.
constexpr Sql FILL_INCOMING = {"streaming the keys", "COPY incoming (line, tag, sealed) FROM STDIN",
                               "INSERT INTO incoming (line, tag, sealed) VALUES (?1, ?2, ?3)"};
// The first line whose key is in the file before it, or already in the pool.
constexpr Sql FIRST_CLASH = {
    "looking for keys twice",
    "SELECT line, earlier FROM ("
    " SELECT later.line AS line, min(earlier.line) AS earlier FROM incoming later"
    " JOIN incoming earlier ON earlier.tag = later.tag AND earlier.line < later.line"
    " GROUP BY later.line"
    " UNION ALL"
    " SELECT incoming.line, NULL FROM incoming JOIN keys ON keys.tag = incoming.tag) AS clash"
    " ORDER BY line LIMIT 1"};
constexpr Sql ADD_KEYS = {"adding the keys to the pool",
                          "INSERT INTO keys (tag, envelope, sealed, imported_at)"
                          " SELECT tag, $1, sealed, $2 FROM incoming ORDER BY line"};
constexpr Sql DROP_INCOMING = {"dropping the import's scratch table", "DROP TABLE incoming"};

// --- provisioning ---

// The columns a key is read with: number, state, its sealed bytes, its envelope's sealed key,
// and whether it was bound just now.
// PostgreSQL: the bound key, or else the lowest free key bound now with its journal line, in
// one statement (one round trip), with run's line for the plug before it when there is one ($5:
// its time, or NULL; the binding's line reads it first, so the two are in the journal in that
// order). A free key another station is taking is passed over (SKIP LOCKED). Only when every
// free key is being taken at this moment does a second statement wait for the lowest one (and
// take the next if that one went), at most the lock timeout.
// The two are separate transactions on purpose: a row lock taken while looking (PostgreSQL
// locks the newest version of a key that was taken meanwhile, even though it then passes it
// over) lasts until the transaction ends, and the first statement takes such locks out of the
// keys' order. Waiting in the same transaction would hold them while waiting in order, and two
// stations doing so deadlock; the waiting statement alone takes its locks in the keys' order.
#define TAKE_KEY_SQL(lock)                                                                         \
    "WITH bound AS ("                                                                              \
    " SELECT number, state, sealed, envelope, 0 AS new_binding FROM keys WHERE chip_id = $1),"     \
    " taken AS ("                                                                                  \
    " UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3"            \
    " WHERE state = 'free' AND number ="                                                           \
    " (SELECT number FROM keys WHERE state = 'free' AND NOT EXISTS (SELECT FROM bound)"            \
    " ORDER BY number LIMIT 1 " lock ")"                                                           \
    " RETURNING number, state, sealed, envelope, 1 AS new_binding),"                               \
    " plugged AS ("                                                                                \
    " INSERT INTO journal (at, station, slot, chip_id, event)"                                     \
    " SELECT $5::text, $3, $4, $1, 'plugged' WHERE $5::text IS NOT NULL RETURNING id),"            \
    " noted AS ("                                                                                  \
    " INSERT INTO journal (at, station, slot, chip_id, key_number, event)"                         \
    " SELECT $2, $3, $4, $1, number, 'bound' FROM taken, (SELECT count(*) FROM plugged) AS first)" \
    " SELECT k.number, k.state, k.sealed, envelopes.sealed, k.new_binding"                         \
    " FROM (SELECT * FROM bound UNION ALL SELECT * FROM taken) AS k"                               \
    " JOIN envelopes ON envelopes.id = k.envelope"
constexpr Sql TAKE_KEY = {"taking a key for the chip", TAKE_KEY_SQL("FOR UPDATE SKIP LOCKED")};
constexpr Sql TAKE_KEY_WAITING = {"waiting for a key for the chip", TAKE_KEY_SQL("FOR UPDATE")};
#undef TAKE_KEY_SQL
// SQLite: the same in one transaction that holds the database's only write lock.
constexpr Sql BOUND_KEY = {"looking up the chip's key",
                           "SELECT number, state, sealed,"
                           " (SELECT sealed FROM envelopes WHERE envelopes.id = keys.envelope), 0"
                           " FROM keys WHERE chip_id = $1"};
constexpr Sql BIND_FREE_KEY = {
    "binding a free key to the chip",
    "UPDATE keys SET state = 'assigned', chip_id = $1, assigned_at = $2, station = $3"
    " WHERE number = (SELECT number FROM keys WHERE state = 'free' ORDER BY number LIMIT 1)"
    " RETURNING number, state, sealed,"
    " (SELECT sealed FROM envelopes WHERE envelopes.id = keys.envelope), 1"};

// Marking stored changes exactly one row, and its journal line comes with it: on PostgreSQL in
// one statement, on SQLite in one transaction.
constexpr Sql MARK_STORED = {"marking the key stored",
                             "WITH marked AS ("
                             " UPDATE keys SET state = 'stored', stored_at = $1, station = $2"
                             " WHERE number = $3 AND chip_id = $4 RETURNING number)"
                             " INSERT INTO journal (at, station, slot, chip_id, key_number, event)"
                             " SELECT $1, $2, $5, $4, number, 'stored' FROM marked",
                             "UPDATE keys SET state = 'stored', stored_at = ?1, station = ?2"
                             " WHERE number = ?3 AND chip_id = ?4"};
constexpr Sql JOURNAL = {
    "writing the journal",
    "INSERT INTO journal (at, station, slot, chip_id, key_number, event, message)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)"};

// --- reports ---

constexpr Sql COUNT_KEYS = {"counting the keys",
                            "SELECT"
                            " (SELECT count(*) FROM keys WHERE state = 'free'),"
                            " (SELECT count(*) FROM keys WHERE state = 'assigned'),"
                            " (SELECT count(*) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(DISTINCT chip_id) FROM keys WHERE state = 'stored'),"
                            " (SELECT count(*) FROM journal WHERE event IN ('refused', 'failed'))"};
constexpr Sql RECORD = {
    "reading the record",
    "SELECT chip_id, number, state, assigned_at, coalesce(stored_at, ''), station FROM keys"
    " WHERE chip_id IS NOT NULL ORDER BY number"};

// --- opening ---

struct Layout {
    bool pool = false;
    bool keys = false;
};

int read_layout(KeyStore *store, Layout *layout) {
    long long found[2] = {};
    if (first_row_numbers(store, LAYOUT, {}, found, 2) != 1)
        return -1;
    layout->pool = found[0] > 0;
    layout->keys = found[1] > 0;
    return 0;
}

// Reads the pool's version and public key. Returns 0, or -1 (printed: a database without a pool,
// one kept in the clear by an older station, or one newer than this program).
int read_pool(KeyStore *store) {
    const char *name = store->name;
    Rows rows = run(store, POOL, {}, false);
    bool found = next_row(store, &rows);
    long long version = found ? integer(&rows, 0) : 0;
    std::string public_key = found ? text(&rows, 1) : "";
    if (!finish(&rows)) {
        // Why: the tables tell, or else the database's own words.
        Layout layout;
        if (read_layout(store, &layout) != 0)
            return -1;
        if (layout.pool)
            finish(&(rows = run(store, POOL)));
        else if (layout.keys)
            host_error("%s keeps its keys in the clear (made by an older "
                       "hid_station): seal them with hid_station init",
                       name);
        else
            host_error("%s holds no pool (make one with init)", name);
        return -1;
    }
    if (version > SCHEMA_VERSION) {
        host_error("%s has the layout of version %lld, newer than this "
                   "hid_station knows (%d): use a newer hid_station",
                   name, version, SCHEMA_VERSION);
        return -1;
    }
    if (!found || version != SCHEMA_VERSION || public_key.size() != POOL_PUBLIC_HEX_SIZE - 1) {
        host_error("%s: the pool's record is damaged", name);
        return -1;
    }
    std::memcpy(store->public_key, public_key.c_str(), POOL_PUBLIC_HEX_SIZE);
    return 0;
}

int make_pool(KeyStore *store, const PoolSecret *secret) {
    if (begin(store) != 0)
        return -1;
    if (make_tables(store, secret) != 0) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

} // namespace

int store_db::make_tables(KeyStore *store, const PoolSecret *secret) {
    char public_key[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, public_key);
    if (exec_script(store, CREATE_TABLES) != 0)
        return -1;
    return exec(store, ADD_POOL, {integer_of(SCHEMA_VERSION), text_of(public_key)}) == 1 ? 0 : -1;
}

long long store_db::add_envelope(KeyStore *store, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                                 const char *now) {
    long long id = -1;
    if (first_row_numbers(store, ADD_ENVELOPE,
                          {blob_of(sealed, SEALED_DATA_KEY_SIZE), text_of(now)}, &id, 1) != 1)
        return -1;
    return id;
}

int store_open(const char *db, bool create, KeyStore *store) {
    *store = KeyStore{};
    bool postgres =
        std::strncmp(db, "postgresql://", 13) == 0 || std::strncmp(db, "postgres://", 11) == 0;
    // A URL may hold a password: messages name the database without it.
    store->name = postgres ? "the PostgreSQL database" : db;
    int opened = postgres ? open_postgres(db, store) : open_sqlite(db, create, store);
    if (opened != 0 || create)
        return opened;
    if (read_pool(store) != 0) {
        store_close(store);
        return -1;
    }
    return 0;
}

void store_close(KeyStore *store) {
    close_connection(store);
}

int store_init(KeyStore *store, const char *secret_path, const char *now) {
    Layout layout;
    if (read_layout(store, &layout) != 0)
        return -1;
    if (layout.pool) {
        // A pool is there: this station must hold its secret key; init makes no other.
        PoolSecret *secret = pool_secret_new();
        int status = secret != nullptr ? read_pool(store) : -1;
        if (status == 0)
            status = seal_read_pool_secret(secret_path, store->public_key, secret);
        pool_secret_free(secret);
        return status;
    }
    PoolSecret *secret = pool_secret_new();
    bool made = false;
    if (secret == nullptr || seal_make_or_read_secret(secret_path, secret, &made) != 0) {
        pool_secret_free(secret);
        return -1;
    }
    if (made)
        std::printf("made the pool's secret key %s: keep it readable by its owner only, and "
                    "give each station of the pool a copy\n",
                    secret_path);
    int status = 0;
    if (!layout.keys) {
        status = make_pool(store, secret);
    } else {
        long long sealed = upgrade_pool(store, secret, now);
        if (sealed >= 0)
            std::printf("upgraded the pool: %lld keys sealed\n", sealed);
        status = sealed >= 0 ? 0 : -1;
    }
    if (status == 0)
        seal_public_hex(secret, store->public_key);
    pool_secret_free(secret);
    return status;
}

int store_import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                       const char *now, KeyImport *import) {
    import->rows = 0;
    if (begin(store) != 0)
        return -1;
    if (exec(store, MAKE_INCOMING) < 0 ||
        (import->envelope = add_envelope(store, data_key, now)) < 0 ||
        bulk_start(store, FILL_INCOMING, &import->bulk) != 0) {
        roll_back(store);
        return -1;
    }
    return 0;
}

int store_import_add(KeyStore *store, KeyImport *import, long long line, const KeyTag *tag,
                     const std::uint8_t *sealed, int sealed_size) {
    if (bulk_row(store, FILL_INCOMING, &import->bulk,
                 {integer_of(line), blob_of(tag->bytes, KEY_TAG_SIZE),
                  blob_of(sealed, sealed_size)}) != 0) {
        store_import_abort(store, import);
        return -1;
    }
    ++import->rows;
    return 0;
}

long long store_import_finish(KeyStore *store, KeyImport *import, const char *source,
                              const char *now) {
    if (bulk_end(store, FILL_INCOMING, &import->bulk, import->rows, false) != 0) {
        roll_back(store);
        return -1;
    }
    long long clash[2] = {0, 0};
    int found = first_row_numbers(store, FIRST_CLASH, {}, clash, 2);
    if (found == 1 && clash[1] > 0)
        host_error("%s: line %lld: the same key as line %lld", source, clash[0], clash[1]);
    else if (found == 1)
        host_error("%s: line %lld: the key is already in the pool", source, clash[0]);
    long long added =
        found == 0 ? exec(store, ADD_KEYS, {integer_of(import->envelope), text_of(now)}) : -1;
    if (added >= 0 && added != import->rows) {
        host_error("%s: %lld keys added of %lld", ADD_KEYS.step, added, import->rows);
        added = -1;
    }
    if (added < 0 || exec(store, DROP_INCOMING) < 0 || commit(store) != 0) {
        roll_back(store);
        return -1;
    }
    return added;
}

void store_import_abort(KeyStore *store, KeyImport *import) {
    bulk_end(store, FILL_INCOMING, &import->bulk, import->rows, true);
    roll_back(store);
}

namespace {

// Reads a key row (number, state, sealed, envelope key, new binding) when there is one, and
// ends the rows. Returns 1 with the key, 0 without a row, or -1 (printed).
int read_key(KeyStore *store, Rows rows, BoundKey *key) {
    bool found = next_row(store, &rows);
    bool whole = true;
    if (found) {
        key->number = integer(&rows, 0);
        key->state = text(&rows, 1);
        key->sealed.size = blob(&rows, 2, key->sealed.bytes, SEALED_KEY_MAX);
        whole = key->sealed.size > 0 &&
                blob(&rows, 3, key->sealed.data_key, SEALED_DATA_KEY_SIZE) == SEALED_DATA_KEY_SIZE;
        key->new_binding = integer(&rows, 4) != 0;
    }
    if (!finish(&rows))
        return -1;
    if (!whole) {
        host_error("key %lld on record is damaged (its sealed form)", key->number);
        return -1;
    }
    return found ? 1 : 0;
}

int journal(KeyStore *store, const char *now, const Actor *actor, const char *chip_id,
            long long number, const char *event, const char *message) {
    long long added =
        exec(store, JOURNAL,
             {text_of(now), text_of(actor->station), text_of(actor->slot), text_of(chip_id),
              number > 0 ? integer_of(number) : Value{}, text_of(event), text_of(message)});
    if (added == 1)
        return 0;
    if (added >= 0)
        host_error("%s: %lld lines written", JOURNAL.step, added);
    return -1;
}

TakeResult take_key_postgres(KeyStore *store, const char *chip_id, const Actor *actor,
                             const char *now, const char *plugged_at, BoundKey *key) {
    int found = read_key(store,
                         run(store, TAKE_KEY,
                             {text_of(chip_id), text_of(now), text_of(actor->station),
                              text_of(actor->slot), text_of(plugged_at)}),
                         key);
    // The plug is on the record by now.
    if (found == 0)
        found = read_key(store,
                         run(store, TAKE_KEY_WAITING,
                             {text_of(chip_id), text_of(now), text_of(actor->station),
                              text_of(actor->slot), Value{}}),
                         key);
    return found < 0 ? TAKE_ERROR : found == 0 ? TAKE_NO_FREE_KEY : TAKE_BOUND;
}

TakeResult take_key_sqlite(KeyStore *store, const char *chip_id, const Actor *actor,
                           const char *now, const char *plugged_at, BoundKey *key) {
    if (begin(store) != 0)
        return TAKE_ERROR;
    int found = plugged_at == nullptr ||
                        journal(store, plugged_at, actor, chip_id, 0, "plugged", nullptr) == 0
                    ? 0
                    : -1;
    if (found == 0)
        found = read_key(store, run(store, BOUND_KEY, {text_of(chip_id)}), key);
    if (found == 0) {
        found = read_key(
            store,
            run(store, BIND_FREE_KEY, {text_of(chip_id), text_of(now), text_of(actor->station)}),
            key);
        if (found == 1 && journal(store, now, actor, chip_id, key->number, "bound", nullptr) != 0)
            found = -1;
    }
    if (found < 0) {
        roll_back(store);
        return TAKE_ERROR;
    }
    // Without a free key, the plug's line is still kept.
    if (commit(store) != 0)
        return TAKE_ERROR;
    return found == 0 ? TAKE_NO_FREE_KEY : TAKE_BOUND;
}

} // namespace

TakeResult store_take_key(KeyStore *store, const char *chip_id, const Actor *actor, const char *now,
                          const char *plugged_at, BoundKey *key) {
    *key = BoundKey{};
    return store->engine == Engine::POSTGRES
               ? take_key_postgres(store, chip_id, actor, now, plugged_at, key)
               : take_key_sqlite(store, chip_id, actor, now, plugged_at, key);
}

int store_mark_stored(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                      const char *now) {
    long long marked = -1;
    if (store->engine == Engine::POSTGRES) {
        marked = exec(store, MARK_STORED,
                      {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id),
                       text_of(actor->slot)});
    } else if (begin(store) == 0) {
        marked =
            exec(store, MARK_STORED,
                 {text_of(now), text_of(actor->station), integer_of(number), text_of(chip_id)});
        if (marked == 1 && (journal(store, now, actor, chip_id, number, "stored", nullptr) != 0 ||
                            commit(store) != 0))
            marked = -1;
        else if (marked != 1)
            roll_back(store);
    }
    if (marked == 0)
        host_error("%s: no key %lld bound to chip %s on record", MARK_STORED.step, number, chip_id);
    return marked == 1 ? 0 : -1;
}

int store_note_failure(KeyStore *store, const char *chip_id, long long number, const Actor *actor,
                       const char *now, const char *event, const char *message) {
    return journal(store, now, actor, chip_id, number, event, message);
}

int store_note_event(KeyStore *store, const char *chip_id_or_null, const Actor *actor,
                     const char *now, const char *event, const char *message_or_null) {
    return journal(store, now, actor, chip_id_or_null, 0, event, message_or_null);
}

int store_status(KeyStore *store, PoolStatus *status) {
    *status = PoolStatus{};
    long long counts[5] = {};
    if (first_row_numbers(store, COUNT_KEYS, {}, counts, 5) != 1)
        return -1;
    status->free = counts[0];
    status->assigned = counts[1];
    status->stored = counts[2];
    status->devices = counts[3];
    status->failures = counts[4];
    return 0;
}

// A CSV field, quoted when it must be.
static std::string csv_field(const std::string &value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

int store_export(KeyStore *store, FILE *out) {
    int error = 0;
    if (std::fputs("chip_id,key_number,state,assigned_at,stored_at,station\n", out) < 0)
        error = errno;
    Rows rows = run(store, RECORD);
    while (error == 0 && next_row(store, &rows)) {
        std::string line;
        for (int column = 0; column < 6; ++column)
            line += (column == 0 ? "" : ",") + csv_field(text(&rows, column));
        if (std::fprintf(out, "%s\n", line.c_str()) < 0)
            error = errno;
    }
    bool read = finish(&rows);
    if (error == 0 && std::fflush(out) != 0)
        error = errno;
    if (error != 0)
        host_error("writing the record: %s", std::strerror(error));
    return read && error == 0 ? 0 : -1;
}
