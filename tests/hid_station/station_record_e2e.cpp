// The signed record: every journal row signed by its station and chained in that station's own
// order. A record left alone verifies, in the database and offline from its signed export; each
// way a database writer can change it is caught and named, on SQLite and PostgreSQL alike.
#include "pool_template.h"
#include "station_fixture.h"

#include <cstdio>
#include <filesystem>
#include <sodium.h>
#include <sys/stat.h>
#include <utility>

using namespace std::string_literals;

namespace {

// The public key (hexadecimal) of the station whose secret key file is key_file, and its
// signature (hexadecimal) of form, as an outsider derives the station's identity from the file
// (with PyNaCl: station_identity.py). Empty when the script failed.
std::pair<std::string, std::string> signed_by(const std::string &key_file, const std::string &form,
                                              const std::string &dir) {
    std::string form_file = dir + "/form.txt";
    write_file(form_file, form);
    // A program of the PC, also from the device build's tests (run under the emulator).
    FILE *script = popen(
        (std::string(STATION_IDENTITY) + " '" + key_file + "' '" + form_file + "'").c_str(), "r");
    if (script == nullptr)
        return {};
    std::string out;
    char said[256];
    while (std::fgets(said, sizeof said, script) != nullptr)
        out += said;
    int status = pclose(script);
    std::vector<std::string> lines = lines_of(out);
    EXPECT_EQ(status, 0) << out;
    if (status != 0 || lines.size() != 2)
        return {};
    return {lines[0], lines[1]};
}

// A row's form as the README gives it, written here from that text alone.
std::string form_field(const std::string &name, bool is_null, const std::string &value) {
    return name + (is_null ? " -" : " " + std::to_string(value.size()) + ":" + value) + "\n";
}

class SignedRecord : public Station {
  protected:
    // Every case starts from the same record: made by the first case of this build, copied for
    // the others (the station's folder's key files, and the database).
    Pool pool() const override { return record.ready ? Pool::SHARED : Pool::IMPORTED; }
    void SetUp() override {
        record = shared_record("signed_record");
        Station::SetUp();
        if (HasFatalFailure())
            return;
        // The station's folder: each station's secret key file, its pin and its kept head of its
        // chain, and the SQLite file.
        std::vector<std::string> files = {"station.db",       "station.key", "station.key.pin",
                                          "station.key.head", "line-2.key",  "line-2.key.pin",
                                          "line-2.key.head"};
        if (record.ready) {
            ASSERT_TRUE(copy_record(record, device.dir, pg_name));
            station_keys["line-2"] = device.dir + "/line-2.key";
        } else {
            // line-1 holds the pool (its enrolment, line-2's) and stores chip A; line-2 chip B.
            ASSERT_NE(enroll("line-2", device.dir + "/line-2.key"), "");
            ASSERT_EQ(provision(make_chip(CHIP_A)).status, 0);
            ASSERT_EQ(provision(make_chip(CHIP_B), "line-2").status, 0);
            drop_connection();
            ASSERT_TRUE(keep_record(record, device.dir, files, pg_name));
        }
        ASSERT_EQ(rows_of("line-1"), "1 enrolled,2 enrolled,3 bound,4 stored");
        ASSERT_EQ(rows_of("line-2"), "1 bound,2 stored");
    }
    void TearDown() override {
        let_go(record);
        Station::TearDown();
    }

    std::string rows_of(const std::string &name) {
        return sql_value("SELECT " + std::string(on_postgres() ? "string_agg" : "group_concat") +
                         "(seq || ' ' || event, ',') FROM (SELECT seq, event FROM journal"
                         " WHERE station = '" +
                         name + "' ORDER BY seq) AS j");
    }

    // What verify says first when it is given no pool's key: the record's own, trusted.
    std::string trusting() {
        return "checked from the pool's signing key as the record itself has it, " +
               station_key(secret_key) + " (give --pool-key to check it from the one you hold)\n";
    }

    // The form of the row (station, seq) as it is on record now (form 2: naming the pool by its
    // signing key, the pool's seed's station key).
    std::string form_of(const std::string &name, int seq) {
        const char *fields[] = {"station", "seq",     "prev_hash",  "at",    "event",
                                "slot",    "chip_id", "key_number", "batch", "message"};
        const char *labels[] = {"station", "seq",     "prev",       "at",    "event",
                                "slot",    "chip_id", "key_number", "batch", "message"};
        std::string form =
            "hid_station journal row 2\n" + form_field("pool", false, station_key(secret_key));
        for (int i = 0; i < 10; ++i) {
            std::string where =
                " FROM journal WHERE station = '" + name + "' AND seq = " + std::to_string(seq);
            bool is_null = sql_value(std::string("SELECT ") + fields[i] + " IS NULL" + where) ==
                           (on_postgres() ? "t" : "1");
            form +=
                form_field(labels[i], is_null,
                           is_null ? "" : sql_value(std::string("SELECT ") + fields[i] + where));
        }
        return form;
    }

