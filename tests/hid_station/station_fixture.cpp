/*
 * Gives a test its own pool on SQLite or PostgreSQL, runs hid_station against it as a child
 * process and reads the record back with SQL. SetUp fixes paths, engine and starting state; later
 * runs get their arguments from station_args(), which picks key file and options by station name.
 * What those runs print gathers in printed, and TearDown searches it, the database's bytes and the
 * enrolled stations' key files for the keys in secrets. The to_layout functions take a record back
 * in steps, 3 by way of 4 and 4 by way of 5. On PostgreSQL the SQL goes through one kept
 * connection that follows pg_url.
 */
#include "station_fixture.h"

#include "pool_template.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <glob.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// A name of the test's own for its PostgreSQL database.
std::string database_name(const SimDevice &device) {
    // The process id keeps test programs running side by side apart, and what follows the last dot
    // of the folder's path keeps apart the tests of one program: process 4242 with a folder ending
    // in ".aB3x" gives station_4242_ab3x.
    std::string name =
        "station_" + std::to_string(getpid()) + "_" + device.dir.substr(device.dir.rfind('.') + 1);
    // PostgreSQL folds an unquoted name in SQL to lower case but takes the one in a connection
    // string as it is, so a name with capitals would mean two different databases. The inner cast
    // is there because tolower is undefined for a negative char.
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The tables of a pool as an older hid_station made them: the keys in the clear.
constexpr const char *OLD_TABLES[2] = {
    "CREATE TABLE keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key_hex TEXT NOT NULL UNIQUE,"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE,"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT);"
    "CREATE TABLE journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT, key_number INTEGER,"
    " event TEXT NOT NULL);",

    "CREATE TABLE keys ("
    " number BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " key_hex TEXT NOT NULL UNIQUE,"
    " state TEXT NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'assigned', 'stored')),"
    " chip_id TEXT UNIQUE,"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT);"
    "CREATE TABLE journal ("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT, key_number BIGINT,"
    " event TEXT NOT NULL);"};

// The names of the regular files in dir, in order.
std::vector<std::string> file_names(const std::string &dir) {
    // A folder that cannot be opened gives an empty list, not an exception; database_bytes()
    // notices this by having read nothing.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order. Sorted by name, the segments of the write-ahead log
    // come in the order of the log.
    std::sort(names.begin(), names.end());
    return names;
}

// Layout 4's journal, unsigned, and its stations, never seen running. SQLite: the journal made
// anew with layout 4's text and the rows copied in.
constexpr const char *LAYOUT_4_EVENTS =
    " CHECK (event IN ('bound', 'stored', 'refused', 'failed', 'plugged',"
    " 'removed', 'retired', 'set_aside', 'enrolled', 'revoked'))";
// The rows whose events layout 4's check does not list must go first, or copying back would fail
// on them. The last SELECT names its columns, which keeps the ids and leaves out the columns the
// new table does not have.
const std::string TO_LAYOUT_4_SQLITE =
    std::string("DELETE FROM journal WHERE event IN ('started', 'stopped');"
                "CREATE TEMP TABLE j5 AS SELECT * FROM journal;"
                "DROP TABLE journal;"
                "CREATE TABLE journal ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
                " key_number INTEGER REFERENCES keys (number),"
                " event TEXT NOT NULL") +
    LAYOUT_4_EVENTS +
    ", slot TEXT, message TEXT, batch INTEGER REFERENCES envelopes (id)) STRICT;"
    "INSERT INTO journal SELECT id, at, station, chip_id, key_number, event, slot, message, batch"
    " FROM j5;"
    "DROP TABLE j5;"
    "ALTER TABLE stations DROP COLUMN last_seen;"
    "UPDATE pool SET version = 4;";
// ADD CONSTRAINT checks the rows already there, so the started and stopped rows are deleted before
// it. The check is put back under the same name, which the step to layout 3 drops it by.
const std::string TO_LAYOUT_4_POSTGRES =
    std::string("DELETE FROM journal WHERE event IN ('started', 'stopped');"
                "ALTER TABLE journal DROP COLUMN seq, DROP COLUMN prev_hash,"
                " DROP COLUMN signature;"
                "ALTER TABLE journal DROP CONSTRAINT journal_event_check;"
                "ALTER TABLE journal ADD CONSTRAINT journal_event_check") +
    LAYOUT_4_EVENTS +
    ";"
    "ALTER TABLE stations DROP COLUMN last_seen;"
    "UPDATE pool SET version = 4;";

