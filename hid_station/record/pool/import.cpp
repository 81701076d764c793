// Importing keys into the pool: all of a file or none, through a scratch table, in one
// transaction. On SQLite the file is read into the scratch table (in SQLite's temporary
// database, which takes no lock of the pool's file) before the pool's write lock is taken, so a
// file that is slow to read (a million keys, a pipe that stalls) holds up no station: the lock is
// held only to write.
#include "record/layout/layout.h"
#include "record/pool/key_changes.h"

#include "messages.h"

#include <algorithm>
#include <cstring>

using namespace store_db;

struct KeyImport {
    bool check = false;     // only checked: nothing is added, no batch made
    long long envelope = 0; // the batch
    long long rows = 0;
    std::uint8_t data_key[SEALED_DATA_KEY_SIZE] = {}; // sealed to the pool
    const std::vector<Grant> *grants = nullptr;       // (SQLite: recorded once the file is read)
    std::string pool_key; // the pool's signing key, from the holder's secret: who counts
    BulkWrite bulk;
};

namespace {

// --- import ---

constexpr Sql ADD_ENVELOPE = {
    "recording the import's envelope key",
    "INSERT INTO envelopes (sealed, made_at, source) VALUES ($1, $2, $3) RETURNING id"};
// SQLite: the batch's number is taken before the file is read (its keys are sealed bound to it),
// in a transaction of its own that only moves the envelopes' counter on; the envelope is
// recorded under that number once the keys are read. A number taken by an import that then
// fails is not given again (as PostgreSQL's numbers, which its transaction does not undo).
constexpr Sql COUNT_ENVELOPES = {
    "taking the batch's number",
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'envelopes', 0"
    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'envelopes')"};
constexpr Sql NEXT_ENVELOPE = {
    "taking the batch's number",
    "UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(id), 0) FROM envelopes)) + 1"
    " WHERE name = 'envelopes' RETURNING seq"};
constexpr Sql ADD_ENVELOPE_AS = {
    "recording the import's envelope key",
    "INSERT INTO envelopes (id, sealed, made_at, source) VALUES ($1, $2, $3, $4)"};
// SQLite: reading the file into the scratch table touches only the temporary database (a
// deferred transaction takes the pool's lock only once it reads or writes the pool).
constexpr Sql BEGIN_READING = {"starting to read the keys", "BEGIN", "BEGIN DEFERRED"};
// SQLite: the pool's pages that a large import writes (its keys and their indexes) stay in
// memory until the commit (up to 64 MiB, taken only as needed, instead of SQLite's 2 MiB),
// instead of going back and forth to the disk a page at a time.
constexpr Sql IMPORT_CACHE = {"sizing the cache", nullptr, "PRAGMA cache_size = -65536"};
// PostgreSQL: the import's statements have a limit of their own, an hour, instead of the
// connection's two minutes (set with the table, in the same round trip; the station waits for
// their answers a little longer: IMPORT_ANSWER_LIMIT_S): the COPY of ten million keys and their
// insert take minutes, and an operator who runs an import watches it (and can stop it); a
// station's statements keep theirs.
constexpr int IMPORT_ANSWER_LIMIT_S = 3600 + 10;
constexpr Sql MAKE_INCOMING = {
    "making the import's scratch table",
    "SET LOCAL statement_timeout = '1h';"
    "CREATE TEMP TABLE incoming (line BIGINT NOT NULL, tag BYTEA NOT NULL, sealed BYTEA NOT NULL)",
    // (SQLite: the line is the row's own number, so the keys are read back in their order
    // without a sort)
    "CREATE TEMP TABLE incoming"
    " (line INTEGER PRIMARY KEY, tag BLOB NOT NULL, sealed BLOB NOT NULL)"};
// Bulk writes: COPY streams rows without a round trip each; SQLite inserts them one by one with
// one prepared statement.
constexpr Sql FILL_INCOMING = {"streaming the keys", "COPY incoming (line, tag, sealed) FROM STDIN",
                               "INSERT INTO incoming (line, tag, sealed) VALUES (?1, ?2, ?3)"};
// The first line whose key is in the file before it, or already in the pool (with the batch
// it was retired with, if it was).
constexpr Sql FIRST_CLASH = {
    "looking for keys twice",
    "SELECT line, earlier, retired FROM ("
    " SELECT later.line AS line, min(earlier.line) AS earlier, NULL AS retired"
    " FROM incoming later"
    " JOIN incoming earlier ON earlier.tag = later.tag AND earlier.line < later.line"
    " GROUP BY later.line"
    " UNION ALL"
    " SELECT incoming.line, NULL, CASE WHEN keys.state = 'retired' THEN keys.envelope END"
    " FROM incoming JOIN keys ON keys.tag = incoming.tag) AS clash"
    " ORDER BY line LIMIT 1"};
constexpr Sql ADD_KEYS = {"adding the keys to the pool",
                          "INSERT INTO keys (tag, envelope, line, sealed, imported_at)"
                          " SELECT tag, $1, line, sealed, $2 FROM incoming ORDER BY line"};
// PostgreSQL: a failed statement ends its transaction, unless it is undone back to a mark.
constexpr Sql BEFORE_ADDING = {"marking the pool before the keys", "SAVEPOINT adding_keys"};
constexpr Sql BACK_BEFORE_ADDING = {"undoing the keys added", "ROLLBACK TO SAVEPOINT adding_keys"};
constexpr Sql ADD_GRANT = {"granting the batch's data key to a station",
                           "INSERT INTO grants (envelope, station, sealed) VALUES ($1, $2, $3)"};
constexpr Sql DROP_INCOMING = {"dropping the import's scratch table", "DROP TABLE incoming"};

} // namespace

