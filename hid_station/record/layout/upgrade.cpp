// The upgrades of a pool of an older layout, each in one transaction: a failure at any step
// leaves the old pool as it was.
// Layout 1, a pool an older station kept in the clear (no pool table, the keys' hexadecimal text
// in keys.key_hex): the old tables are set aside, the new ones made, every key sealed under its
// own number with its binding, the journal copied, and the old tables dropped.
// Layout 2, before batches could be retired: the envelopes (the batches) gain their source and
// the time they were retired, a key its state 'retired', the journal the event and its batch.
// Layout 3, one secret for every station: the stations and their grants are added, a key gains
// its line (its number: the lines of old were not kept) and its state 'set_aside', and every
// key is sealed again bound to its row, in the same transaction.
// Layout 4, before the journal was signed: its rows gain their place in their station's chain
// (none for the rows of before: they stay as unsigned history), the journal its run's start and
// stop, and a station the time its run was last seen.
// Layout 5, before grants and tag keys were authenticated by the pool's key: they are boxed
// again (below).
#include "common/hex.h"
#include "messages.h"
#include "record/layout/layout.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace store_db {

static constexpr Sql RENAME_OLD = {"setting the old tables aside",
                                   "ALTER TABLE keys RENAME TO keys_v1;"
                                   "ALTER TABLE journal RENAME TO journal_v1;"};
static constexpr Sql OLD_KEYS = {"reading the old keys",
                                 "SELECT number, key_hex, state, chip_id, imported_at, assigned_at,"
                                 " stored_at, station FROM keys_v1 WHERE number > $1"
                                 " ORDER BY number LIMIT 1000"};
static constexpr Sql FILL_KEYS = {
    "sealing the old keys",
    "COPY keys (number, tag, envelope, sealed, state, chip_id, imported_at,"
    " assigned_at, stored_at, station, line) FROM STDIN",
    "INSERT INTO keys (number, tag, envelope, sealed, state, chip_id,"
    " imported_at, assigned_at, stored_at, station, line)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?1)"};
static constexpr Sql COPY_JOURNAL = {
    "keeping the journal",
    "INSERT INTO journal (id, at, station, chip_id, key_number, event) OVERRIDING SYSTEM VALUE"
    " SELECT id, at, station, chip_id, key_number, event FROM journal_v1 ORDER BY id",
    "INSERT INTO journal (id, at, station, chip_id, key_number, event)"
    " SELECT id, at, station, chip_id, key_number, event FROM journal_v1 ORDER BY id"};
static constexpr Sql COUNT_MOVED = {
    "checking that every row moved",
    "SELECT (SELECT count(*) FROM keys_v1) - (SELECT count(*) FROM keys),"
    " (SELECT count(*) FROM journal_v1) - (SELECT count(*) FROM journal)"};
static constexpr Sql DROP_OLD = {"dropping the old tables",
                                 "DROP TABLE keys_v1; DROP TABLE journal_v1;"};
// PostgreSQL's identity counters go on after the numbers kept; SQLite's do so by themselves.
// SQLite: the old keys' bytes must not stay behind in freed pages, and VACUUM rewrites the file
// without its free pages once the transaction is over.
static constexpr Sql WIPE_FREED = {"wiping what is deleted", "SELECT 1",
                                   "PRAGMA secure_delete = ON"};
static constexpr Sql COMPACT = {"compacting the database", "SELECT 1", "VACUUM"};
static constexpr Sql GO_ON_COUNTING = {
    "setting the counters",
    "SELECT setval(pg_get_serial_sequence('keys', 'number'), (SELECT max(number) FROM keys)),"
    " setval(pg_get_serial_sequence('journal', 'id'), (SELECT max(id) FROM journal))",
    "SELECT 0"};

