// The free keys of a revoked station's batches sealed again under new data keys: whatever grants
// it kept open no key given after its revocation. The keys bound before stay as they were (given
// before; a chip stored again gets its key again), under their batch's data key and grants.
#include "record/pool/reseal.h"

#include "messages.h"

#include <string>

using namespace store_db;

namespace {

// PostgreSQL: no key changes while the keys are sealed again, and a statement that would change
// one (a take, a lease, a mark) waits for the table before it reads anything: it then reads the
// new sealing with its new grant, never a key of one with the grant of the other. Readers (the
// dashboard, status) go on. SQLite: the write lock, which every take takes at its start.
constexpr Sql HOLD_KEYS = {"holding the keys while they are sealed again",
                           "LOCK TABLE keys IN EXCLUSIVE MODE"};
// The batches the station was granted that still have free keys, with their data keys.
constexpr Sql BATCHES_OF_STATION = {
    "reading the revoked station's batches",
    "SELECT e.id, e.sealed FROM envelopes e JOIN grants g ON g.envelope = e.id AND g.station = $1"
    " WHERE EXISTS (SELECT 1 FROM keys k WHERE k.envelope = e.id AND k.state = 'free')"
    " ORDER BY e.id"};
constexpr Sql ADD_ENVELOPE = {
    "recording the batch sealed again",
    "INSERT INTO envelopes (sealed, made_at, source) VALUES ($1, $2, $3) RETURNING id"};
constexpr Sql ADD_GRANT = {"granting the batch sealed again to a station",
                           "INSERT INTO grants (envelope, station, sealed) VALUES ($1, $2, $3)"};
// The free keys a slice at a time, by number (memory stays flat however many).
constexpr long long SLICE = 20000;
constexpr Sql FREE_KEYS = {"reading the batch's free keys",
                           "SELECT number, line, tag, sealed FROM keys WHERE envelope = $1"
                           " AND state = 'free' AND number > $2 ORDER BY number LIMIT $3"};
// The keys sealed anew wait in a scratch table, and go into the pool in one statement.
constexpr Sql MAKE_SCRATCH = {
    "making the scratch table of keys sealed again",
    "CREATE TEMP TABLE resealed (number BIGINT NOT NULL, envelope BIGINT NOT NULL,"
    " sealed BYTEA NOT NULL) ON COMMIT DROP",
    "CREATE TEMP TABLE resealed (number INTEGER NOT NULL, envelope INTEGER NOT NULL,"
    " sealed BLOB NOT NULL)"};
constexpr Sql FILL_SCRATCH = {
    "writing the keys sealed again", "COPY resealed (number, envelope, sealed) FROM STDIN",
    "INSERT INTO resealed (number, envelope, sealed) VALUES (?1, ?2, ?3)"};
constexpr Sql ANALYZE_SCRATCH = {"counting the keys sealed again", "ANALYZE resealed"};
constexpr Sql MOVE_KEYS = {"putting the keys sealed again in the pool",
                           "UPDATE keys SET envelope = r.envelope, sealed = r.sealed"
                           " FROM resealed r WHERE keys.number = r.number AND keys.state = 'free'"};
constexpr Sql DROP_SCRATCH = {"dropping the scratch table of keys sealed again",
                              "DROP TABLE IF EXISTS temp.resealed"};

struct Remaining {
    std::string name, public_key;
};

// Reads the stations that remain: those the pool's key counts (a station only the database lists
// gets nothing), but the revoked one. Returns 0, or -1 (printed).
int remaining_stations(KeyStore *store, const PoolSecret *secret, const char *revoked,
                       std::vector<Remaining> *stations) {
    char pool_hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, pool_hex);
    std::vector<StationRecord> counted;
    if (store_counted_stations(store, pool_hex, &counted) != 0)
        return -1;
    for (const StationRecord &station : counted)
        if (station.name != revoked)
            stations->push_back({station.name, station.public_key});
    return 0;
}

// The new batch of one batch's free keys: recorded, granted to the stations that remain. Returns
// its number, or -1 (printed).
long long new_batch(KeyStore *store, const PoolSecret *secret, const DataKey *data_key,
                    long long batch, const char *revoked, const char *now,
                    const std::vector<Remaining> &stations) {
    std::string source = "batch " + std::to_string(batch) + "'s free keys, sealed again when " +
                         std::string(revoked) + " was revoked";
    long long id = -1;
    if (first_row_numbers(store, ADD_ENVELOPE,
                          {blob_of(data_key->sealed, SEALED_DATA_KEY_SIZE), text_of(now),
                           text_of(source.c_str())},
                          &id, 1) != 1)
        return -1;
    for (const Remaining &station : stations) {
        std::uint8_t grant[SEALED_DATA_KEY_SIZE];
        if (seal_grant_new_data_key(secret, data_key, station.public_key.c_str(), id, grant) != 0 ||
            exec(store, ADD_GRANT,
                 {integer_of(id), text_of(station.name.c_str()),
                  blob_of(grant, SEALED_DATA_KEY_SIZE)}) != 1)
            return -1;
    }
    return id;
}