    SharedRecord record;
};

TEST_F(SignedRecord, LeftAloneVerifiesInTheDatabaseAndOfflineFromItsExport) {
    Finished verified = station({"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, trusting() + "the record holds: 6 signed rows of 2 stations\n");
    // From the pool's key given, the same, and nothing trusted.
    Finished pinned = station({"verify", "--pool-key", station_key(secret_key)});
    EXPECT_EQ(pinned.status, 0) << pinned.out << pinned.err;
    EXPECT_EQ(pinned.out, "the record holds: 6 signed rows of 2 stations\n");
    // Every row's signature checked, not only each chain's newest: the same.
    Finished every_row = station({"verify", "--every-row"});
    EXPECT_EQ(every_row.status, 0) << every_row.out << every_row.err;
    EXPECT_EQ(every_row.out, verified.out);
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string file = device.dir + "/record.jsonl";
    write_file(file, exported.out);
    Finished offline = station({"verify", "--file", file, "--against", file});
    EXPECT_EQ(offline.status, 0) << offline.out << offline.err;
    EXPECT_EQ(offline.out, trusting() +
                               "the record holds: 6 signed rows of 2 stations; every row of " +
                               file + " is there unchanged\n");
    // Edited in the file, it holds no more.
    std::string edited = exported.out;
    std::size_t at = edited.find(CHIP_B);
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 4, "ffff");
    write_file(file, edited);
    Finished changed = station({"verify", "--file", file});
    EXPECT_EQ(changed.status, 4) << changed.out;
    EXPECT_NE(changed.out.find("station line-2, row 1: edited"), std::string::npos) << changed.out;
}

std::string replaced(std::string text, const std::string &word, const std::string &by);

// What verify --file must refuse as no export at all (exit 2, with the reason on standard error):
// each made from a real export.
struct NotAnExport {
    const char *what;
    std::string text;    // the file; "/dev/zero": that device
    std::string against; // --against's file, when not empty
    std::string reason;  // in what standard error says
};

TEST_F(SignedRecord, VerifyFileRefusesWhatIsNotAnExport) {
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string all = exported.out;
    std::vector<std::string> lines = lines_of(all);
    ASSERT_GE(lines.size(), 4u);
    ASSERT_EQ(lines[0].rfind("{\"type\":\"pool\"", 0), 0u) << lines[0];
    std::string stations, first_row;
    for (const std::string &line : lines) {
        if (line.rfind("{\"type\":\"station\"", 0) == 0)
            stations += line + "\n";
        if (first_row.empty() && line.rfind("{\"type\":\"row\"", 0) == 0)
            first_row = line;
    }
    ASSERT_NE(first_row, "");
    std::string last = lines.back();
    auto with_last = [&](const std::string &changed) {
        return all.substr(0, all.size() - last.size() - 1) + changed + "\n";
    };
    auto changed_row = [&](const std::string &from, const std::string &to) {
        std::string row = first_row;
        std::size_t at = row.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << row;
        if (at != std::string::npos)
            row.replace(at, from.size(), to);
        return lines[0] + "\n" + stations + row + "\n";
    };
    std::string station_line = lines[1];
    std::string other_key = station_line;
    std::size_t key_at = other_key.find("\"public_key\":\"") + 14;
    other_key.replace(key_at, 4, other_key.substr(key_at, 4) == "0000" ? "1111" : "0000");
    const std::vector<NotAnExport> cases = {
        {"empty", "", "", "it has no pool line"},
        {"the pool line alone", lines[0] + "\n", "", "it has no row"},
        {"stations without rows", lines[0] + "\n" + stations, "", "it has no row"},
        {"against nothing", all, "/dev/null", "it has no pool line"},
        {"endless zeros", "/dev/zero", "", "longer than any line of an export"},
        {"a line too long",
         changed_row("\"station\":", "\"x\":\"" + std::string(20000, 'x') + "\",\"station\":"), "",
         "longer than any line of an export"},
        {"a NUL and junk after the rows", all + std::string("\0junk", 5), "",
         "bytes after the last line"},
        {"junk after the rows", all + "junk\n", "", "it is not JSON"},
        {"a row of no known type",
         with_last(replaced(last, "\"type\":\"row\"", "\"type\":\"rox\"")), "",
         "its type is none an export has"},
        {"a slot that is a number", changed_row("\"slot\":null", "\"slot\":5"), "",
         "slot, chip_id and message are each a text or null"},
        {"a batch that is a text", changed_row("\"batch\":null", "\"batch\":\"12\""), "",
         "key_number and batch are each a number from 1 up or null"},
        {"a field of no row", changed_row("\"station\":", "\"x\":1,\"station\":"), "",
         "and nothing else"},
        {"no message",
         changed_row(
             first_row.substr(first_row.find(",\"message\":"),
                              first_row.find(",\"signature\":") - first_row.find(",\"message\":")),
             ""),
         "", "and nothing else"},
        {"a sequence number out of range",
         changed_row("\"seq\":1,", "\"seq\":9223372036854775807,"), "", "seq is out of range"},
        {"a station named twice", lines[0] + "\n" + stations + other_key + "\n" + first_row + "\n",
         "", "a station named twice"},
        {"a station after the rows", all + station_line + "\n", "", "it is out of place"},
        {"a second pool line", lines[0] + "\n" + all, "", "a second pool line"},
    };
    std::string file = device.dir + "/record.jsonl", older = device.dir + "/older.jsonl";
    for (const NotAnExport &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"verify", "--file", c.text == "/dev/zero" ? c.text : file};
        if (c.text != "/dev/zero")
            write_file(file, c.text);
        if (!c.against.empty())
            args.insert(args.end(), {"--against", c.against});
        Finished verified = station(args);
        EXPECT_EQ(verified.status, 2) << verified.out << verified.err;
        EXPECT_NE(verified.err.find(c.reason), std::string::npos) << verified.err;
        EXPECT_EQ(verified.out, "");
    }
    // The export itself still holds, against itself too.
    write_file(file, all);
    write_file(older, all);
    Finished holds = station({"verify", "--file", file, "--against", older});
    EXPECT_EQ(holds.status, 0) << holds.out << holds.err;
}

// What a writer of the database did, and what verify must say of it (the start of a line). In both,
// OLDER stands for an export made before, and SIGNED for row 2 of line-2 signed with line-1's key
// (the pool's secret key is line-1's).
struct Tampering {
    const char *what;
    std::string statements;
    std::string told;
};

std::string replaced(std::string text, const std::string &word, const std::string &by) {
    for (std::size_t at; (at = text.find(word)) != std::string::npos;)
        text.replace(at, word.size(), by);
    return text;
}

const std::string LINE_1 = " WHERE station = 'line-1' AND seq = ";
const std::string LINE_2 = " WHERE station = 'line-2' AND seq = ";
const std::vector<Tampering> TAMPERINGS = {
    {"ChipId", "UPDATE journal SET chip_id = 'ffff'" + LINE_2 + "1",
     "station line-2, row 1: edited"},
    {"KeyNumber", "UPDATE journal SET key_number = 3" + LINE_2 + "2",
     "station line-2, row 2: edited"},
    {"Time", "UPDATE journal SET at = '2026-01-01T00:00:00Z'" + LINE_1 + "3",
     "station line-1, row 3: edited"},
    {"Station", "UPDATE journal SET station = 'line-9'" + LINE_1 + "2",
     "station line-9, row 2: from a station not enrolled in this pool"},
    {"RowDeleted", "DELETE FROM journal" + LINE_1 + "2",
     "station line-1, row 3: missing: row 2 before it is not there"},
    {"NewestRowDeleted", "DELETE FROM journal" + LINE_2 + "2",
     "station line-2, row 2: in OLDER, missing here"},
    {"TwoRowsSwapped",
     "UPDATE journal SET seq = 100" + LINE_1 + "3; UPDATE journal SET seq = 3" + LINE_1 +
         "4; UPDATE journal SET seq = 4" + LINE_1 + "100",
     "station line-1, row 3: out of order: it was signed as row 4"},
    {"RowMadeUp",
     "INSERT INTO journal (at, station, event, chip_id, seq, prev_hash, signature) VALUES"
     " ('2026-12-31T00:00:00Z', 'line-2', 'stored', 'feed', 3, '" +
         std::string(64, '0') + "', '" + std::string(128, 'a') + "')",
     "station line-2, row 3: edited"},
    {"SignedByAnotherStation", "UPDATE journal SET signature = 'SIGNED'" + LINE_2 + "2",
     "station line-2, row 2: signed by another key (station line-1's)"},
};

class Tampered : public SignedRecord, public testing::WithParamInterface<Tampering> {};

TEST_P(Tampered, IsCaughtAndNamed) {
    std::string older = device.dir + "/older.jsonl";
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    write_file(older, exported.out);
    // line-1's identity, derived apart from the station: the one the station shows.
    auto [line_1, signed_by_line_1] = signed_by(secret_key, form_of("line-2", 2), device.dir);
    ASSERT_EQ(line_1, station_key(secret_key));

    ASSERT_EQ(sql(replaced(GetParam().statements, "SIGNED", signed_by_line_1)), "");
    Finished verified = station({"verify", "--against", older});
    EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
    std::string told = replaced(GetParam().told, "OLDER", older);
    EXPECT_NE(verified.out.find(told), std::string::npos) << verified.out;
    // Every row's signature checked from the start: the same bad rows, named alike.
    Finished every_row = station({"verify", "--every-row", "--against", older});
    EXPECT_EQ(every_row.status, 4) << every_row.out << every_row.err;
    EXPECT_EQ(every_row.out, verified.out);
}

INSTANTIATE_TEST_SUITE_P(Table, Tampered, testing::ValuesIn(TAMPERINGS),
                         [](const testing::TestParamInfo<Tampering> &param) {
                             return std::string(param.param.what);
                         });

TEST_F(SignedRecord, ARevocationIsTheOneThePoolsKeySignedNotTheStationsTables) {
    ASSERT_EQ(station({"revoke", "line-2"}).status, 0);
    EXPECT_EQ(station({"verify"}).status, 0);
    std::string revoked = sql_value("SELECT revoked_at FROM stations WHERE name = 'line-2'");
    // The table dated back: its rows would fall after it; the signed revocation is what counts.
    ASSERT_EQ(sql("UPDATE stations SET revoked_at = '2000-01-01T00:00:00Z' WHERE name = 'line-2'"),
              "");
    Finished verified = station({"verify", "--pool-key", station_key(secret_key)});
    EXPECT_EQ(verified.status, 4);
    EXPECT_EQ(verified.out, "station line-2: revoked at 2000-01-01T00:00:00Z on record, but at " +
                                revoked +
                                " by the pool's key\nthe record does not hold: 1 bad row of 7\n");
}

// A row's form written from the README's text alone: of form 2 naming pool, or of form 1 ("").
std::string row_form(const std::string &pool, const std::string &name, int seq,
                     const std::string &prev, const std::string &event) {
    std::string form = pool.empty()
                           ? "hid_station journal row 1\n"
                           : "hid_station journal row 2\n" + form_field("pool", false, pool);
    return form + form_field("station", false, name) +
           form_field("seq", false, std::to_string(seq)) + form_field("prev", false, prev) +
           form_field("at", false, "2099-01-01T00:00:00Z") + form_field("event", false, event) +
           form_field("slot", true, "") + form_field("chip_id", false, "feed") +
           form_field("key_number", true, "") + form_field("batch", true, "") +
           form_field("message", true, "");
}

std::string sha256_hex(const std::string &text) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return hex_of(std::string(reinterpret_cast<const char *>(hash), sizeof hash));
}