long long store_db::add_envelope(KeyStore *store, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                                 const char *now, const char *source) {
    long long id = -1;
    if (first_row_numbers(store, ADD_ENVELOPE,
                          {blob_of(sealed, SEALED_DATA_KEY_SIZE), text_of(now), text_of(source)},
                          &id, 1) != 1)
        return -1;
    return id;
}

// Grants the batch's data key to each enrolled station.
static bool add_grants(KeyStore *store, const KeyImport *import) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < import->grants->size(); ++i) {
        const Grant &grant = (*import->grants)[i];
        ok = exec(store, ADD_GRANT,
                  {integer_of(import->envelope), text_of(grant.station.c_str()),
                   blob_of(grant.sealed, SEALED_DATA_KEY_SIZE)}) == 1;
    }
    return ok;
}

// Whether the stations the pool's key counts now are those the batch was granted to, read again
// once the pool's grants are this import's to change (see GRANTS_IN_TURN): a station enrolled or
// revoked since the import read them would be left without the batch, or given it. Returns 1, 0
// (printed) or -1 (printed).
static int grants_cover_stations(KeyStore *store, const KeyImport *import, const char *source) {
    std::vector<StationRecord> counted;
    if (store_counted_stations(store, import->pool_key.c_str(), &counted) != 0)
        return -1;
    std::vector<std::string> now, granted;
    for (const StationRecord &station : counted)
        now.push_back(station.name);
    for (const Grant &grant : *import->grants)
        granted.push_back(grant.station);
    std::sort(now.begin(), now.end());
    std::sort(granted.begin(), granted.end());
    if (now == granted)
        return 1;
    print_error("%s: a station was enrolled or revoked while the keys were read: nothing was "
                "imported (import the file again)",
                source);
    return 0;
}

// SQLite: the batch's number, taken for this import. Returns it, or -1 (printed).
static long long take_batch_number(KeyStore *store) {
    long long number = -1;
    if (begin(store) != 0)
        return -1;
    if (exec(store, COUNT_ENVELOPES) < 0 ||
        first_row_numbers(store, NEXT_ENVELOPE, {}, &number, 1) != 1 || commit(store) != 0) {
        roll_back(store);
        return -1;
    }
    return number;
}

// Starts the import. Returns 0, or -1 (printed; nothing is left begun).
static int import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                        const std::vector<Grant> &grants, const char *now, const char *source,
                        KeyImport *import) {
    import->rows = 0;
    import->envelope = 0;
    import->grants = &grants;
    std::memcpy(import->data_key, data_key, SEALED_DATA_KEY_SIZE);
    bool lite = store->engine == Engine::SQLITE;
    if (lite && exec_script(store, IMPORT_CACHE) != 0)
        return -1;
    store->answer_limit_s = IMPORT_ANSWER_LIMIT_S;
    // A check makes no batch: it adds nothing, and takes no batch's number.
    if (lite && !import->check && (import->envelope = take_batch_number(store)) < 0)
        return -1;
    if (exec(store, lite ? BEGIN_READING : BEGIN) < 0)
        return -1;
    bool ok = exec_script(store, MAKE_INCOMING) == 0 &&
              (import->check || lite ||
               (import->envelope = add_envelope(store, data_key, now, source)) > 0);
    // Each enrolled station gets the batch's data key boxed to it once the keys are read (its
    // grant names the batch, whose number is known from here on).
    if (!ok || bulk_start(store, FILL_INCOMING, &import->bulk) != 0) {
        roll_back(store);
        return -1;
    }
    return 0;
}