// Layout 3's keys and journal, from layout 4's. SQLite: made anew with layout 3's text and the rows
// copied in; PostgreSQL: its checks put back in place under the names they had.
constexpr const char *TO_LAYOUT_3_SQLITE =
    "DELETE FROM journal WHERE event IN ('enrolled', 'revoked', 'set_aside');"
    "CREATE TEMP TABLE k4 AS SELECT * FROM keys;"
    "CREATE TEMP TABLE j4 AS SELECT * FROM journal;"
    "DROP TABLE grants; DROP TABLE stations; DROP TABLE journal; DROP TABLE keys;"
    "CREATE TABLE keys ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tag BLOB NOT NULL UNIQUE CHECK (length(tag) = 16),"
    " envelope INTEGER NOT NULL REFERENCES envelopes (id),"
    " sealed BLOB NOT NULL CHECK (length(sealed) BETWEEN 41 AND 550),"
    " state TEXT NOT NULL DEFAULT 'free'"
    " CHECK (state IN ('free', 'assigned', 'stored', 'retired')),"
    " chip_id TEXT UNIQUE CHECK (length(chip_id) > 0),"
    " imported_at TEXT NOT NULL, assigned_at TEXT, stored_at TEXT, station TEXT,"
    " CHECK ((state IN ('free', 'retired')) = (chip_id IS NULL)),"
    " CHECK ((state IN ('free', 'retired')) = (assigned_at IS NULL)),"
    " CHECK ((state = 'stored') = (stored_at IS NOT NULL))) STRICT;"
    "CREATE INDEX keys_free ON keys (number) WHERE state = 'free';"
    "CREATE TABLE journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL, station TEXT NOT NULL, chip_id TEXT,"
    " key_number INTEGER REFERENCES keys (number),"
    " event TEXT NOT NULL CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed', 'retired')),"
    " slot TEXT, message TEXT, batch INTEGER REFERENCES envelopes (id)) STRICT;"
    "INSERT INTO keys SELECT number, tag, envelope, sealed, state, chip_id, imported_at,"
    " assigned_at, stored_at, station FROM k4;"
    "INSERT INTO journal SELECT * FROM j4;"
    "DROP TABLE k4; DROP TABLE j4;"
    "CREATE TRIGGER key_counts_added AFTER INSERT ON keys BEGIN"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "CREATE TRIGGER key_counts_moved AFTER UPDATE OF state ON keys"
    " WHEN OLD.state IS NOT NEW.state BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "DELETE FROM key_counts WHERE state = 'set_aside';"
    "UPDATE pool SET version = 3;";
// The checks dropped here are found by name, so they must still be called what layout 4 called
// them. A key still set aside would fail the new keys_state_check; sent as one string, the
// statements are one transaction, and the record would then stay at layout 4.
constexpr const char *TO_LAYOUT_3_POSTGRES =
    "DELETE FROM journal WHERE event IN ('enrolled', 'revoked', 'set_aside');"
    "DROP TABLE grants; DROP TABLE stations;"
    "ALTER TABLE keys DROP COLUMN line;"
    "ALTER TABLE keys DROP CONSTRAINT keys_state_check, DROP CONSTRAINT keys_check,"
    " DROP CONSTRAINT keys_check1;"
    "ALTER TABLE keys ADD CONSTRAINT keys_state_check"
    " CHECK (state IN ('free', 'assigned', 'stored', 'retired')),"
    " ADD CONSTRAINT keys_check CHECK ((state IN ('free', 'retired')) = (chip_id IS NULL)),"
    " ADD CONSTRAINT keys_check1 CHECK ((state IN ('free', 'retired')) = (assigned_at IS NULL));"
    "ALTER TABLE journal DROP CONSTRAINT journal_event_check;"
    "ALTER TABLE journal ADD CONSTRAINT journal_event_check CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed', 'retired'));"
    "DELETE FROM key_counts WHERE state = 'set_aside';"
    "UPDATE pool SET version = 3;";