TEST_F(SignedRecord, ARevokedStationsChainEndsWhereItsRevocationSaysWhateverTheTimes) {
    ASSERT_EQ(station({"revoke", "line-2"}).status, 0);
    std::string pool = station_key(secret_key);
    std::string row_2 = form_of("line-2", 2);
    std::string at_2 = sql_value("SELECT at FROM journal WHERE station = 'line-2' AND seq = 2");
    std::string prev = sha256_hex(
        row_2 + form_field("signature", false,
                           sql_value("SELECT signature FROM journal WHERE station = 'line-2' AND"
                                     " seq = 2")));
    // A row line-2 signed in its place after row 2, dated as row 2 (before the revocation).
    std::string form = row_form(pool, "line-2", 3, prev, "stored");
    form.replace(form.find("at 20:2099-01-01T00:00:00Z"), 26, "at 20:" + at_2);
    auto [public_key, signature] = signed_by(device.dir + "/line-2.key", form, device.dir);
    std::string key_b =
        sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(CHIP_B) + "'");
    struct Undoing {
        std::string statements, told, bad;
    };
    for (const Undoing &undoing : {
             Undoing{"INSERT INTO journal (at, station, event, chip_id, seq, prev_hash, signature)"
                     " VALUES ('" +
                         at_2 + "', 'line-2', 'stored', 'feed', 3, '" + prev + "', '" + signature +
                         "')",
                     "station line-2, row 3: written after its station was revoked (the "
                     "revocation signed by the pool's key ended its chain at row 2)\n",
                     "1 bad row"},
             // (chip B's key stays stored in the table, with its row gone)
             Undoing{"DELETE FROM journal WHERE station = 'line-2' AND seq >= 2",
                     "key " + key_b + ": stored on chip " + CHIP_B +
                         " in the keys table, but no row stored it on that chip\n"
                         "station line-2, row 2: missing: its revocation ended its chain here, "
                         "but its rows end at row 1\n",
                     "2 bad rows"},
         }) {
        ASSERT_EQ(sql(undoing.statements), "");
        Finished verified = station({"verify", "--pool-key", pool});
        EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
        EXPECT_EQ(verified.out, undoing.told + "the record does not hold: " + undoing.bad + " of " +
                                    sql_value("SELECT count(*) FROM journal") + "\n");
    }
}

