// An import beside a working line: a file slow to read holds up no station, a line that never
// ends is refused, and two imports of one file at once add it once.
#include "station_fixture.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Keys of the imports here (secrets from here on).
const std::vector<std::string> PIPED = {"d1000001aa", "d1000002bb", "d1000003cc"};

std::string lines(const std::vector<std::string> &keys) {
    std::string text;
    for (const std::string &key : keys)
        text += key + "\n";
    return text;
}

// Waits until whoever reads the pipe has taken everything written into it.
bool drained(int fd) {
    long long deadline = now_ms() + 20000;
    int waiting = 1;
    while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && now_ms() < deadline)
        usleep(20000);
    return waiting == 0;
}

// While an import reads a pipe whose writer stalls (a supplier's stream, a slow disk, a file of a
// million keys), a device is provisioned: the import holds no lock of the pool while it reads.
// Then the pipe's end: the import adds its keys. On PostgreSQL the import's connection is given
// a statement limit of a second, as a station's statements have one (of two minutes): an
// import's statements have a longer one of their own, so its COPY, which lasts as long as the
// file takes to read (ten million keys take minutes), outlives it.
TEST_F(Station, ADeviceIsProvisionedWhileAnImportReadsAStalledPipe) {
    secrets.insert(secrets.end(), PIPED.begin(), PIPED.end());
    std::string pipe = device.dir + "/keys.fifo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string pool = db;
    constexpr int LIMIT_MS = 1000;
    if (on_postgres())
        db += "&options=-c%20statement_timeout%3D" + std::to_string(LIMIT_MS) + "ms";
    long long started = now_ms();
    Running import = start_station(device, {}, {"import", pipe});
    db = pool;
    // Read and write: the open does not wait for the reader, and the pipe ends when it closes.
    int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string first = lines({PIPED[0], PIPED[1]});
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(drained(writer));

    SimDevice &chip = make_chip(CHIP_A);
    Finished provisioned = provision(chip);
    EXPECT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));

    // The pipe stalls past the limit.
    while (now_ms() < started + 2 * LIMIT_MS)
        usleep(50000);
    std::string last = lines({PIPED[2]});
    ASSERT_EQ(write(writer, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(writer);
    Finished imported = finish_program(import, 0, 30000);
    printed.push_back(imported.out);
    printed.push_back(imported.err);
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 3 keys as batch 2\n2\n") << imported.err;
    EXPECT_EQ(status_text(), status_of(5, 0, 1, 0));
}

// A line that never ends is refused once it is longer than any key, naming it; nothing added.
TEST_F(Station, AnImportOfALineThatNeverEndsIsRefused) {
    Finished result = station({"import", "/dev/zero"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_station: /dev/zero: line 1: longer than 510 bytes\n");
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    EXPECT_EQ(sql_value("SELECT count(*) FROM envelopes"), "1");
}

// Holds what two imports both need to write their keys, so that both have read and checked
// the file before either writes: PostgreSQL's keys table in SHARE mode (reads go on), SQLite's
// write lock. Returns a connection to end with release().
struct Held {
    PGconn *pg = nullptr;
    sqlite3 *lite = nullptr;
};

Held hold_writes(const std::string &url_or_file) {
    Held held;
    if (on_postgres()) {
        held.pg = PQconnectdb(url_or_file.c_str());
        PGresult *result = PQexec(held.pg, "BEGIN; LOCK TABLE keys IN SHARE MODE");
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(held.pg);
        PQclear(result);
    } else {
        sqlite3_open_v2(url_or_file.c_str(), &held.lite, SQLITE_OPEN_READWRITE, nullptr);
        // Its commit waits, as the station's writes do, for a reader of the moment (an import
        // reading the stations) to finish.
        sqlite3_busy_timeout(held.lite, 30000);
        EXPECT_EQ(sqlite3_exec(held.lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return held;
}

void release(Held *held) {
    if (held->pg != nullptr) {
        PGresult *result = PQexec(held->pg, "COMMIT");
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(held->pg);
        PQclear(result);
        PQfinish(held->pg);
    } else {
        EXPECT_EQ(sqlite3_exec(held->lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(held->lite);
    }
}

// Two imports of one file at once (two operators, a script run twice): one adds it; the other
// is refused as any key already in the pool is, naming the line, and leaves nothing of its batch.
TEST_F(Station, TwoImportsOfOneFileAtOnceAddItOnce) {
    secrets.insert(secrets.end(), PIPED.begin(), PIPED.end());
    std::string file = device.dir + "/twice.txt";
    write_file(file, lines(PIPED));
    Held held = hold_writes(on_postgres() ? "postgresql:///" + pg_name + "?host=" +
                                                std::getenv("STATION_TEST_PG") + "&user=postgres"
                                          : db);
    Running imports[2] = {start_station(device, {}, {"import", file}),
                          start_station(device, {}, {"import", file})};
    if (on_postgres()) {
        // Both are in, waiting on a lock.
        long long deadline = now_ms() + 20000;
        while (sql_value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                         " AND wait_event_type = 'Lock'") != "2" &&
               now_ms() < deadline)
            usleep(50000);
    } else {
        // Both have read the file by now (they wait for the write lock up to 30 s).
        usleep(1000000);
    }
    release(&held);
    Finished ended[2] = {finish_program(imports[0], 0, 30000),
                         finish_program(imports[1], 0, 30000)};
    int added = 0;
    for (const Finished &end : ended) {
        printed.push_back(end.out);
        printed.push_back(end.err);
        if (end.status == 0) {
            ++added;
            EXPECT_EQ(end.out.rfind("imported 3 keys as batch ", 0), 0u) << end.out;
        } else {
            EXPECT_EQ(end.status, 2);
            EXPECT_EQ(end.err,
                      "hid_station: " + file + ": line 1: the key is already in the pool\n");
        }
    }
    EXPECT_EQ(added, 1) << ended[0].err << ended[1].err;
    EXPECT_EQ(status_text(), status_of(6, 0, 0, 0));
    EXPECT_EQ(sql_value("SELECT count(*) FROM envelopes"), "2");
    EXPECT_EQ(sql_value("SELECT count(DISTINCT envelope) FROM grants"), "2");
}

// A station enrolled, or revoked, while an import reads its file (which it does after reading the
// stations): the import's batch would go to the stations as they were. It is refused instead,
// nothing of it kept; imported again, its batch goes to exactly the stations enrolled then.
struct Membership {
    const char *what;
    bool revoke; // line-2 enrolled before the import, and revoked while it reads
};

const Membership MEMBERSHIPS[] = {{"Enrolled", false}, {"Revoked", true}};

class ImportRacing : public Station, public testing::WithParamInterface<Membership> {};

TEST_P(ImportRacing, IsRefusedAndImportedAgainGrantsTheStationsOfThen) {
    const std::vector<std::string> raced = {"e1c0ffee00112233445566778899aabb",
                                            "e2c0ffee00112233445566778899aabb"};
    secrets.insert(secrets.end(), raced.begin(), raced.end());
    std::string line_2_key = device.dir + "/line-2.key";
    std::string line_2 =
        GetParam().revoke ? enroll("line-2", line_2_key) : station_key(line_2_key, "line-2");
    ASSERT_NE(line_2, "");
    std::string pipe = device.dir + "/keys.fifo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Running import = start_station(device, {}, {"import", pipe});
    int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::string first = lines({raced[0]});
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(drained(writer));

    Finished changed =
        GetParam().revoke ? station({"revoke", "line-2"}) : station({"enroll", "line-2", line_2});
    EXPECT_EQ(changed.status, 0) << changed.err;
    std::string last = lines({raced[1]});
    ASSERT_EQ(write(writer, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(writer);
    Finished raced_import = finish_program(import, 0, 30000);
    printed.push_back(raced_import.out);
    printed.push_back(raced_import.err);
    EXPECT_EQ(raced_import.status, 2);
    EXPECT_EQ(raced_import.err, "hid_station: " + pipe +
                                    ": a station was enrolled or revoked while the keys were "
                                    "read: nothing was imported (import the file again)\n");
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));

    std::string file = device.dir + "/keys-again.txt";
    write_file(file, lines(raced));
    Finished again = station({"import", file});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sql_value("SELECT count(*) FROM grants WHERE station = 'line-2'"
                        " AND envelope = (SELECT max(id) FROM envelopes)"),
              GetParam().revoke ? "0" : "1");
    EXPECT_EQ(sql_value("SELECT count(*) FROM grants WHERE station = 'line-1'"
                        " AND envelope = (SELECT max(id) FROM envelopes)"),
              "1");
}

INSTANTIATE_TEST_SUITE_P(Table, ImportRacing, testing::ValuesIn(MEMBERSHIPS),
                         [](const testing::TestParamInfo<Membership> &param) {
                             return std::string(param.param.what);
                         });

// A pool where such a race once left a station without a batch's grant (before imports were
// refused for it): the holder enrolls the station again with its key, which gives it the grants it
// lacks and nothing else, and the station provisions from that batch. Another key under its name
// is refused.
TEST_F(Station, AStationLackingAGrantIsGivenItByEnrollingItAgain) {
    std::string line_2 = enroll("line-2", device.dir + "/line-2.key");
    ASSERT_NE(line_2, "");
    ASSERT_EQ(sql("DELETE FROM grants WHERE station = 'line-2'"), "");

    Finished again = station({"enroll", "line-2", line_2});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "station line-2 is enrolled already: 1 missing batch granted\n");
    EXPECT_EQ(sql_value("SELECT count(*) FROM journal WHERE event = 'enrolled'"), "2");
    SimDevice &chip = make_chip(CHIP_A);
    Finished provisioned = provision(chip, "line-2");
    EXPECT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));

    Finished other = station({"enroll", "line-2", station_key(device.dir + "/other.key", "x")});
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.err,
              "hid_station: station line-2 is enrolled already, with another public key\n");
}

} // namespace

namespace {

// Outside a terminal, how far an import, an export or a verify is shows only when asked (for a
// log), on standard error, each line what is done and of how much; what standard output says is
// the same either way. The line is "reading and sealing: 3 keys, 100%", with the rate after it once
// the work took a second.
TEST_F(Station, ProgressShowsOnStandardErrorOnlyWhenAsked) {
    secrets.insert(secrets.end(), PIPED.begin(), PIPED.end());
    std::string file = device.dir + "/more.txt";
    write_file(file, lines(PIPED));
    Finished checked = station({"import", "--check", file});
    Finished imported = station({"import", "--progress", file});
    Finished exported = station({"export"});
    Finished exported_asked = station({"export", "--progress"});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.err, "");
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out.rfind("imported 3 keys as batch ", 0), 0u) << imported.out;
    EXPECT_EQ(imported.err.rfind("hid_station: reading and sealing: 3 keys, 100%", 0), 0u)
        << imported.err;
    EXPECT_EQ(std::count(imported.err.begin(), imported.err.end(), '\n'), 1) << imported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_EQ(exported_asked.out, exported.out);
    EXPECT_EQ(exported_asked.err.rfind("hid_station: exporting: 0 keys", 0), 0u)
        << exported_asked.err;

    // The signed record (init's enrolment: one row), exported and verified, in the database and
    // offline.
    std::string record = device.dir + "/record.jsonl";
    Finished signed_export = station({"export", "--signed"});
    Finished signed_asked = station({"export", "--signed", "--progress"});
    EXPECT_EQ(signed_export.err, "");
    EXPECT_EQ(signed_asked.out, signed_export.out);
    // (a rate follows the count when the work took a second or more: a loaded machine's)
    EXPECT_EQ(signed_asked.err.rfind("hid_station: exporting the signed record: 1 rows", 0), 0u)
        << signed_asked.err;
    EXPECT_EQ(std::count(signed_asked.err.begin(), signed_asked.err.end(), '\n'), 1)
        << signed_asked.err;
    write_file(record, signed_export.out);
    for (const std::vector<std::string> &verify :
         {std::vector<std::string>{"verify"}, {"verify", "--file", record}}) {
        std::vector<std::string> asked = verify;
        asked.push_back("--progress");
        Finished quiet = station(verify), told = station(asked);
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(told.out, quiet.out);
        EXPECT_EQ(told.err.rfind("hid_station: verifying: 1 rows", 0), 0u) << told.err;
        EXPECT_EQ(std::count(told.err.begin(), told.err.end(), '\n'), 1) << told.err;
    }
}

} // namespace