// Bytes as an SQL literal of the engine.
std::string sql_bytes(const unsigned char *bytes, std::size_t size) {
    // The two bytes 01 ff become X'01ff' on SQLite and decode('01ff', 'hex') on PostgreSQL. Hex
    // digits hold no quote, so nothing needs escaping.
    std::string hex = hex_of(std::string(reinterpret_cast<const char *>(bytes), size));
    return on_postgres() ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
}

} // namespace

// Returns an empty string when it worked and otherwise what went wrong, as sql() does, so that the
// steps to older layouts can pass it on. Only line-1 gets a sealed tag key; the rows of other
// stations stay as they are.
std::string Station::to_layout_5() {
    if (sodium_init() < 0)
        return "libsodium did not start";
    // The pool's tag key, from the pool's seed, sealed to line-1 as anyone could seal it.
    std::string seed = read_file(secret_key);
    // The derivation reads exactly this many bytes through a bare pointer, so a shorter file would
    // have it read past the end of the string.
    if (seed.size() != crypto_kdf_KEYBYTES)
        return "the pool's seed is not a plain file";
    // A sealed box adds 48 bytes, a one-time public key and a tag, to what it holds: the 32 bytes
    // of the tag key become 80.
    unsigned char tag_key[32], station_public[crypto_sign_PUBLICKEYBYTES],
        box_public[crypto_box_PUBLICKEYBYTES], sealed[32 + crypto_box_SEALBYTES];
    // The same seed, subkey number and eight-character context give the same key at each run; with
    // another number or context the result would be an unrelated key, and the tags on record would
    // not match it.
    crypto_kdf_derive_from_key(tag_key, sizeof tag_key, 2, "hidstatn",
                               reinterpret_cast<const unsigned char *>(seed.data()));
    // The record has the station's Ed25519 signing key, but a sealed box wants a Curve25519 key,
    // hence the conversion below.
    std::string station_hex = sql_value("SELECT public_key FROM stations WHERE name = 'line-1'");
    if (sodium_hex2bin(station_public, sizeof station_public, station_hex.c_str(),
                       station_hex.size(), nullptr, nullptr, nullptr) != 0 ||
        crypto_sign_ed25519_pk_to_curve25519(box_public, station_public) != 0)
        return "no station line-1";
    crypto_box_seal(sealed, tag_key, sizeof tag_key, box_public);
    // Unlike a plain memset of a buffer about to go out of use, this is not optimised away.
    sodium_memzero(tag_key, sizeof tag_key);
    return sql("UPDATE stations SET tag_key = " + sql_bytes(sealed, sizeof sealed) +
               " WHERE name = 'line-1'; UPDATE pool SET version = 5;");
}

// The engine's statements run only when the step to layout 5 gave no error. The head files are
// removed either way, and removing one that is not there is no error, so stations that kept none
// need no check.
std::string Station::to_layout_4() {
    std::string failed = to_layout_5();
    if (failed.empty())
        failed = sql(on_postgres() ? TO_LAYOUT_4_POSTGRES : TO_LAYOUT_4_SQLITE);
    // A station of layout 4 signed no rows, and so kept no head of its chain.
    std::filesystem::remove(secret_key + ".head");
    for (const auto &[name, key_file] : station_keys)
        std::filesystem::remove(key_file + ".head");
    return failed;
}

