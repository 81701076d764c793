// Batches: every import is one, a batch retired gives no more keys, a file only checked adds
// nothing; and a pool of layout 2 (before batches could be retired) moved into this layout.
#include "pool_template.h"
#include "station_fixture.h"

#include <sstream>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// The lines after status's first five: one a batch.
std::vector<std::string> batch_lines(const std::string &status) {
    std::vector<std::string> lines;
    std::istringstream in(status);
    std::string line;
    for (int at = 0; std::getline(in, line); ++at)
        if (at >= 5)
            lines.push_back(line);
    return lines;
}

bool starts_with(const std::string &text, const std::string &start) {
    return text.rfind(start, 0) == 0;
}

// Writes these keys (secrets from here on) into a file of the station's folder.
std::string key_file(const std::string &dir, const std::string &name,
                     const std::vector<std::string> &keys) {
    std::string text;
    for (const std::string &key : keys)
        text += key + "\n";
    write_file(dir + "/" + name, text);
    return dir + "/" + name;
}

const std::vector<std::string> MORE = {"b2000001aa", "b2000002bb"};

TEST_F(Station, ARetiredBatchGivesNoKeyWhileItsBoundKeysStayWithTheirChips) {
    secrets.insert(secrets.end(), MORE.begin(), MORE.end());
    // Batch 1 (KEYS): key 1 stored on chip A, key 2 bound to chip B (its store refused), key 3
    // free.
    SimDevice &stored = make_chip(CHIP_A);
    ASSERT_EQ(provision(stored).status, 0);
    SimDevice &bound = make_chip(CHIP_B);
    bound.config.push_back("fault write 0");
    ASSERT_EQ(provision(bound).status, 1);
    std::string more = key_file(device.dir, "more.txt", MORE);
    Finished imported = station({"import", more});
    EXPECT_EQ(imported.out, "imported 2 keys as batch 2\n2\n") << imported.err;

    Finished retired = station({"retire", "1"});
    EXPECT_EQ(retired.status, 0) << retired.err;
    EXPECT_EQ(retired.out, "retired batch 1: 1 free key taken out of use\n");
    EXPECT_EQ(sql_value("SELECT station || ' ' || batch || ' ' || message FROM journal"
                        " WHERE event = 'retired'"),
              "line-1 1 retired 1 key");
    // The dashboard's counts: the retired key left the free ones.
    EXPECT_EQ(sql_value("SELECT total FROM key_counts WHERE state = 'free'"), "2");
    EXPECT_EQ(status_text(), status_of(2, 1, 1, 1));
    std::string status = station({"status"}).out;
    std::vector<std::string> batches = batch_lines(status);
    ASSERT_EQ(batches.size(), 2u) << status;
    EXPECT_TRUE(starts_with(batches[0], "batch 1: 0 free, 1 bound, 1 stored, 1 retired at "))
        << batches[0];
    EXPECT_TRUE(starts_with(batches[1], "batch 2: 2 free, 0 bound, 0 stored; imported at "))
        << batches[1];
    EXPECT_EQ(batches[1].substr(batches[1].size() - more.size() - 6), " from " + more);

    // Chip B still gets its key of the retired batch; a new chip the next batch's first.
    bound.config.pop_back();
    Finished again = provision(bound);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(key_on(bound, KEYS[1]), record_of(KEYS[1]));
    SimDevice &fresh = make_chip("5eed");
    Finished next = provision(fresh);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("bound key 4 to chip 5eed"), std::string::npos) << next.out;
    EXPECT_EQ(key_on(fresh, MORE[0]), record_of(MORE[0]));
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(binding(record[0]) + record[0].substr(record[0].rfind(',')), CHIP_A + ",1,stored,1"s);
    EXPECT_EQ(binding(record[1]) + record[1].substr(record[1].rfind(',')), CHIP_B + ",2,stored,1"s);
    EXPECT_EQ(binding(record[2]) + record[2].substr(record[2].rfind(',')), "5eed,4,stored,2"s);
}