// Seals one chunk of the old keys (numbers after *last) into the new table. Returns the keys
// moved (0: none left), or -1 (printed).
static long long seal_old_keys(KeyStore *store, const PoolSecret *secret, const DataKey *data_key,
                               long long envelope, long long *last, BulkWrite *bulk) {
    Rows rows = run(store, OLD_KEYS, {integer_of(*last)});
    bool ok = rows.ok && bulk_start(store, FILL_KEYS, bulk) == 0;
    bool started = ok;
    long long moved = 0;
    while (ok && next_row(store, &rows)) {
        long long number = integer(&rows, 0);
        std::string hex = text(&rows, 1);
        std::uint8_t key[KEY_PAYLOAD_MAX];
        int size = decode_hex(hex.data(), hex.size(), key, KEY_PAYLOAD_MAX);
        wipe(hex.data(), hex.size());
        if (size < 1) {
            print_error("key %lld of the old pool is not 1 to 510 bytes in "
                        "hexadecimal: nothing upgraded",
                        number);
            ok = false;
            break;
        }
        KeyTag tag;
        std::uint8_t sealed[SEALED_KEY_MAX];
        seal_key(secret, data_key, key, size, envelope, number, &tag, sealed);
        wipe(key, sizeof key);
        std::string fields[6];
        for (int i = 0; i < 6; ++i)
            fields[i] = text(&rows, 2 + i);
        ok = bulk_row(store, FILL_KEYS, bulk,
                      {integer_of(number), blob_of(tag.bytes, KEY_TAG_SIZE), integer_of(envelope),
                       blob_of(sealed, size + KEY_SEAL_OVERHEAD), nullable(&rows, 2, fields[0]),
                       nullable(&rows, 3, fields[1]), nullable(&rows, 4, fields[2]),
                       nullable(&rows, 5, fields[3]), nullable(&rows, 6, fields[4]),
                       nullable(&rows, 7, fields[5]), integer_of(number)}) == 0;
        *last = number;
        ++moved;
    }
    ok = finish(&rows) && ok;
    if (started)
        ok = bulk_end(store, FILL_KEYS, bulk, moved, !ok) == 0 && ok;
    return ok ? moved : -1;
}

long long upgrade_pool(KeyStore *store, const PoolSecret *secret, const char *now) {
    static BulkWrite bulk; // too big for a stack
    DataKey data_key;
    seal_new_data_key(secret, &data_key);
    long long sealed = 0;
    bool ok = exec_script(store, WIPE_FREED) == 0 && begin(store) == 0;
    if (ok) {
        long long envelope = -1;
        ok = exec_script(store, RENAME_OLD) == 0 && make_tables(store, secret) == 0 &&
             (envelope = add_envelope(store, data_key.sealed, now, nullptr)) > 0;
        long long last = 0, moved = 1;
        while (ok && moved > 0) {
            moved = seal_old_keys(store, secret, &data_key, envelope, &last, &bulk);
            ok = moved >= 0;
            sealed += moved > 0 ? moved : 0;
        }
        long long left[2] = {-1, -1};
        ok = ok && exec(store, COPY_JOURNAL) >= 0 &&
             first_row_numbers(store, COUNT_MOVED, {}, left, 2) == 1;
        if (ok && (left[0] != 0 || left[1] != 0)) {
            print_error("upgrading: %lld keys and %lld journal lines did "
                        "not move: nothing upgraded",
                        left[0], left[1]);
            ok = false;
        }
        ok = ok && exec_script(store, DROP_OLD) == 0 && exec(store, GO_ON_COUNTING) >= 0;
        if (ok)
            ok = commit(store) == 0;
        else
            roll_back(store);
    }
    wipe(&data_key, sizeof data_key);
    if (ok && exec_script(store, COMPACT) != 0)
        return -1;
    return ok ? sealed : -1;
}

// --- layouts 2 and 3 ---