// One slice of the batch's free keys after the key number *after, sealed again into the scratch
// table. Returns the keys read (0: none left), or -1 (printed).
long long reseal_slice(KeyStore *store, const PoolSecret *secret, const DataKey *from,
                       const DataKey *to, ResealedBatch *batch, long long *after) {
    struct Sealed {
        long long number = 0;
        int size = 0;
        std::uint8_t bytes[SEALED_KEY_MAX];
    };
    static std::vector<Sealed> slice; // kept from one slice to the next: no allocation each
    slice.resize(static_cast<std::size_t>(SLICE));
    std::size_t count = 0;
    long long read = 0;
    Rows rows =
        run(store, FREE_KEYS, {integer_of(batch->batch), integer_of(*after), integer_of(SLICE)});
    while (next_row(store, &rows)) {
        ++read;
        long long number = integer(&rows, 0);
        *after = number;
        KeyTag tag;
        std::uint8_t old[SEALED_KEY_MAX];
        int old_size = blob(&rows, 3, old, SEALED_KEY_MAX);
        Sealed &each = slice[count];
        each.number = number;
        each.size = blob(&rows, 2, tag.bytes, KEY_TAG_SIZE) == KEY_TAG_SIZE
                        ? seal_move_key(secret, from, batch->batch, to, batch->now_batch,
                                        integer(&rows, 1), &tag, old, old_size, each.bytes)
                        : -1;
        if (each.size < 0) {
            ++batch->left;
            print_error("key %lld does not open as its row's key (planted, or damaged): left in "
                        "batch %lld, where a station sets it aside",
                        number, batch->batch);
        } else {
            ++count;
        }
    }
    if (!finish(&rows))
        return -1;
    static BulkWrite bulk; // too big for a stack
    if (count > 0 && bulk_start(store, FILL_SCRATCH, &bulk) != 0)
        return -1;
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i)
        ok = bulk_row(store, FILL_SCRATCH, &bulk,
                      {integer_of(slice[i].number), integer_of(batch->now_batch),
                       blob_of(slice[i].bytes, slice[i].size)}) == 0;
    if (count > 0)
        ok = bulk_end(store, FILL_SCRATCH, &bulk, ok ? static_cast<long long>(count) : 0, !ok) ==
                 0 &&
             ok;
    batch->keys += static_cast<long long>(count);
    return ok ? read : -1;
}

// One batch's free keys sealed again as a new batch. Returns 0, or -1 (printed).
int reseal_batch(KeyStore *store, const PoolSecret *secret, const std::uint8_t *sealed_data_key,
                 const char *revoked, const char *now, const std::vector<Remaining> &stations,
                 ResealedBatch *batch) {
    DataKey from, to;
    if (seal_open_data_key(secret, sealed_data_key, &from) != 0)
        return -1;
    seal_new_data_key(secret, &to);
    batch->now_batch = new_batch(store, secret, &to, batch->batch, revoked, now, stations);
    long long after = 0;
    long long read = batch->now_batch > 0 ? SLICE : -1;
    while (read == SLICE)
        read = reseal_slice(store, secret, &from, &to, batch, &after);
    wipe(&from, sizeof from);
    wipe(&to, sizeof to);
    return read < 0 ? -1 : 0;
}

} // namespace

int store_db::read_sealed_batches(KeyStore *store, const Sql &sql, const char *station,
                                  std::vector<SealedBatch> *batches) {
    Rows rows = run(store, sql, {text_of(station)});
    bool whole = true;
    while (next_row(store, &rows)) {
        SealedBatch batch;
        batch.id = integer(&rows, 0);
        whole = blob(&rows, 1, batch.sealed, SEALED_DATA_KEY_SIZE) == SEALED_DATA_KEY_SIZE && whole;
        batches->push_back(batch);
    }
    if (!finish(&rows))
        return -1;
    if (!whole) {
        print_error("a batch's data key on record is damaged");
        return -1;
    }
    return 0;
}

int store_db::reseal_batches(KeyStore *store, const PoolSecret *secret, const char *revoked,
                             const char *now, std::vector<ResealedBatch> *resealed) {
    resealed->clear();
    if (store->engine == Engine::POSTGRES && exec(store, HOLD_KEYS) < 0)
        return -1;
    std::vector<SealedBatch> batches;
    if (read_sealed_batches(store, BATCHES_OF_STATION, revoked, &batches) != 0)
        return -1;
    if (batches.empty())
        return 0;
    std::vector<Remaining> stations;
    if (remaining_stations(store, secret, revoked, &stations) != 0 ||
        (store->engine == Engine::SQLITE && exec(store, DROP_SCRATCH) < 0) ||
        exec(store, MAKE_SCRATCH) < 0)
        return -1;
    for (const SealedBatch &each : batches) {
        ResealedBatch batch;
        batch.batch = each.id;
        if (reseal_batch(store, secret, each.sealed, revoked, now, stations, &batch) != 0)
            return -1;
        resealed->push_back(batch);
    }
    long long moved = 0;
    for (const ResealedBatch &batch : *resealed)
        moved += batch.keys;
    if (store->engine == Engine::POSTGRES && exec(store, ANALYZE_SCRATCH) < 0)
        return -1;
    long long put = exec(store, MOVE_KEYS);
    if (put >= 0 && put != moved)
        print_error("the free keys changed while they were sealed again: nothing revoked");
    if (put != moved || (store->engine == Engine::SQLITE && exec(store, DROP_SCRATCH) < 0))
        return -1;
    return 0;
}