// Seals the keys anew before it changes the tables: one random data key, itself sealed to the
// pool's public key, seals the keys without additional data. It counts on KEYS[i] being key number
// i + 1 and on envelope 1 being theirs; a key imported besides these would keep a seal that the
// new data key does not open.
std::string Station::to_layout_3() {
    std::string failed = to_layout_4();
    if (!failed.empty())
        return failed;
    if (sodium_init() < 0)
        return "libsodium did not start";
    unsigned char pool_public[crypto_box_PUBLICKEYBYTES];
    std::string pool_hex = sql_value("SELECT public_key FROM pool");
    if (sodium_hex2bin(pool_public, sizeof pool_public, pool_hex.c_str(), pool_hex.size(), nullptr,
                       nullptr, nullptr) != 0)
        return "no pool's public key";
    // Made anew at each call and kept only sealed in envelope 1, so after this function the pool's
    // secret key is needed to open the keys.
    unsigned char data_key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    crypto_aead_xchacha20poly1305_ietf_keygen(data_key);
    unsigned char sealed_data_key[sizeof data_key + crypto_box_SEALBYTES];
    crypto_box_seal(sealed_data_key, data_key, sizeof data_key, pool_public);
    std::string statements =
        "UPDATE envelopes SET sealed = " + sql_bytes(sealed_data_key, sizeof sealed_data_key) +
        " WHERE id = 1;";
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        std::string key = bytes_of(KEYS[i]);
        // A nonce of 24 bytes, the key and a tag of 16: a key of 6 bytes takes 46. Layout 3's
        // check on the column, 41 to 550, thus lets in keys of 1 to 510 bytes.
        std::vector<unsigned char> sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                          key.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        // The nonce is drawn into the front of the buffer and read from there by the call below,
        // so it is stored with what it sealed. At 24 bytes it can be random for each key under one
        // data key without a count being kept.
        randombytes_buf(sealed.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr,
            reinterpret_cast<const unsigned char *>(key.data()), key.size(), nullptr, 0, nullptr,
            sealed.data(), data_key);
        statements += "UPDATE keys SET sealed = " + sql_bytes(sealed.data(), sealed.size()) +
                      " WHERE number = " + std::to_string(i + 1) + ";";
    }
    sodium_memzero(data_key, sizeof data_key);
    // The new seals come first in the string, so on SQLite the rows copied into the new keys table
    // already have them.
    return sql(statements + (on_postgres() ? TO_LAYOUT_3_POSTGRES : TO_LAYOUT_3_SQLITE));
}

// The key as it lies on flash: its length in two bytes, the low one first, then its bytes. A key
// of 6 bytes starts 06 00, one of 300 bytes 2c 01.
std::string record_of(const std::string &hex) {
    std::string key = bytes_of(hex);
    return std::string{static_cast<char>(key.size() & 0xff), static_cast<char>(key.size() >> 8)} +
           key;
}

// That the variable is set is what counts, not its value: set to nothing, it still chooses
// PostgreSQL.
bool on_postgres() {
    return std::getenv("STATION_TEST_PG") != nullptr;
}

// Paths, names and secrets are set before the steps that can fail, since TearDown runs after a
// failed SetUp too and uses them.
void Station::SetUp() {
    device = make_device();
    secret_key = device.dir + "/station.key";
    secrets = pool() == Pool::OLD ? OLD_KEYS : pool_keys();
    db = device.dir + "/station.db";
    if (on_postgres()) {
        pg_name = database_name(device);
        db = pg_url = server_url(pg_name);
        // Asked through the server's postgres database, as the test's own is not there yet. Taken
        // this early, the stretch of log searched at the end takes in the making of the test's
        // database as well.
        wal_start = wal_position_of("postgres");
    }
    std::string keys;
    for (const std::string &key : pool_keys())
        keys += key + "\n";
    write_file(device.dir + "/keys.txt", keys);
    if (pool() == Pool::IMPORTED) {
        // As init and import make it: a copy of the pool made once.
        ASSERT_EQ(copied_pool(pool_keys(), db, pg_name, secret_key), db);
        return;
    }
    // The names and paths are set by now, but no database is made here.
    if (pool() == Pool::SHARED)
        return;
    if (on_postgres()) {
        ASSERT_TRUE(new_pg_database(pg_name));
    }
    if (pool() == Pool::OLD) {
        ASSERT_EQ(sql(OLD_TABLES[on_postgres() ? 1 : 0]), "");
        return;
    }
    // NONE ends with an empty database on PostgreSQL and with no file at all on SQLite. What is
    // left after it gets an init but no import: a pool without keys.
    if (pool() == Pool::NONE)
        return;
    ASSERT_EQ(station({"init"}).status, 0);
}