TEST_F(SignedRecord, AnUndoneRevocationIsNamedAgainstACheckpointAndSoIsAKeyChanged) {
    ASSERT_EQ(station({"revoke", "line-2"}).status, 0);
    Finished heads = station({"heads"});
    ASSERT_EQ(heads.status, 0) << heads.err;
    std::string checkpoint = device.dir + "/heads.json";
    write_file(checkpoint, heads.out);
    std::string pool = station_key(secret_key);
    Finished holds = station({"verify", "--pool-key", pool, "--against", checkpoint});
    EXPECT_EQ(holds.status, 0) << holds.out << holds.err;
    EXPECT_EQ(holds.out, "the record holds: 7 signed rows of 2 stations; every row of " +
                             checkpoint + " is there unchanged\n");
    // The revocation undone: the holder's newest row taken away, the station's record put back.
    std::string tag = on_postgres() ? "decode(repeat('00', 80), 'hex')" : "zeroblob(80)";
    ASSERT_EQ(sql("DELETE FROM journal WHERE station = 'line-1' AND seq = 5; UPDATE stations SET"
                  " revoked_at = NULL, tag_key = " +
                  tag + " WHERE name = 'line-2'"),
              "");
    EXPECT_EQ(station({"verify", "--pool-key", pool}).status, 0); // nothing else shows it
    Finished undone = station({"verify", "--pool-key", pool, "--against", checkpoint});
    EXPECT_EQ(undone.status, 4) << undone.out << undone.err;
    EXPECT_EQ(undone.out, "station line-1, row 5: in " + checkpoint +
                              ", missing here\nthe record does not hold: 1 bad row of 6\n");
    // A checkpoint that knew line-2 by another key.
    std::string line_2 = sql_value("SELECT public_key FROM stations WHERE name = 'line-2'");
    std::string other = station_key(device.dir + "/other.key", "other");
    write_file(checkpoint, replaced(heads.out, line_2, other));
    Finished changed = station({"verify", "--pool-key", pool, "--against", checkpoint});
    EXPECT_EQ(changed.status, 4) << changed.out << changed.err;
    EXPECT_NE(changed.out.find("station line-2: its key in " + checkpoint + ", " + other +
                               ", is not the key it has here (" + line_2 + ")\n"),
              std::string::npos)
        << changed.out;
}