// PostgreSQL changes the checks in place (the names it gave them in layout 2, kept), which keeps
// every row where it is and the grants on the tables. SQLite can't change a STRICT table's
// checks: the keys and the journal are copied aside, made anew and copied back, every number
// kept, and AUTOINCREMENT's counters with them.
static constexpr auto FROM_2_POSTGRES =
    sql_join("ALTER TABLE envelopes ADD COLUMN source TEXT, ADD COLUMN retired_at TEXT;"
             "ALTER TABLE journal ADD COLUMN batch BIGINT REFERENCES envelopes (id);");
static constexpr char FROM_2_SQLITE[] = "ALTER TABLE envelopes ADD COLUMN source TEXT;"
                                        "ALTER TABLE envelopes ADD COLUMN retired_at TEXT;"
                                        "ALTER TABLE journal ADD COLUMN batch INTEGER"
                                        " REFERENCES envelopes (id);";
static constexpr Sql FROM_2 = {"moving the pool to layout 3", FROM_2_POSTGRES.data(),
                               FROM_2_SQLITE};
static constexpr auto FROM_3_POSTGRES =
    sql_join("ALTER TABLE keys DROP CONSTRAINT keys_state_check, DROP CONSTRAINT keys_check,"
             " DROP CONSTRAINT keys_check1;"
             "ALTER TABLE keys ADD CONSTRAINT keys_state_check ",
             KEY_STATE_CHECK, ", ADD CONSTRAINT keys_check ", KEY_CHIP_CHECK,
             ", ADD CONSTRAINT keys_check1 ", KEY_ASSIGNED_CHECK,
             ", ADD COLUMN line BIGINT;"
             "UPDATE keys SET line = number;"
             "ALTER TABLE keys ALTER COLUMN line SET NOT NULL, ADD UNIQUE (envelope, line);"
             "ALTER TABLE journal DROP CONSTRAINT journal_event_check;"
             "ALTER TABLE journal ADD CONSTRAINT journal_event_check ",
             EVENT_CHECK, ";", STATIONS_POSTGRES);
static constexpr char KEY_COLUMNS[] = "number, tag, envelope, sealed, state, chip_id, imported_at,"
                                      " assigned_at, stored_at, station";
static constexpr char JOURNAL_COLUMNS[] =
    "id, at, station, chip_id, key_number, event, slot, message, batch";
static constexpr auto FROM_3_SQLITE = sql_join(
    "CREATE TEMP TABLE keys_old AS SELECT * FROM keys;"
    "CREATE TEMP TABLE journal_old AS SELECT * FROM journal;"
    "CREATE TEMP TABLE counters_old AS SELECT name, seq FROM sqlite_sequence"
    " WHERE name IN ('keys', 'journal');"
    "DROP TABLE journal; DROP TABLE keys;",
    KEYS_AND_JOURNAL_SQLITE, "INSERT INTO keys (", KEY_COLUMNS, ", line) SELECT ", KEY_COLUMNS,
    ", number FROM keys_old ORDER BY number;"
    "INSERT INTO journal (",
    JOURNAL_COLUMNS, ") SELECT ", JOURNAL_COLUMNS,
    " FROM journal_old ORDER BY id;"
    "DELETE FROM sqlite_sequence WHERE name IN ('keys', 'journal');"
    "INSERT INTO sqlite_sequence (name, seq) SELECT name, seq FROM counters_old;",
    STATIONS_SQLITE);
static constexpr Sql FROM_3 = {"moving the pool to this layout", FROM_3_POSTGRES.data(),
                               FROM_3_SQLITE.data()};
// The journal's chain, for every layout before 4 and 4 itself; the rest of 4's changes, which
// the way from 3 makes by itself.
static constexpr auto CHAIN_POSTGRES =
    sql_join("ALTER TABLE journal ADD COLUMN", JOURNAL_CHAIN_ADD, ";");
