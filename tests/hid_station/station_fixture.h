// The real hid_station on a station of the test's own: its record in SQLite, or in the throwaway
// PostgreSQL server named by STATION_TEST_PG (its socket folder), with real agents on simulated
// devices. Whatever a test does, no key of the pool may show in any output nor be in the
// database in any form: TearDown looks.
#pragma once

#include "device.h"
#include "key_forms.h"

#include <gtest/gtest.h>
#include <list>
#include <map>
#include <string>
#include <vector>

struct pg_conn; // libpq's PGconn

inline constexpr std::uint32_t BLOCK = CHIP_BLOCK; // the key partition's erase blocks
inline const char *const CHIP_A = "1d2c3b4a59687706";
inline const char *const CHIP_B = "a1b2c3d4e5f60718";
// The pool: keys whose bytes must never show anywhere, in any form.
inline const std::vector<std::string> KEYS = {"c0ffee0001aa", "C0FFEE0002BB", "c0ffee0003cc"};
// The keys an older station kept in the clear, for the upgrade's tests: apart from KEYS, as the
// write-ahead log of the tests' PostgreSQL server is shared by the tests running at once.
inline const std::vector<std::string> OLD_KEYS = {"01d000aa0001", "01D000BB0002", "01d000cc0003"};

std::string record_of(const std::string &hex);

bool on_postgres();

// What the pool starts with.
enum class Pool {
    IMPORTED, // init, then pool_keys() imported (a copy of such a pool)
    EMPTY,    // init only
    OLD,      // nothing: the test makes a pool of an older hid_station
    NONE,     // nothing: the test makes the pool
    SHARED,   // nothing: the test copies a record made once (pool_template.h)
};

class Station : public testing::Test {
  protected:
    virtual Pool pool() const { return Pool::IMPORTED; }
    // The keys of the pool (and of keys.txt in the station's folder).
    virtual std::vector<std::string> pool_keys() const { return KEYS; }
    void SetUp() override;
    void TearDown() override;

    // Runs hid_station with args (and --db, --station, --secret-key) on a station with these
    // devices.
    Finished station(std::vector<std::string> args, const std::vector<StationHidraw> &hidraws = {},
                     const std::string &name = "line-1");
    // The same, started.
    Running start_station(SimDevice &chip, const std::vector<StationHidraw> &hidraws,
                          std::vector<std::string> args, const std::string &name = "line-1");
    std::vector<std::string> station_args(std::vector<std::string> args, const std::string &name);

    // A device with its agent's key partition, whose chip has this id.
    SimDevice &make_chip(const std::string &uuid);
    // Provisions the chip with its agent serving; the agent's console joins what was printed.
    Finished provision(SimDevice &chip, const std::string &name = "line-1");
    // The same, and the agent's console apart.
    Finished provision(SimDevice &chip, std::string *console);
    // Provisions chip (made with CHIP_A) with the pool's first key, as a station does on a new
    // pool: what it prints, and the key's record on the chip's flash.
    void provision_first_key(SimDevice &chip);
    std::string key_on(const SimDevice &chip, const std::string &hex);

    // Makes the station's own secret key file key_file when there is none (station-key, through
    // the token of run_options when there is one), enrolls it as name with the pool's secret
    // key, and has the station run under that name use it from then on. Returns its public key
    // ("" when a step failed: the test has failed then).
    std::string enroll(const std::string &name, const std::string &key_file);
    // The pool's signing key as pool-key prints it ("" when there is no pool yet).
    std::string pool_key();
    // The public key station-key prints for key_file (made when missing, and pinned to the
    // pool's key when there is a pool), run with the options of the station of that name.
    std::string station_key(const std::string &key_file, const std::string &name = "line-1");
    // The line init ends with: the pool's signing key, the station key of the pool's seed
    // secret_key.
    std::string pool_key_line() {
        return "the pool's signing key (pin it in each station; an auditor checks the record "
               "from it): " +
               station_key(secret_key) + "\n";
    }

    // The pool of KEYS (batch 1, not yet set aside nor retired) as a station of layout 3 made
    // it: one secret for all, no stations nor grants, keys sealed under a data key of batch 1
    // without their rows (this test's own data key, sealed to the pool). Journal lines of events
    // layout 3 did not know are dropped. Returns "" or the database's error.
    std::string to_layout_3();
    // The pool as a station of layout 5 made it: line-1's tag key sealed to it, not boxed from
    // the pool's key. Returns "" or the database's error.
    std::string to_layout_5();
    // The pool as a station of layout 4 made it: the journal's rows unsigned, its run's start and
    // stop unknown. Returns "" or the database's error.
    std::string to_layout_4();

    // status's pool lines, before its lines of the batches.
    std::string status_text();
    // Imports a file of this text (import with options): refused with this reason (after
    // "hid_station: FILE: "), nothing added to the pool of KEYS.
    void expect_import_refused(const std::vector<std::string> &options, const std::string &text,
                               const std::string &why);
    std::vector<std::string> record_lines();

    // Statements run on the database directly, as another client would: "" or the error.
    std::string sql(const std::string &statements);
    // The database refuses every journal line of this event from now on ("the journal is full"),
    // as a database that fails in the middle of a device's statements.
    void refuse_journal(const std::string &event);
    // The first column of the first row of a query ("" for none).
    std::string sql_value(const std::string &query);
    // All the bytes the test's records keep: every SQLite file in the station's folder (the
    // pool's, a lease's buffer, any other) with its journals; and on PostgreSQL the files of the
    // test's database and the write-ahead log written since the test began.
    std::string database_bytes();
    // Where PostgreSQL's write-ahead log is now: "FILE OFFSET".
    std::string wal_position();
    std::string wal_position_of(const std::string &name); // through database name
    // The test's connection to pg_url for sql and sql_value, kept from one statement to the next:
    // the server starts a process for each connection, which costs more than most statements.
    // Opened again when pg_url changed, the server ended it, or a statement left a transaction
    // open (closing it ends that, as before).
    pg_conn *connection();
    // Runs statements on it (libpq's PGresult, which the caller clears).
    struct pg_result *kept_exec(const std::string &statements);
    // Closes it: before the test's database is copied as a template, which no session may use.
    void drop_connection();
    // The test's record is on another PostgreSQL server from now on (a server of its own, url
    // naming the database there): sql, sql_value and TearDown's search go there.
    void move_database(const std::string &url);

    SimDevice device; // the station's own folder
    std::string db;
    std::string pg_name;   // the PostgreSQL database's name
    std::string pg_url;    // the database straight on its server (db may be a proxy's)
    std::string wal_start; // where the write-ahead log was when the test began: "FILE OFFSET"
    pg_conn *kept_conn = nullptr; // connection()'s, to kept_url
    std::string kept_url;
    std::string secret_key;                          // the pool's, and line-1's
    std::map<std::string, std::string> station_keys; // another station's own, by its name
    std::vector<std::string> run_options;            // more options for every run (--token URI)
    // A station's own options instead of run_options, by its name.
    std::map<std::string, std::vector<std::string>> station_options;
    std::list<SimDevice> chips;
    std::vector<std::string> printed;
    std::vector<std::string> secrets; // keys (hexadecimal) that must never show
};

// "keys free: ..." as status prints it.
std::string status_of(int free, int assigned, int stored, int failures);
// "chip,number,state" of a record line, without its times and station.
std::string binding(const std::string &line);
