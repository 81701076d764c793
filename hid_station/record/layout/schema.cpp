// The record's layout: its tables, what the dashboard's reads need (the pool's counts kept by
// triggers, the journal's indexes), and its version; opening a record and making or upgrading
// one with init.
#include "record/layout/layout.h"

#include "keys/secret_memory.h"
#include "messages.h"

#include <cstring>
#include <vector>

using namespace store_db;

namespace {

// --- the tables ---

constexpr Sql CREATE_TABLES = {"making the tables", TABLES_POSTGRES.data(), TABLES_SQLITE.data()};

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

// What the dashboard reads: the pool's counts, recounted once here with the writers held off,
// then kept by the triggers; and the journal's indexes: by event and time (the pace), by event,
// station and time (each station's last start and stop), by station and slot (each slot's last
// event), the failures alone (newest first), and by key and event (whether a key was ever bound:
// a take passes over a key the journal gives to another chip); and the stored keys by station and
// the time they were first stored (the chart: devices, each chip once however often it was stored),
// and the leased keys by station.
constexpr char COUNT_AFRESH[] =
    "DELETE FROM key_counts;"
    "INSERT INTO key_counts (state, total)"
    " SELECT s.state, (SELECT count(*) FROM keys WHERE keys.state = s.state)"
    " FROM (SELECT 'free' AS state UNION ALL SELECT 'assigned' UNION ALL SELECT 'stored'"
    " UNION ALL SELECT 'retired' UNION ALL SELECT 'set_aside' UNION ALL SELECT 'leased'"
    " UNION ALL SELECT 'wasted') AS s;";
constexpr char JOURNAL_INDEXES[] =
    "CREATE INDEX IF NOT EXISTS journal_event_time ON journal (event, at);"
    "CREATE INDEX IF NOT EXISTS journal_station_time ON journal (event, station, at);"
    "CREATE INDEX IF NOT EXISTS journal_slot_last ON journal (station, slot, id);"
    "CREATE INDEX IF NOT EXISTS journal_failures ON journal (id)"
    " WHERE event IN ('refused', 'failed');"
    "CREATE INDEX IF NOT EXISTS journal_key_event ON journal (key_number, event);";
constexpr char KEYS_INDEXES[] = "CREATE INDEX IF NOT EXISTS keys_stored_time"
                                " ON keys (station, stored_at) WHERE state = 'stored';"
                                "CREATE INDEX IF NOT EXISTS keys_leased"
                                " ON keys (station) WHERE state = 'leased';";
// PostgreSQL: the counts are kept in the rights of whoever made the pool (the holder), so that a
// station's role needs no right to write them. A statement's new keys are counted at once (an
// import's COPY: one update), and so are the keys a statement moves from one state to another (a
// binding: two counts; a batch retired: two, however many keys), the counts taken in the order of
// their states, so that two stations binding at the same moment wait for each other instead of
// deadlocking. (A count updated once a key would leave a row version a key, each update looking
// through the ones before: a large batch retired would take minutes.) A transaction holds its
// counts until it ends: each station's is short, and an import is one statement. (Many statements
// changing keys in one transaction would each pay for the row versions the ones before left.)
constexpr auto DASHBOARD_POSTGRES = sql_join(
    "CREATE TABLE IF NOT EXISTS key_counts (state TEXT PRIMARY KEY, total BIGINT NOT NULL);"
    "LOCK TABLE keys IN SHARE ROW EXCLUSIVE MODE;",
    COUNT_AFRESH,
    "CREATE OR REPLACE FUNCTION key_counts_add() RETURNS trigger LANGUAGE plpgsql"
    " SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " DECLARE change RECORD;"
    " BEGIN"
    "  FOR change IN SELECT state, count(*) AS n FROM added_keys GROUP BY state ORDER BY state"
    "  LOOP"
    "   UPDATE key_counts SET total = total + change.n WHERE state = change.state;"
    "  END LOOP;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE FUNCTION key_counts_move() RETURNS trigger LANGUAGE plpgsql"
    " SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " DECLARE change RECORD;"
    " BEGIN"
    "  FOR change IN SELECT state, sum(n) AS n FROM ("
    "   SELECT state, count(*) AS n FROM moved_to GROUP BY state"
    "   UNION ALL SELECT state, -count(*) FROM moved_from GROUP BY state) AS moves"
    "   GROUP BY state HAVING sum(n) <> 0 ORDER BY state"
    "  LOOP"
    "   UPDATE key_counts SET total = total + change.n WHERE state = change.state;"
    "  END LOOP;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE FUNCTION key_counts_remove() RETURNS trigger LANGUAGE plpgsql"
    " SECURITY DEFINER SET search_path FROM CURRENT AS $$"
    " BEGIN"
    "  UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    "  RETURN NULL;"
    " END $$;"
    "DROP TRIGGER IF EXISTS key_counts_added ON keys;"
    "CREATE TRIGGER key_counts_added AFTER INSERT ON keys REFERENCING NEW TABLE AS added_keys"
    " FOR EACH STATEMENT EXECUTE FUNCTION key_counts_add();"
    "DROP TRIGGER IF EXISTS key_counts_moved ON keys;"
    "CREATE TRIGGER key_counts_moved AFTER UPDATE ON keys"
    " REFERENCING OLD TABLE AS moved_from NEW TABLE AS moved_to"
    " FOR EACH STATEMENT EXECUTE FUNCTION key_counts_move();"
    "DROP TRIGGER IF EXISTS key_counts_removed ON keys;"
    "CREATE TRIGGER key_counts_removed AFTER DELETE ON keys FOR EACH ROW"
    " EXECUTE FUNCTION key_counts_remove();",
    JOURNAL_INDEXES, KEYS_INDEXES);
// SQLite: one writer at a time, a trigger a row.
constexpr auto DASHBOARD_SQLITE = sql_join(
    "CREATE TABLE IF NOT EXISTS key_counts (state TEXT PRIMARY KEY, total INTEGER NOT NULL);",
    COUNT_AFRESH,
    "CREATE TRIGGER IF NOT EXISTS key_counts_added AFTER INSERT ON keys BEGIN"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "CREATE TRIGGER IF NOT EXISTS key_counts_moved AFTER UPDATE OF state ON keys"
    " WHEN OLD.state IS NOT NEW.state BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "CREATE TRIGGER IF NOT EXISTS key_counts_removed AFTER DELETE ON keys BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state; END;",
    JOURNAL_INDEXES, KEYS_INDEXES);
constexpr Sql DASHBOARD_TABLES = {"making the status counts", DASHBOARD_POSTGRES.data(),
                                  DASHBOARD_SQLITE.data()};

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

// Reads the pool's version and public key. Returns the version, or -1 (printed: a database
// without a pool, one kept in the clear by an older station, one newer than this program, or,
// unless older is allowed (init upgrades it), one older).
int read_pool(KeyStore *store, bool older) {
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
            print_failure(&rows);
        else if (layout.keys)
            print_error("%s keeps its keys in the clear (made by an older "
                        "hid_station): seal them with hid_station init",
                        name);
        else
            print_error("%s holds no pool (make one with init)", name);
        return -1;
    }
    if (version > SCHEMA_VERSION) {
        print_error("%s has the layout of version %lld, newer than this "
                    "hid_station knows (%d): use a newer hid_station",
                    name, version, SCHEMA_VERSION);
        return -1;
    }
    if (found && version >= 2 && version < SCHEMA_VERSION && !older) {
        print_error("%s has the layout of version %lld (made by an older "
                    "hid_station): upgrade it to version %d with hid_station init",
                    name, version, SCHEMA_VERSION);
        return -1;
    }
    if (!found || version < 2 || public_key.size() != POOL_PUBLIC_HEX_SIZE - 1) {
        print_error("%s: the pool's record is damaged", name);
        return -1;
    }
    std::memcpy(store->public_key, public_key.c_str(), POOL_PUBLIC_HEX_SIZE);
    return static_cast<int>(version);
}