static constexpr auto FROM_4_POSTGRES =
    sql_join("ALTER TABLE keys DROP CONSTRAINT keys_state_check, DROP CONSTRAINT keys_check,"
             " DROP CONSTRAINT keys_check1;"
             "ALTER TABLE keys ADD CONSTRAINT keys_state_check ",
             KEY_STATE_CHECK, ", ADD CONSTRAINT keys_check ", KEY_CHIP_CHECK,
             ", ADD CONSTRAINT keys_check1 ", KEY_ASSIGNED_CHECK,
             ";ALTER TABLE journal DROP CONSTRAINT journal_event_check;"
             "ALTER TABLE journal ADD CONSTRAINT journal_event_check ",
             EVENT_CHECK, ";ALTER TABLE stations ADD COLUMN last_seen TEXT;");
static constexpr auto FROM_4_SQLITE = sql_join(
    "CREATE TEMP TABLE keys_old AS SELECT * FROM keys;"
    "CREATE TEMP TABLE journal_old AS SELECT * FROM journal;"
    "CREATE TEMP TABLE counters_old AS SELECT name, seq FROM sqlite_sequence"
    " WHERE name IN ('keys', 'journal');"
    "DROP TABLE journal; DROP TABLE keys;",
    KEYS_AND_JOURNAL_SQLITE, "INSERT INTO keys (", KEY_COLUMNS, ", line) SELECT ", KEY_COLUMNS,
    ", line FROM keys_old ORDER BY number;"
    "INSERT INTO journal (",
    JOURNAL_COLUMNS, ") SELECT ", JOURNAL_COLUMNS,
    " FROM journal_old ORDER BY id;"
    "DELETE FROM sqlite_sequence WHERE name IN ('keys', 'journal');"
    "INSERT INTO sqlite_sequence (name, seq) SELECT name, seq FROM counters_old;"
    "ALTER TABLE stations ADD COLUMN last_seen TEXT;");
static constexpr Sql FROM_4 = {"moving the pool to this layout", FROM_4_POSTGRES.data(),
                               FROM_4_SQLITE.data()};
static constexpr Sql CHAIN = {"chaining the journal", CHAIN_POSTGRES.data(), "SELECT 1"};
static constexpr Sql COUNT_COPIED = {
    "checking that every row was kept", "SELECT 0, 0",
    "SELECT (SELECT count(*) FROM keys_old) - (SELECT count(*) FROM keys),"
    " (SELECT count(*) FROM journal_old) - (SELECT count(*) FROM journal)"};
static constexpr Sql DROP_COPIES = {"dropping the copies", "SELECT 1",
                                    "DROP TABLE keys_old; DROP TABLE journal_old;"
                                    " DROP TABLE counters_old;"};
static constexpr Sql SET_VERSION = {"recording the layout's version",
                                    "UPDATE pool SET version = $1"};
static constexpr Sql KEYS_TO_BIND = {
    "reading the keys to seal again",
    "SELECT k.number, k.envelope, k.line, k.tag, k.sealed, e.sealed"
    " FROM keys k JOIN envelopes e ON e.id = k.envelope WHERE k.number > $1"
    " ORDER BY k.number LIMIT 1000"};
static constexpr Sql RESEAL_KEY = {"sealing a key again bound to its row",
                                   "UPDATE keys SET sealed = $2 WHERE number = $1"};

// A key as it was sealed before, read to be sealed again.
struct OldSealed {
    long long number = 0, batch = 0, line = 0;
    KeyTag tag = {};
    std::uint8_t data_key[SEALED_DATA_KEY_SIZE] = {};
    std::uint8_t sealed[SEALED_KEY_MAX] = {};
    int size = 0;
};