TEST(StationHelp, OfOneCommandIsPrintedAlone) {
    Finished result = run_program(Launch{bin_dir() + "/hid_station", {"retire", "--help"}, {}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "usage: hid_station [--config FILE] [--db DB] [--station NAME] [--secret-key FILE] "
              "[--token URI] retire BATCH\n\n"
              "take the batch's free keys out of use for good: none is given to a chip "
              "or\nimported again; its keys bound to chips stay theirs\n\n"
              "(hid_station --help: the options every command takes, the exit "
              "statuses)\n");
}

struct RefusedCase {
    const char *what;
    std::vector<std::string> args; // FILE: the file of the retired batch's third key
    std::string err;               // after "hid_station: "
};

TEST_F(Station, WhatARetiredBatchRefuses) {
    ASSERT_EQ(station({"retire", "1"}).out, "retired batch 1: 3 free keys taken out of use\n");
    std::string again = key_file(device.dir, "again.txt", {"aa01", KEYS[2]});
    const RefusedCase cases[] = {
        {"its key imported again",
         {"import", again},
         again + ": line 2: the key was retired with batch 1\n"},
        {"checked again",
         {"import", "--check", again},
         again + ": line 2: the key was retired with batch 1\n"},
        {"retired twice", {"retire", "1"}, "batch 1 was retired at "},
        {"no such batch", {"retire", "2"}, "no batch 2 in the pool\n"},
    };
    for (const RefusedCase &c : cases) {
        Finished result = station(c.args);
        EXPECT_EQ(result.status, 2) << c.what;
        EXPECT_TRUE(starts_with(result.err, "hid_station: " + c.err))
            << c.what << ": " << result.err;
    }
    Finished none = provision(make_chip(CHIP_A));
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_EQ(sql_value("SELECT count(*) FROM journal WHERE event = 'retired'"), "1");
    EXPECT_EQ(status_text(), status_of(0, 0, 0, 0));
}

struct CheckCase {
    const char *what;
    std::string text;
    int status;
    std::string out; // after "FILE: "
    std::string err; // after "hid_station: FILE: "
};

TEST_F(Station, ImportCheckAddsNothingAndNamesTheFirstBadLine) {
    std::string path = device.dir + "/check.txt";
    const CheckCase cases[] = {
        {"two good keys", "c1000001\n\nc1000002\n", 0, "2 keys, all good\n", ""},
        {"one good key", "c1000003\n", 0, "1 key, all good\n", ""},
        {"a bad line", "c1000004\nc100000g\n", 2, "", "line 2: not hexadecimal\n"},
        {"twice in the file", "c1000005\nc1000005\n", 2, "", "line 2: the same key as line 1\n"},
        {"in the pool", "c1000006\n" + KEYS[0] + "\n", 2, "",
         "line 2: the key is already in the pool\n"},
    };
    for (const CheckCase &c : cases) {
        write_file(path, c.text);
        Finished result = station({"import", "--check", path});
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.out.empty() ? "" : path + ": " + c.out) << c.what;
        EXPECT_EQ(result.err, c.err.empty() ? "" : "hid_station: " + path + ": " + c.err) << c.what;
    }
    // Nothing added, no batch made: the next import is batch 2.
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    std::string status = station({"status"}).out;
    EXPECT_EQ(batch_lines(status).size(), 1u) << status;
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys"), "3");
    write_file(path, "c1000001\n");
    EXPECT_EQ(station({"import", path}).out, "imported 1 key as batch 2\n2\n");
}

// --- a pool of layout 2 (before batches could be retired) or 3 (one secret for all) ---

// Layout 2's keys and journal, as the station made them then. SQLite: the tables made anew with
// layout 2's text and the rows copied in; PostgreSQL: the same changes its upgrade undoes, in
// place (its checks under the names it gave them).
constexpr const char *TO_LAYOUT_2_SQLITE =
    "CREATE TEMP TABLE e3 AS SELECT * FROM envelopes;"
    "CREATE TEMP TABLE k3 AS SELECT * FROM keys;"
    "CREATE TEMP TABLE j3 AS SELECT * FROM journal;"
    "DROP TABLE journal; DROP TABLE keys; DROP TABLE envelopes;"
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
    " slot TEXT, message TEXT) STRICT;"
    "INSERT INTO envelopes SELECT id, sealed, made_at FROM e3;"
    "INSERT INTO keys SELECT * FROM k3;"
    "INSERT INTO journal SELECT id, at, station, chip_id, key_number, event, slot, message FROM j3;"
    "CREATE INDEX journal_event_time ON journal (event, at);"
    "CREATE TRIGGER key_counts_moved AFTER UPDATE OF state ON keys"
    " WHEN OLD.state IS NOT NEW.state BEGIN"
    " UPDATE key_counts SET total = total - 1 WHERE state = OLD.state;"
    " UPDATE key_counts SET total = total + 1 WHERE state = NEW.state; END;"
    "DELETE FROM key_counts WHERE state = 'retired';"
    "UPDATE pool SET version = 2;";