// The revocation undone, as above: the holder kept the head of the chain it wrote beside its
// secret, and refuses to write onto its chain without the revocation, whatever it writes.
TEST_F(SignedRecord, TheHolderRefusesToWriteOntoItsChainWithItsRevocationTakenAway) {
    ASSERT_EQ(station({"revoke", "line-2"}).status, 0);
    struct stat info {};
    ASSERT_EQ(stat((secret_key + ".head").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string tag = on_postgres() ? "decode(repeat('00', 80), 'hex')" : "zeroblob(80)";
    ASSERT_EQ(sql("DELETE FROM journal WHERE station = 'line-1' AND seq = 5; UPDATE stations SET"
                  " revoked_at = NULL, tag_key = " +
                  tag + " WHERE name = 'line-2'"),
              "");
    std::string told = "the record of station line-1 ends at row 4, this station wrote up to row "
                       "5: row 5 is missing";
    Finished revoked = station({"revoke", "line-2"});
    EXPECT_EQ(revoked.status, 2) << revoked.out << revoked.err;
    EXPECT_NE(revoked.err.find(told), std::string::npos) << revoked.err;
    Finished provisioned = provision(make_chip(CHIP_B));
    EXPECT_EQ(provisioned.status, 2) << provisioned.out << provisioned.err;
    EXPECT_NE(provisioned.err.find(told), std::string::npos) << provisioned.err;
    // Nothing written over the gap, nothing bound.
    EXPECT_EQ(rows_of("line-1"), "1 enrolled,2 enrolled,3 bound,4 stored");
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 0));
}

// A station whose kept head lags its record (it stopped between a commit and the head's write,
// or the commit's answer was lost): the record further than the head, over the head's own row,
// is its own. It writes on, and its head moves to its new row.
TEST_F(SignedRecord, AStationWritesOnARecordFurtherThanItsHeadAndMovesTheHead) {
    std::string head = secret_key + ".head";
    std::string lagging = device.dir + "/lagging.head";
    std::filesystem::copy_file(head, lagging);
    ASSERT_NE(enroll("line-3", device.dir + "/line-3.key"), "");
    std::filesystem::copy_file(lagging, head, std::filesystem::copy_options::overwrite_existing);
    Finished revoked = station({"revoke", "line-3"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(rows_of("line-1"), "1 enrolled,2 enrolled,3 bound,4 stored,5 enrolled,6 revoked");
    // The head is the revocation's now: without it, the chain is short of the head.
    ASSERT_EQ(sql("DELETE FROM journal WHERE station = 'line-1' AND seq = 6"), "");
    Finished refused = station({"revoke", "line-2"});
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the record of station line-1 ends at row 5, this station wrote up "
                               "to row 6: row 6 is missing"),
              std::string::npos)
        << refused.err;
}