KeyImport *store_import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                              const std::vector<Grant> &grants, const char *pool_hex,
                              const char *now, const char *source, bool check) {
    // An import is once per process; its buffers are too big for a stack.
    static KeyImport import;
    import.check = check;
    import.pool_key = pool_hex;
    return import_begin(store, data_key, grants, now, source, &import) == 0 ? &import : nullptr;
}

long long store_import_batch(const KeyImport *import) {
    return import->envelope;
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

// SQLite: the file is read; the pool's write lock is taken now, for the envelope, its grants
// and the keys. A check only reads the pool. Returns 0, or -1 (printed; nothing begun).
static int start_writing(KeyStore *store, KeyImport *import, const char *source, const char *now) {
    if (commit(store) != 0)
        return -1;
    if (import->check)
        return 0;
    if (begin(store) != 0)
        return -1;
    bool ok = grants_cover_stations(store, import, source) == 1 &&
              exec(store, ADD_ENVELOPE_AS,
                   {integer_of(import->envelope), blob_of(import->data_key, SEALED_DATA_KEY_SIZE),
                    text_of(now), text_of(source)}) == 1 &&
              add_grants(store, import);
    if (!ok) {
        roll_back(store);
        return -1;
    }
    return 0;
}

// Names the file's first line whose key is in it before, or in the pool already. Returns 0 when
// there is none, 1 (printed) or -1 (printed).
static int name_first_clash(KeyStore *store, const char *source) {
    long long clash[3] = {0, 0, 0};
    int found = first_row_numbers(store, FIRST_CLASH, {}, clash, 3);
    if (found == 1 && clash[1] > 0)
        print_error("%s: line %lld: the same key as line %lld", source, clash[0], clash[1]);
    else if (found == 1 && clash[2] > 0)
        print_error("%s: line %lld: the key was retired with batch %lld", source, clash[0],
                    clash[2]);
    else if (found == 1)
        print_error("%s: line %lld: the key is already in the pool", source, clash[0]);
    return found;
}

// Adds the keys to the pool in one statement. A key twice (in the file, or in the pool and the
// file) breaks the uniqueness of the keys' tags; only then is the file's first such line looked
// for, to name it: the search costs more than the insert, so a good file does not pay for it.
// Returns the keys added, or -1 (printed).
static long long add_keys(KeyStore *store, const KeyImport *import, const char *source,
                          const char *now) {
    bool pg = store->engine == Engine::POSTGRES;
    if (pg && exec(store, BEFORE_ADDING) < 0)
        return -1;
    Rows rows = run(store, ADD_KEYS, {integer_of(import->envelope), text_of(now)}, false);
    long long added = changed_rows(store, &rows);
    if (added >= 0)
        return added;
    if (rows.sqlstate != UNIQUE_VIOLATION) {
        print_failure(&rows);
        return -1;
    }
    // (SQLite undoes the failed statement alone; PostgreSQL, the transaction back to its mark.)
    if ((!pg || exec(store, BACK_BEFORE_ADDING) >= 0) && name_first_clash(store, source) == 0)
        print_failure(&rows);
    return -1;
}

long long store_import_finish(KeyStore *store, KeyImport *import, const char *source,
                              const char *now) {
    if (bulk_end(store, FILL_INCOMING, &import->bulk, import->rows, false) != 0) {
        roll_back(store);
        return -1;
    }
    if (store->engine == Engine::SQLITE && start_writing(store, import, source, now) != 0)
        return -1;
    if (store->engine == Engine::POSTGRES && !import->check &&
        (!grants_in_turn(store) || grants_cover_stations(store, import, source) != 1 ||
         !add_grants(store, import))) {
        roll_back(store);
        return -1;
    }
    if (import->check) {
        // Nothing is added: the file's first key twice is looked for, and all of it is rolled
        // back either way.
        bool good = name_first_clash(store, source) == 0;
        roll_back(store);
        return good ? import->rows : -1;
    }
    long long added = add_keys(store, import, source, now);
    if (added >= 0 && added != import->rows) {
        print_error("%s: %lld keys added of %lld", ADD_KEYS.step, added, import->rows);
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