// The searches come before the folder and the database are removed, because they read both. They
// use EXPECT, so a key found in one place does not keep the rest from being searched or cleaned
// up.
void Station::TearDown() {
    for (SimDevice &chip : chips)
        remove_device(chip);
    // Whatever a test did, no key's bytes showed anywhere, nor are they kept in the database.
    for (const std::string &seen : printed)
        EXPECT_EQ(shown(seen, secrets), "") << seen;
    EXPECT_EQ(shown(database_bytes(), secrets), "") << "in the database";
    // Nor in any station's own secret key file (but its own seed, which is what it holds).
    for (const auto &[name, file] : station_keys) {
        std::string held = read_file(file);
        // A station's own seed may be listed in secrets too. It is left out for the file that
        // holds it and for no other, so the seed of one station in another's file is still found.
        std::vector<std::string> others;
        for (const std::string &secret : secrets)
            if (secret != hex_of(held))
                others.push_back(secret);
        EXPECT_EQ(shown(held, others), "") << "in " << name << "'s " << file;
    }
    // PostgreSQL does not drop a database while a session is connected to it, so the kept
    // connection has to end first.
    drop_connection();
    if (on_postgres() && !pg_name.empty())
        drop_pg_database(pg_name);
    remove_device(device);
}

// Both inserts go to the front, so the later one ends up first: for "status" on line-1 the result
// is the options, then --db, --station and --secret-key with their values, then "status". Options
// set for a station replace run_options and are not added to them. A name not in station_keys runs
// with the pool's own secret_key.
std::vector<std::string> Station::station_args(std::vector<std::string> args,
                                               const std::string &name) {
    auto own = station_keys.find(name);
    args.insert(args.begin(), {"--db", db, "--station", name, "--secret-key",
                               own != station_keys.end() ? own->second : secret_key});
    auto options = station_options.find(name);
    const std::vector<std::string> &more =
        options != station_options.end() ? options->second : run_options;
    args.insert(args.begin(), more.begin(), more.end());
    return args;
}

Finished Station::station(std::vector<std::string> args, const std::vector<StationHidraw> &hidraws,
                          const std::string &name) {
    Running run = start_on_station("hid_station", device, hidraws, station_args(args, name));
    Finished result = finish_program(run, 0, 30000);
    printed.push_back(result.out);
    printed.push_back(result.err);
    return result;
}

// Returns while the station is still running. The caller has to finish it, and to add its output
// to printed if TearDown is to search it.
Running Station::start_station(SimDevice &chip, const std::vector<StationHidraw> &hidraws,
                               std::vector<std::string> args, const std::string &name) {
    return start_on_station("hid_station", chip, hidraws, station_args(args, name));
}

// Does not go through station_args(), as this command is run without a database or a station's
// name. It answers with 64 hex digits and a newline, 65 characters; the digits are returned, or an
// empty string once the failure is noted.
std::string Station::station_key(const std::string &key_file, const std::string &name) {
    auto options = station_options.find(name);
    std::vector<std::string> args =
        options != station_options.end() ? options->second : run_options;
    args.insert(args.end(), {"--secret-key", key_file, "station-key"});
    // Pinned as a line engineer pins a new station: the key pool-key prints where the pool is.
    std::string pool = pool_key();
    if (!pool.empty())
        args.insert(args.end(), {"--pool-key", pool});
    Running run = start_on_station("hid_station", device, {}, args);
    Finished made = finish_program(run, 0, 30000);
    printed.push_back(made.out);
    printed.push_back(made.err);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.size(), 65u) << made.out;
    return made.status == 0 && made.out.size() == 65u ? made.out.substr(0, 64) : "";
}

// Notes no failure of its own: where there is no pool key to print the result is empty, and
// station_key() then leaves out --pool-key.
std::string Station::pool_key() {
    Finished shown = station({"pool-key"});
    return shown.status == 0 && shown.out.size() == 65u ? shown.out.substr(0, 64) : "";
}