// A station's own chain on record cut short, or its newest row changed: that station refuses
// to write onto it (the rows it wrote last are the ones a writer of the database would take).
struct Shortened {
    const char *name;
    std::string statements;
    std::string told;
};

class CutShort : public SignedRecord, public testing::WithParamInterface<Shortened> {};

const Shortened SHORTENINGS[] = {
    {"NewestRowDeleted", "DELETE FROM journal WHERE station = 'line-2' AND seq = 2",
     "the record of station line-2 ends at row 1, this station wrote up to row 2: row 2 is "
     "missing"},
    {"WholeChainDeleted", "DELETE FROM journal WHERE station = 'line-2'",
     "the record of station line-2 ends at row 0, this station wrote up to row 2: rows 1 to 2 "
     "are missing"},
    {"NewestRowChanged", "UPDATE journal SET message = 'fine' WHERE station = 'line-2' AND seq = 2",
     "the record of station line-2 has a row 2 other than the one this station wrote"},
    // Further than the head, but not over the head's own row.
    {"NewestRowChangedAndARowAfterIt",
     "UPDATE journal SET message = 'fine' WHERE station = 'line-2' AND seq = 2; INSERT INTO journal"
     " (at, station, slot, chip_id, key_number, event, message, batch, seq, prev_hash, signature)"
     " SELECT at, station, slot, chip_id, key_number, event, message, batch, 3, prev_hash,"
     " signature FROM journal WHERE station = 'line-2' AND seq = 2",
     "the record of station line-2 has a row 2 other than the one this station wrote"},
};

