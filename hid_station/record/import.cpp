// Importing keys into the pool: all of a file or none, through a scratch table, in one
// transaction.
#include "record/runner.h"

#include "messages.h"

using namespace store_db;

namespace {

// --- import ---

constexpr Sql ADD_ENVELOPE = {
    "recording the import's envelope key",
    "INSERT INTO envelopes (sealed, made_at, source) VALUES ($1, $2, $3) RETURNING id"};
constexpr Sql MAKE_INCOMING = {
    "making the import's scratch table",
    "CREATE TEMP TABLE incoming (line BIGINT NOT NULL, tag BYTEA NOT NULL, sealed BYTEA NOT NULL)",
    "CREATE TEMP TABLE incoming (line INTEGER NOT NULL, tag BLOB NOT NULL, sealed BLOB NOT NULL)"};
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

int store_import_begin(KeyStore *store, const std::uint8_t data_key[SEALED_DATA_KEY_SIZE],
                       const std::vector<Grant> &grants, const char *now, const char *source,
                       KeyImport *import) {
    import->rows = 0;
    import->envelope = 0;
    if (begin(store) != 0)
        return -1;
    // A check makes no batch: it adds nothing, and takes no batch's number.
    bool ok =
        exec(store, MAKE_INCOMING) >= 0 &&
        (import->check || (import->envelope = add_envelope(store, data_key, now, source)) > 0);
    // Each enrolled station gets the batch's data key sealed to it.
    for (std::size_t i = 0; ok && !import->check && i < grants.size(); ++i)
        ok = exec(store, ADD_GRANT,
                  {integer_of(import->envelope), text_of(grants[i].station.c_str()),
                   blob_of(grants[i].sealed, SEALED_DATA_KEY_SIZE)}) == 1;
    if (!ok || bulk_start(store, FILL_INCOMING, &import->bulk) != 0) {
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
    long long clash[3] = {0, 0, 0};
    int found = first_row_numbers(store, FIRST_CLASH, {}, clash, 3);
    if (found == 1 && clash[1] > 0)
        print_error("%s: line %lld: the same key as line %lld", source, clash[0], clash[1]);
    else if (found == 1 && clash[2] > 0)
        print_error("%s: line %lld: the key was retired with batch %lld", source, clash[0],
                    clash[2]);
    else if (found == 1)
        print_error("%s: line %lld: the key is already in the pool", source, clash[0]);
    if (found == 0 && import->check) {
        // All of it is good: nothing of it stays.
        roll_back(store);
        return import->rows;
    }
    long long added =
        found == 0 ? exec(store, ADD_KEYS, {integer_of(import->envelope), text_of(now)}) : -1;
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