constexpr const char *TO_LAYOUT_2_POSTGRES =
    "ALTER TABLE journal DROP COLUMN batch;"
    "ALTER TABLE envelopes DROP COLUMN source, DROP COLUMN retired_at;"
    "ALTER TABLE keys DROP CONSTRAINT keys_state_check, DROP CONSTRAINT keys_check,"
    " DROP CONSTRAINT keys_check1;"
    "ALTER TABLE keys ADD CONSTRAINT keys_state_check"
    " CHECK (state IN ('free', 'assigned', 'stored')),"
    " ADD CONSTRAINT keys_check CHECK ((state = 'free') = (chip_id IS NULL)),"
    " ADD CONSTRAINT keys_check1 CHECK ((state = 'free') = (assigned_at IS NULL));"
    "ALTER TABLE journal DROP CONSTRAINT journal_event_check;"
    "ALTER TABLE journal ADD CONSTRAINT journal_event_check CHECK (event IN"
    " ('bound', 'stored', 'refused', 'failed', 'plugged', 'removed'));"
    "DELETE FROM key_counts WHERE state = 'retired';"
    "UPDATE pool SET version = 2;";

// The name a station's messages give the database.
std::string database_name(const std::string &db) {
    return on_postgres() ? "the PostgreSQL database" : db;
}

// A pool of an older layout (2 to 5), upgraded by init. Each case starts from the same pool:
// chip A's key stored, chip B's bound but its write failed; made by the first case of this build
// and copied for the others (the station's folder's key files, the database, chip B's flash).
class OlderLayout : public Station, public testing::WithParamInterface<int> {
  protected:
    Pool pool() const override { return record.ready ? Pool::SHARED : Pool::IMPORTED; }
    void SetUp() override {
        record = shared_record("older_layout");
        Station::SetUp();
        if (HasFatalFailure())
            return;
        std::string flash = device.dir + "/chip_b.flash";
        // The station's folder: its secret key file, pin and kept head, and the SQLite file.
        std::vector<std::string> files = {"station.db", "station.key", "station.key.pin",
                                          "station.key.head", "chip_b.flash"};
        bound = &make_chip(CHIP_B);
        if (record.ready) {
            ASSERT_TRUE(copy_record(record, device.dir, pg_name));
            set_flash_image(*bound, 0, read_file(flash));
        } else {
            ASSERT_EQ(provision(make_chip(CHIP_A)).status, 0);
            bound->config.push_back("fault write 0");
            ASSERT_EQ(provision(*bound).status, 1);
            bound->config.pop_back();
            write_file(flash, flash_image(*bound, 0));
            drop_connection();
            ASSERT_TRUE(keep_record(record, device.dir, files, pg_name));
        }
        unlink(flash.c_str());
    }
    void TearDown() override {
        let_go(record);
        Station::TearDown();
    }

    SharedRecord record;
    SimDevice *bound = nullptr; // chip B
};