TEST_P(CutShort, TheStationRefusesToWriteOntoIt) {
    ASSERT_EQ(sql(GetParam().statements), "");
    std::string rows = rows_of("line-2");
    Finished refused = provision(make_chip("0102030405060708"), "line-2");
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(GetParam().told), std::string::npos) << refused.err;
    EXPECT_EQ(rows_of("line-2"), rows);
    // Nothing sent. (On PostgreSQL the take that read the chain's end kept the key for that chip,
    // as after any journal row that fails: the chip gets it when provisioned again.)
    EXPECT_EQ(status_text(), on_postgres() ? status_of(0, 1, 2, 0) : status_of(1, 0, 2, 0));
    // Another station's chain, whole, is no concern of line-2's: the holder goes on.
    Finished revoked = station({"revoke", "line-2"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
}

INSTANTIATE_TEST_SUITE_P(Table, CutShort, testing::ValuesIn(SHORTENINGS),
                         [](const testing::TestParamInfo<Shortened> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(SignedRecord, AStationThePoolsKeyNeverEnrolledIsNamedWhateverTheStationsTableSays) {
    // A writer of the database with no secret of the pool's: a station of its own in the table,
    // and a row its own key signed, a whole chain of form 1 (which named no pool).
    std::string forged_key = device.dir + "/forged.key";
    std::string made = station_key(forged_key, "line-9");
    std::string form = row_form("", "line-9", 1, std::string(64, '0'), "stored");
    auto [public_key, signature] = signed_by(forged_key, form, device.dir);
    ASSERT_EQ(public_key, made);
    std::string tag = on_postgres() ? "decode(repeat('00', 80), 'hex')" : "zeroblob(80)";
    ASSERT_EQ(sql("INSERT INTO stations (name, public_key, enrolled_at, tag_key) VALUES"
                  " ('line-9', '" +
                  public_key + "', '2099-01-01T00:00:00Z', " + tag +
                  "); INSERT INTO journal (at, station, event, chip_id, seq, prev_hash,"
                  " signature) VALUES ('2099-01-01T00:00:00Z', 'line-9', 'stored', 'feed', 1, '" +
                  std::string(64, '0') + "', '" + signature + "')"),
              "");
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string file = device.dir + "/record.jsonl";
    write_file(file, exported.out);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"verify"}, {"verify", "--file", file}}) {
        args.insert(args.end(), {"--pool-key", station_key(secret_key)});
        Finished verified = station(args);
        EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
        EXPECT_EQ(verified.out, "station line-9: no row signed by the pool's key enrolled it (its "
                                "key on record " +
                                    public_key +
                                    "): its rows do not count\nstation line-9, row 1: from a "
                                    "station not enrolled in this pool\nthe record does not "
                                    "hold: 2 bad rows of 7\n");
    }
    // Nor is it given a key: a batch imported after, and the batch line-2's revocation seals
    // again, go to the stations the pool's key enrolled alone.
    std::string keys = device.dir + "/more.txt";
    write_file(keys, "00112233445566778899aabbccddeeff\n");
    Finished imported = station({"import", keys});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::string granted = "SELECT string_agg(station, ',' ORDER BY station) FROM grants"
                                " WHERE envelope = (SELECT max(id) FROM envelopes)";
    const std::string granted_lite = "SELECT group_concat(station) FROM (SELECT station FROM"
                                     " grants WHERE envelope = (SELECT max(id) FROM envelopes)"
                                     " ORDER BY station)";
    EXPECT_EQ(sql_value(on_postgres() ? granted : granted_lite), "line-1,line-2");
    Finished revoked = station({"revoke", "line-2"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(sql_value(on_postgres() ? granted : granted_lite), "line-1");
    EXPECT_EQ(sql_value("SELECT count(*) FROM grants WHERE station = 'line-9'"), "0");
}

TEST_F(SignedRecord, ARowSignedForAnotherPoolIsNoRowOfThisOne) {
    // line-2's next row in its place here, linked to its row 2, but signed by line-2 for another
    // pool (one whose signing key is other's): no row of this one. The same row signed for this
    // pool holds, so only the pool it names tells them apart.
    std::string pool = station_key(secret_key);
    std::string other = station_key(device.dir + "/other-pool.key", "other");
    std::string row_2 = form_of("line-2", 2);
    std::string prev = sha256_hex(
        row_2 + form_field("signature", false,
                           sql_value("SELECT signature FROM journal WHERE station = 'line-2' AND"
                                     " seq = 2")));
    for (const std::string &signed_for : {pool, other}) {
        auto [public_key, signature] =
            signed_by(device.dir + "/line-2.key", row_form(signed_for, "line-2", 3, prev, "stored"),
                      device.dir);
        ASSERT_EQ(
            sql("DELETE FROM journal WHERE station = 'line-2' AND seq = 3; INSERT INTO journal"
                " (at, station, event, chip_id, seq, prev_hash, signature) VALUES"
                " ('2099-01-01T00:00:00Z', 'line-2', 'stored', 'feed', 3, '" +
                prev + "', '" + signature + "')"),
            "");
        Finished verified = station({"verify", "--pool-key", pool});
        if (signed_for == pool) {
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        } else {
            EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
            EXPECT_EQ(verified.out, "station line-2, row 3: edited: its signature does not hold (a "
                                    "field changed, or a signature made up)\nthe record does not "
                                    "hold: 1 bad row of 7\n");
        }
    }
}

TEST_F(SignedRecord, AKeyMadeFreeAgainIsPassedOverAtTheTakeAndNamedByVerify) {
    // A writer with only the columns the line's role may change frees chip A's key.
    std::string key_a =
        sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(CHIP_A) + "'");
    ASSERT_NE(key_a, "");
    ASSERT_EQ(sql("UPDATE keys SET state = 'free', chip_id = NULL, assigned_at = NULL,"
                  " stored_at = NULL, station = NULL WHERE number = " +
                  key_a),
              "");
    std::string pool = station_key(secret_key);
    std::string named =
        "key " + key_a + ": free in the keys table, but bound to chip " + CHIP_A + "\n";
    Finished freed = station({"verify", "--pool-key", pool});
    EXPECT_EQ(freed.status, 4) << freed.out << freed.err;
    EXPECT_EQ(freed.out, named + "the record does not hold: 1 bad row of 6\n");
    // The next chip gets another key: the freed one stays free, never given again.
    const char *chip_c = "c3c3c3c3c3c3c3c3";
    ASSERT_EQ(provision(make_chip(chip_c)).status, 0);
    std::string key_c =
        sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(chip_c) + "'");
    EXPECT_NE(key_c, "");
    EXPECT_NE(key_c, key_a);
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = " + key_a), "free");
    EXPECT_EQ(
        sql_value("SELECT count(*) FROM journal WHERE event = 'bound' AND key_number = " + key_a),
        "1");
    Finished after = station({"verify", "--pool-key", pool});
    EXPECT_EQ(after.status, 4) << after.out << after.err;
    EXPECT_EQ(after.out, named + "the record does not hold: 1 bad row of 8\n");
}

TEST_F(SignedRecord, AKeyThatSignedRowsBindToTwoChipsIsNamed) {
    // line-2's next row, signed by line-2 and chained to its row 2: it binds line-2's own key,
    // stored on chip B, to another chip as well.
    std::string pool = station_key(secret_key);
    std::string key_b =
        sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(CHIP_B) + "'");
    ASSERT_NE(key_b, "");
    std::string prev =
        sha256_hex(form_of("line-2", 2) +
                   form_field("signature", false,
                              sql_value("SELECT signature FROM journal WHERE station = 'line-2' AND"
                                        " seq = 2")));
    std::string form = replaced(row_form(pool, "line-2", 3, prev, "bound"), "key_number -\n",
                                form_field("key_number", false, key_b));
    auto [public_key, signature] = signed_by(device.dir + "/line-2.key", form, device.dir);
    ASSERT_EQ(sql("INSERT INTO journal (at, station, event, chip_id, key_number, seq, prev_hash,"
                  " signature) VALUES ('2099-01-01T00:00:00Z', 'line-2', 'bound', 'feed', " +
                  key_b + ", 3, '" + prev + "', '" + signature + "')"),
              "");
    Finished verified = station({"verify", "--pool-key", pool});
    EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "key " + key_b + ": bound to two chips, " + CHIP_B + " and feed\nkey " +
                                key_b + ": on chip " + CHIP_B +
                                " in the keys table, but bound to chip feed\nthe record does not"
                                " hold: 2 bad rows of 7\n");
}