int make_pool(KeyStore *store, const PoolSecret *secret) {
    if (begin(store) != 0)
        return -1;
    if (make_tables(store, secret) == 0)
        return commit(store);
    roll_back(store);
    return -1;
}

} // namespace

int store_db::make_tables(KeyStore *store, const PoolSecret *secret) {
    char public_key[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, public_key);
    if (exec_script(store, CREATE_TABLES) != 0)
        return -1;
    return exec(store, ADD_POOL, {integer_of(SCHEMA_VERSION), text_of(public_key)}) == 1 ? 0 : -1;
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
    if (read_pool(store, false) < 0) {
        store_close(store);
        return -1;
    }
    return 0;
}

// Enrolls the station named station with the station key of the pool's secret, unless a
// station of that name is on record already. Returns 0, or -1 (printed).
static int enroll_first(KeyStore *store, const PoolSecret *secret, const char *station,
                        const char *now) {
    char public_hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, public_hex);
    std::vector<StationRecord> stations;
    if (store_stations(store, &stations) != 0)
        return -1;
    for (const StationRecord &each : stations)
        if (each.name == station)
            return 0;
    const Actor actor = {station, nullptr, secret};
    // The pool's seed is the first station's identity: its key is the pool's signing key.
    store_name_pool(public_hex);
    bool again = false;
    long long granted = store_enroll(store, secret, station, public_hex, &actor, now, &again);
    if (granted < 0)
        return -1;
    std::printf("enrolled station %s with the pool's secret key (public key %s)\n", station,
                public_hex);
    return 0;
}