TEST_P(OlderLayout, IsUpgradedByInitKeepingEveryKeyBindingAndJournalLine) {
    const int from = GetParam();
    // Every row, as text.
    std::string agg = on_postgres() ? "string_agg(row, ';')" : "group_concat(row, ';')";
    auto rows = [&](const std::string &columns, const std::string &table,
                    const std::string &order) {
        return sql_value("SELECT " + agg + " FROM (SELECT " + columns + " AS row FROM " + table +
                         " ORDER BY " + order + ") AS r");
    };
    const std::string key_columns =
        "number || ',' || hex_tag || ',' || envelope || ',' || state || ',' ||"
        " coalesce(chip_id, '-') || ',' || coalesce(assigned_at, '-') || ',' ||"
        " coalesce(stored_at, '-') || ',' || coalesce(station, '-')";
    // Every key is sealed anew, bound to its row: its tag stays.
    const std::string keys_table = on_postgres()
                                       ? "(SELECT *, encode(tag, 'hex') AS hex_tag FROM keys) AS k"
                                       : "(SELECT *, hex(tag) AS hex_tag FROM keys) AS k";
    const std::string journal_columns =
        "id || ',' || at || ',' || station || ',' || coalesce(chip_id, '-') || ',' ||"
        " coalesce(key_number, 0) || ',' || event || ',' || coalesce(message, '-')";
    ASSERT_EQ(from == 5 ? to_layout_5() : from == 4 ? to_layout_4() : to_layout_3(), "");
    if (from == 2) {
        ASSERT_EQ(sql(on_postgres() ? TO_LAYOUT_2_POSTGRES : TO_LAYOUT_2_SQLITE), "");
    }
    std::string keys_before = rows(key_columns, keys_table, "number");
    std::string journal_before = rows(journal_columns, "journal", "id");
    std::string last_before = sql_value("SELECT max(id) FROM journal");
    ASSERT_NE(keys_before, "");

    Finished before = station({"status"});
    EXPECT_EQ(before.status, 2);
    EXPECT_EQ(before.err, "hid_station: " + database_name(db) + " has the layout of version " +
                              std::to_string(from) +
                              " (made by an older hid_station): "
                              "upgrade it to version 6 with hid_station init\n");
    Finished init = station({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    // Layouts 4 and 5 had the stations already.
    std::string enrolled = from >= 4 ? ""
                                     : "enrolled station line-1 with the pool's secret key (public "
                                       "key " +
                                           station_key(secret_key) + ")\n";
    EXPECT_EQ(init.out, "upgraded the pool's layout from version " + std::to_string(from) +
                            " to 6\n" + enrolled + "database ready: " + database_name(db) + "\n" +
                            pool_key_line());
    EXPECT_EQ(rows(key_columns, keys_table, "number"), keys_before);
    EXPECT_EQ(
        rows(journal_columns, "(SELECT * FROM journal WHERE id <= " + last_before + ") AS j", "id"),
        journal_before);
    EXPECT_EQ(sql_value("SELECT event FROM journal WHERE id > " + last_before),
              from >= 4 ? "" : "enrolled");
    // The rows of before are kept as unsigned history; what is signed after them verifies.
    Finished verified = station({"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    std::string history = sql_value("SELECT count(*) FROM journal WHERE seq IS NULL");
    EXPECT_EQ(history == "0", from == 5);
    if (from < 5) {
        EXPECT_NE(verified.out.find("; " + history +
                                    " rows from before signing, kept as unsigned "
                                    "history (not checked)\n"),
                  std::string::npos)
            << verified.out;
    }
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE line = number"), "3");
    EXPECT_EQ(status_text(), status_of(1, 1, 1, 1));

    // Numbers go on after the old ones; the new state and event are allowed; the counts kept.
    std::string last_line = sql_value("SELECT max(id) FROM journal");
    Finished again = provision(*bound);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(key_on(*bound, KEYS[1]), record_of(KEYS[1]));
    EXPECT_EQ(sql_value("SELECT min(id) FROM journal WHERE id > " + last_line),
              std::to_string(std::stoll(last_line) + 1));
    write_file(device.dir + "/more.txt", "b30000017e4f2a9c61d85b0e3ca4f791\n");
    secrets.push_back("b30000017e4f2a9c61d85b0e3ca4f791");
    EXPECT_EQ(station({"import", device.dir + "/more.txt"}).out, "imported 1 key as batch 2\n2\n");
    EXPECT_EQ(sql_value("SELECT max(number) FROM keys"), "4");
    EXPECT_EQ(station({"retire", "1"}).out, "retired batch 1: 1 free key taken out of use\n");
    EXPECT_EQ(sql_value("SELECT total FROM key_counts WHERE state = 'free'"), "1");
    EXPECT_EQ(station({"init"}).out,
              "database ready: " + database_name(db) + "\n" + pool_key_line());
}

INSTANTIATE_TEST_SUITE_P(Table, OlderLayout, testing::Values(2, 3, 4, 5));

} // namespace