// A key's state in the table that the journal's rows deny: named by verify, from the database.
struct KeyState {
    const char *what;
    std::string statement, told;
};

const KeyState KEY_STATES[] = {
    {"StoredMadeAssigned", "UPDATE keys SET state = 'assigned', stored_at = NULL WHERE number = 1",
     "key 1: assigned on chip "s + CHIP_A + " in the keys table, but a signed row stored it"},
    {"FreeMadeStored",
     "UPDATE keys SET state = 'stored', chip_id = 'feed', assigned_at = '2099-01-01T00:00:00Z',"
     " stored_at = '2099-01-01T00:00:00Z', station = 'line-1' WHERE number = 3",
     "key 3: stored on chip feed in the keys table, but no row stored it on that chip"},
    {"FreeMadeRetired", "UPDATE keys SET state = 'retired' WHERE number = 3",
     "key 3: retired in the keys table, but no row retired its batch"},
    {"FreeMadeWasted",
     "UPDATE keys SET state = 'wasted', assigned_at = '2099-01-01T00:00:00Z', station = 'line-1'"
     " WHERE number = 3",
     "key 3: wasted in the keys table, but no row bound it"},
};

class KeyStateOffRecord : public SignedRecord, public testing::WithParamInterface<KeyState> {};

TEST_P(KeyStateOffRecord, IsNamedByVerify) {
    ASSERT_EQ(sql_value("SELECT chip_id FROM keys WHERE number = 1"), CHIP_A);
    ASSERT_EQ(sql_value("SELECT state FROM keys WHERE number = 3"), "free");
    ASSERT_EQ(sql(GetParam().statement), "");
    Finished verified = station({"verify", "--pool-key", station_key(secret_key)});
    EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
    EXPECT_EQ(verified.out, GetParam().told + "\nthe record does not hold: 1 bad row of 6\n");
}

INSTANTIATE_TEST_SUITE_P(Table, KeyStateOffRecord, testing::ValuesIn(KEY_STATES),
                         [](const testing::TestParamInfo<KeyState> &param) {
                             return std::string(param.param.what);
                         });

// A chip gets a second key only once its first was set aside by a signed row: a key that does
// not open as its row's, set aside by the station, which gives the chip the next key, leaves a
// record that holds; chip A's key taken off it in the table alone, and chip A given another key,
// does not.
TEST_F(SignedRecord, AChipGivenASecondKeyWithoutASetAsideBetweenIsNamed) {
    std::string pool = station_key(secret_key);
    std::string more = device.dir + "/more.txt";
    write_file(more, "5e7a51de00010203040506070809aabb\n5e7a51de101112131415161718199abb\n");
    secrets.push_back("5e7a51de00010203040506070809aabb");
    secrets.push_back("5e7a51de101112131415161718199abb");
    ASSERT_EQ(station({"import", more}).status, 0); // keys 4 and 5
    ASSERT_EQ(sql("UPDATE keys SET sealed = (SELECT sealed FROM keys WHERE number = 4)"
                  " WHERE number = 3"),
              "");
    const char *chip_c = "c3c3c3c3c3c3c3c3";
    Finished set_aside = provision(make_chip(chip_c));
    ASSERT_EQ(set_aside.status, 0) << set_aside.out << set_aside.err;
    ASSERT_EQ(sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(chip_c) + "'"),
              "4");
    Finished holds = station({"verify", "--pool-key", pool});
    EXPECT_EQ(holds.status, 0) << holds.out << holds.err;

    ASSERT_EQ(sql("UPDATE keys SET state = 'set_aside', chip_id = NULL, stored_at = NULL"
                  " WHERE number = 1"),
              "");
    ASSERT_EQ(provision(make_chip(CHIP_A)).status, 0);
    ASSERT_EQ(sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(CHIP_A) + "'"),
              "5");
    Finished verified = station({"verify", "--pool-key", pool});
    EXPECT_EQ(verified.status, 4) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "chip "s + CHIP_A +
                                ": given key 5 after key 1, without a set-aside between\nthe "
                                "record does not hold: 1 bad row of " +
                                sql_value("SELECT count(*) FROM journal") + "\n");
}

} // namespace