// The enroll command itself runs under the default name. The new name goes into station_keys only
// once that succeeded; from then on station_args() gives its runs key_file, and TearDown searches
// that file.
std::string Station::enroll(const std::string &name, const std::string &key_file) {
    std::string public_key = station_key(key_file, name);
    if (public_key.empty())
        return "";
    Finished enrolled = station({"enroll", name, public_key});
    EXPECT_EQ(enrolled.status, 0) << enrolled.err;
    if (enrolled.status != 0)
        return "";
    station_keys[name] = key_file;
    return public_key;
}

// chips keeps the device for TearDown to remove; the caller gets a reference into it.
SimDevice &Station::make_chip(const std::string &uuid) {
    chips.push_back(make_chip_device(uuid));
    return chips.back();
}

// The agent has to be up first, since the station is handed its end of the link as a hidraw
// device, and it is stopped only after the station has finished. Its console is searched for keys
// like the station's output.
Finished Station::provision(SimDevice &chip, const std::string &name) {
    Agent agent = start_agent(chip, {"data"});
    Finished result = station({"provision"}, {{agent.host_fd, agent_uevent()}}, name);
    printed.push_back(stop_agent(agent).out);
    return result;
}

// The same under the default name, for a test that looks at the console itself. *console is set
// after the agent has stopped, so it is not the place to watch a run from.
Finished Station::provision(SimDevice &chip, std::string *console) {
    Agent agent = start_agent(chip, {"data"});
    Finished result = station({"provision"}, {{agent.host_fd, agent_uevent()}});
    *console = stop_agent(agent).out;
    printed.push_back(*console);
    return result;
}

// Gives bytes, not a yes or no: as many from the start of the flash as the record of hex would
// take, 8 for a key of 6 bytes. The caller compares them with record_of(hex).
std::string Station::key_on(const SimDevice &chip, const std::string &hex) {
    return flash_image(chip, 0).substr(0, record_of(hex).size());
}