// Seals every key again with its row as associated data, a chunk at a time. Returns 0, or -1
// (printed).
static int bind_keys_to_rows(KeyStore *store, const PoolSecret *secret) {
    long long last = 0;
    std::vector<OldSealed> chunk;
    do {
        chunk.clear();
        Rows rows = run(store, KEYS_TO_BIND, {integer_of(last)});
        while (next_row(store, &rows)) {
            OldSealed key;
            key.number = integer(&rows, 0);
            key.batch = integer(&rows, 1);
            key.line = integer(&rows, 2);
            bool whole = blob(&rows, 3, key.tag.bytes, KEY_TAG_SIZE) == KEY_TAG_SIZE &&
                         blob(&rows, 5, key.data_key, SEALED_DATA_KEY_SIZE) == SEALED_DATA_KEY_SIZE;
            key.size = blob(&rows, 4, key.sealed, SEALED_KEY_MAX);
            if (!whole)
                key.size = -1;
            chunk.push_back(key);
        }
        if (!finish(&rows))
            return -1;
        for (const OldSealed &key : chunk) {
            std::uint8_t sealed[SEALED_KEY_MAX];
            int size = seal_rebind_key(secret, key.data_key, key.number, key.sealed, key.size,
                                       key.batch, key.line, &key.tag, sealed);
            if (size < 0 ||
                exec(store, RESEAL_KEY, {integer_of(key.number), blob_of(sealed, size)}) != 1)
                return -1;
            last = key.number;
        }
    } while (!chunk.empty());
    return 0;
}

// Layout 5, before grants and tag keys were authenticated: each station's tag key and grants
// are boxed again from the pool's signing key (what a station opens them with now), from the
// holder's own tag key and the batches' data keys, not from what the record held.
static constexpr Sql STATIONS_HELD = {
    "reading the stations enrolled",
    "SELECT name, public_key FROM stations WHERE tag_key IS NOT NULL ORDER BY name"};
static constexpr Sql TAG_KEY_BOXED = {"boxing a station's tag key",
                                      "UPDATE stations SET tag_key = $2 WHERE name = $1"};
static constexpr Sql GRANTS_DROPPED = {"dropping a station's grants of before",
                                       "DELETE FROM grants WHERE station = $1"};

static int box_grants(KeyStore *store, const PoolSecret *secret) {
    std::vector<std::pair<std::string, std::string>> stations;
    Rows rows = run(store, STATIONS_HELD);
    while (next_row(store, &rows))
        stations.emplace_back(text(&rows, 0), text(&rows, 1));
    if (!finish(&rows))
        return -1;
    for (const auto &[name, public_key] : stations) {
        std::uint8_t boxed[SEALED_TAG_KEY_SIZE];
        if (seal_grant_tag_key(secret, public_key.c_str(), boxed) != 0 ||
            exec(store, TAG_KEY_BOXED,
                 {text_of(name.c_str()), blob_of(boxed, SEALED_TAG_KEY_SIZE)}) != 1 ||
            exec(store, GRANTS_DROPPED, {text_of(name.c_str())}) < 0 ||
            grant_batches(store, secret, name.c_str(), public_key.c_str()) < 0)
            return -1;
    }
    return 0;
}

int upgrade_layout(KeyStore *store, int version, const PoolSecret *secret) {
    if (version < 2 || version > 5) {
        print_error("%s: no way from the layout of version %d", store->name, version);
        return -1;
    }
    if (begin(store) != 0)
        return -1;
    long long left[2] = {0, 0};
    bool ok = version == 5 || ((version != 2 || exec_script(store, FROM_2) == 0) &&
                               exec_script(store, version == 4 ? FROM_4 : FROM_3) == 0 &&
                               exec_script(store, CHAIN) == 0 &&
                               first_row_numbers(store, COUNT_COPIED, {}, left, 2) == 1);
    if (ok && (left[0] != 0 || left[1] != 0)) {
        print_error("upgrading: %lld keys and %lld journal lines were not kept: nothing upgraded",
                    left[0], left[1]);
        ok = false;
    }
    // The keys of layout 4 are bound to their rows already.
    ok = ok && (version == 5 || exec_script(store, DROP_COPIES) == 0) &&
         (version >= 4 || bind_keys_to_rows(store, secret) == 0) &&
         box_grants(store, secret) == 0 &&
         exec(store, SET_VERSION, {integer_of(SCHEMA_VERSION)}) == 1;
    if (!ok) {
        roll_back(store);
        return -1;
    }
    return commit(store);
}

} // namespace store_db