// The holder pins the pool's key (its own station key) beside the pool's secret, as every other
// station pins it: its own provisions trust the record by it too. Returns 0, or -1 (printed).
static int pin_own_key(const char *secret_path, PoolSecret *secret) {
    char public_hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, public_hex);
    bool made = false;
    if (seal_pin_pool_key(secret_path, secret, public_hex, &made) != 0)
        return -1;
    if (made)
        std::fprintf(stderr, "pinned the pool's key %s for this station in %s.pin\n", public_hex,
                     secret_path);
    return 0;
}

static int init_tables(KeyStore *store, const char *secret_path, const char *station,
                       const char *now) {
    Layout layout;
    if (read_layout(store, &layout) != 0)
        return -1;
    if (layout.pool) {
        // A pool is there: this station must hold its secret key; init makes no other.
        // One of an older layout is moved into this one.
        PoolSecret *secret = pool_secret_new();
        int version = secret != nullptr ? read_pool(store, true) : -1;
        int status = version < 0 ? -1 : 0;
        if (status == 0)
            status = seal_read_pool_secret(secret_path, store->public_key, secret);
        if (status == 0 && version < SCHEMA_VERSION) {
            status = upgrade_layout(store, version, secret);
            if (status == 0)
                std::printf("upgraded the pool's layout from version %d to %d\n", version,
                            SCHEMA_VERSION);
        }
        if (status == 0)
            status = enroll_first(store, secret, station, now);
        if (status == 0)
            status = pin_own_key(secret_path, secret);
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
        std::printf("made the pool's secret key %s: keep it readable by its owner only; each "
                    "other station makes its own (station-key) and is enrolled\n",
                    secret_path);
    int status = 0;
    if (!layout.keys) {
        status = make_pool(store, secret);
    } else {
        long long sealed = upgrade_pool(store, secret, now);
        if (sealed >= 0)
            std::printf("upgraded the pool: %lld %s sealed\n", sealed,
                        sealed == 1 ? "key" : "keys");
        status = sealed >= 0 ? 0 : -1;
    }
    if (status == 0)
        seal_public_hex(secret, store->public_key);
    if (status == 0)
        status = enroll_first(store, secret, station, now);
    if (status == 0)
        status = pin_own_key(secret_path, secret);
    pool_secret_free(secret);
    return status;
}

int store_init(KeyStore *store, const char *secret_path, const char *station, const char *now) {
    // What the dashboard reads is made, or made anew (the counts counted afresh), after.
    return init_tables(store, secret_path, station, now) == 0 &&
                   exec_script_at_once(store, DASHBOARD_TABLES) == 0
               ? 0
               : -1;
}