// For a pool of three free keys and nothing else, as the last line expects to find it unchanged.
// The message is compared whole, so why must be the exact text after the path.
void Station::expect_import_refused(const std::vector<std::string> &options,
                                    const std::string &text, const std::string &why) {
    std::string path = device.dir + "/more.txt";
    write_file(path, text);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    Finished result = station(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_station: " + path + ": " + why + "\n");
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
}

// Cuts the output after its fifth line, the part that status_of() writes; whatever status prints
// below that is left out. Output with fewer lines comes back whole.
std::string Station::status_text() {
    std::string out = station({"status"}).out;
    std::size_t end = 0;
    // From the second round on the search starts one past the newline just found, or it would find
    // the same one again.
    for (int line = 0; line < 5 && end != std::string::npos; ++line)
        end = out.find('\n', end + (line > 0));
    return end == std::string::npos ? out : out.substr(0, end + 1);
}

std::vector<std::string> Station::record_lines() {
    Finished result = station({"export"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    // Skips the heading line. Without a newline in the output, npos + 1 wraps to 0 and the loop
    // finds nothing, so the list is empty.
    std::size_t start = result.out.find('\n') + 1;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    return lines;
}

// Returns the engine's message, empty when it worked. Several statements in one string are one
// transaction on PostgreSQL, so a failure undoes those before it; on SQLite each commits by itself
// unless the string has its own BEGIN.
std::string Station::sql(const std::string &statements) {
    std::string error;
    if (on_postgres()) {
        PGresult *result = kept_exec(statements);
        // Read after the call, because kept_exec() may have put a new connection in the place of
        // the old one.
        PGconn *conn = kept_conn;
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            error = PQerrorMessage(conn);
        PQclear(result);
        // A BEGIN left open, or a transaction that failed inside one, would reach into the next
        // call on the kept connection. Ending the connection rolls it back.
        if (PQtransactionStatus(conn) != PQTRANS_IDLE)
            drop_connection();
        return error;
    }
    sqlite3 *lite = nullptr;
    sqlite3_open_v2(db.c_str(), &lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(lite, 30000);
    // The message belongs to the connection, so it is copied before the close.
    if (sqlite3_exec(lite, statements.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(lite);
    sqlite3_close(lite);
    return error;
}

// Makes the database itself refuse a journal row of this event, so a test can see what the station
// does when that write fails. The names are fixed, so a second call on the same database fails,
// and event goes into the SQL as it is, so it must hold no quote.
void Station::refuse_journal(const std::string &event) {
    ASSERT_EQ(sql(on_postgres()
                      ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$ BEGIN RAISE EXCEPTION 'the journal is full'; END $$;"
                        "CREATE TRIGGER refuse BEFORE INSERT ON journal FOR EACH ROW"
                        " WHEN (NEW.event = '" +
                            event + "') EXECUTE FUNCTION refuse();"
                      : "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.event = '" +
                            event + "' BEGIN SELECT RAISE(ABORT, 'the journal is full'); END;"),
              "");
}

// The first column of the first row as text. No row, a NULL and an empty text all give an empty
// string, so a query that has to tell them apart should count instead. A query that fails is noted
// as a test failure.
std::string Station::sql_value(const std::string &query) {
    std::string value;
    if (on_postgres()) {
        PGresult *result = kept_exec(query);
        PGconn *conn = kept_conn;
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(conn);
        // Without a row PQgetvalue gives a null pointer, which a std::string cannot be made from.
        if (PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
        if (PQtransactionStatus(conn) != PQTRANS_IDLE)
            drop_connection();
        return value;
    }
    sqlite3 *lite = nullptr;
    sqlite3_stmt *stmt = nullptr;
    // Opened for reading only, so a query cannot create a database that the station has not made.
    sqlite3_open_v2(db.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(lite, 30000); // a station may be writing
    EXPECT_EQ(sqlite3_prepare_v2(lite, query.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(lite);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
        value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(lite);
    return value;
}

// Moves to another database whenever pg_url has changed since the last call, so tests switch by
// setting pg_url alone. A connect that failed still gives an object, whose bad status kept_exec()
// sees after its statements.
PGconn *Station::connection() {
    // A connection the server ended shows it once what it sent is read.
    if (kept_conn != nullptr && (kept_url != pg_url || PQconsumeInput(kept_conn) == 0 ||
                                 PQstatus(kept_conn) != CONNECTION_OK))
        drop_connection();
    if (kept_conn == nullptr) {
        kept_conn = PQconnectdb(pg_url.c_str());
        kept_url = pg_url;
    }
    return kept_conn;
}

// The caller clears the result. There is one second try and no more: if the new connection is bad
// too, its error is what comes back.
PGresult *Station::kept_exec(const std::string &statements) {
    PGresult *result = PQexec(connection(), statements.c_str());
    // The server ended the kept connection before (restarted, say: what it sent last may not show
    // that until now): the statements once more on a new one, as each had its own before.
    if (PQstatus(kept_conn) == CONNECTION_BAD) {
        PQclear(result);
        drop_connection();
        result = PQexec(connection(), statements.c_str());
    }
    return result;
}

void Station::drop_connection() {
    if (kept_conn != nullptr)
        PQfinish(kept_conn);
    // Cleared so that a second call does nothing and the next connection() makes a new one.
    kept_conn = nullptr;
}

// A position in the log means something on one server only, so the start is taken again. The
// address is set first, as wal_position() asks through it; db stays as it was.
void Station::move_database(const std::string &url) {
    pg_url = url;
    wal_start = wal_position();
}

// A segment's name and the offset in it with a space between, such as "000000010000000000000003
// 4096"; database_bytes() splits it there.
std::string Station::wal_position() {
    return sql_value("SELECT file_name || ' ' || file_offset"
                     " FROM pg_walfile_name_offset(pg_current_wal_lsn())");
}

// The same, before the test's database is there: through another of the server's.
std::string Station::wal_position_of(const std::string &name) {
    // Changing pg_url for the one query is enough, as connection() reconnects when it differs; put
    // back, it makes the next query reconnect again.
    std::string kept = pg_url;
    pg_url = server_url(name);
    std::string position = wal_position();
    pg_url = kept;
    return position;
}

// Every SQLite database under dir (found by its header, whatever its name: the pool, a lease's
// buffer), with its rollback journal and write-ahead log.
std::string sqlite_bytes(const std::string &dir) {
    std::string kept;
    std::error_code error;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, error)) {
        if (!entry.is_regular_file())
            continue;
        std::string path = entry.path().string();
        std::string bytes = read_file(path);
        // The header's sixteenth byte is a zero, so the length is given: made from the literal
        // alone, the string would stop at 15. A shorter file simply does not match.
        if (bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
            continue;
        // The two side files do not start with that header, so they are read by name here.
        kept += bytes + read_file(path + "-wal") + read_file(path + "-journal");
    }
    return kept;
}

// What the test's records keep: every SQLite file of the station's folder; and on PostgreSQL
// the test's database: its files, dead rows included (no dump shows those), once a checkpoint
// has written every change to them, and the write-ahead log the server wrote while the test ran
// (the log is the cluster's: other tests' records are in it too).
std::string Station::database_bytes() {
    std::string kept = sqlite_bytes(device.dir);
    if (!on_postgres())
        return kept;
    EXPECT_EQ(sql("CHECKPOINT"), "");
    // The server's files are read straight from disk, so it has to run on this machine with its
    // data folder readable by the test.
    std::string data = sql_value("SHOW data_directory");
    std::string files = data + "/base/" +
                        sql_value("SELECT oid FROM pg_database WHERE datname = current_database()");
    // The SQLite bytes are already in kept, so its size now is what shows whether the server's
    // files added anything. Otherwise an unreadable folder would pass as one without keys.
    std::size_t sqlite_size = kept.size();
    for (const std::string &name : file_names(files))
        kept += read_file(files + "/" + name);
    EXPECT_NE(kept.size(), sqlite_size) << "nothing read in " << files;
    std::string end = wal_position();
    std::string first = wal_start.substr(0, wal_start.find(' '));
    std::string last = end.substr(0, end.find(' '));
    for (const std::string &name : file_names(data + "/pg_wal")) {
        // A segment's name is 24 hex digits, so comparing names as text follows the log. This
        // passes over the folder's other files and the segments the server keeps ready under later
        // names.
        if (name.size() != 24 || name < first || name > last)
            continue;
        std::string segment = read_file(data + "/pg_wal/" + name);
        std::size_t to = name == last ? std::stoul(end.substr(end.find(' ') + 1)) : segment.size();
        // Only the first and last segments are cut. With a start at 1000 in one segment and an end
        // at 500 in the next, the first gives its bytes from 1000 on and the last its first 500;
        // with both in one segment, 1000 to 5000 gives 4000 bytes.
        std::size_t from =
            name == first ? std::stoul(wal_start.substr(wal_start.find(' ') + 1)) : 0;
        // The min keeps substr from throwing on a segment shorter than the start, and the
        // comparison keeps the unsigned difference from wrapping.
        kept += segment.substr(std::min(from, segment.size()), to > from ? to - from : 0);
    }
    return kept;
}

// The number of stored keys stands for the devices provisioned as well, one key to a device. The
// lines and their order must match what status_text() cuts out.
std::string status_of(int free, int assigned, int stored, int failures) {
    return "keys free: " + std::to_string(free) + "\nkeys assigned: " + std::to_string(assigned) +
           "\nkeys stored: " + std::to_string(stored) +
           "\ndevices provisioned: " + std::to_string(stored) +
           "\nfailures: " + std::to_string(failures) + "\n";
}

// Keeps the first three fields: third and fourth are the commas before the fields of those
// numbers, so "a,b,c,d" gives "a,b,c". The line needs at least two commas; with exactly two it
// comes back whole.
std::string binding(const std::string &line) {
    std::size_t third = line.find(',', line.find(',') + 1);
    std::size_t fourth = line.find(',', third + 1);
    return line.substr(0, fourth);
}

// For a chip whose id is CHIP_A and a pool where key 1 is the next free one. The output is
// compared whole, and the flash is then read so that the station's word alone is not enough.
void Station::provision_first_key(SimDevice &chip) {
    Finished result = provision(chip);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "reading the chip id on /dev/hidraw0\nchip "s + CHIP_A +
                              "\nbound key 1 to chip " + CHIP_A + "\nstoring key 1\n" +
                              "stored key 1 on chip " + CHIP_A + "\n");
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
}
