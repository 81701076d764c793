// The real hid_station provisioning real agents on the simulated device (and a device the test
// plays, where a station must die at a chosen step), with its record in SQLite, or in the
// throwaway PostgreSQL server named by STATION_TEST_PG (its socket folder).
#include "station_fixture.h"

#include <csignal>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace std::string_literals;

namespace {

// The pool starts with three keys, so one stored leaves status_of(2, 0, 1, 0): 2 free, 0 bound, 1
// stored.
TEST_F(Station, FreshChipGetsTheNextKeyAndTheRecordSaysSo) {
    provision_first_key(make_chip(CHIP_A));
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_NE(record[0].find(",line-1"), std::string::npos) << record[0];
    EXPECT_EQ(status_text(), status_of(2, 0, 1, 0));
}

// The record, not the device, decides which key a chip gets: a chip already bound is given its own
// key again, even when its flash no longer holds it. The second chip then shows that the repeat
// used up no key, because it gets KEYS[1], the next one.
TEST_F(Station, SameChipAgainGetsTheSameKey) {
    SimDevice &chip = make_chip(CHIP_A);
    ASSERT_EQ(provision(chip).status, 0);
    add_flash(chip, 0, 4 * BLOCK, BLOCK, 0x5a); // reworked: its flash erased
    Finished again = provision(chip);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("chip "s + CHIP_A + " already has key 1 (stored)\n"),
              std::string::npos);
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));

    SimDevice &other = make_chip(CHIP_B);
    ASSERT_EQ(provision(other).status, 0);
    EXPECT_EQ(key_on(other, KEYS[1]), record_of(KEYS[1]));
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 0));
}

// A key is bound on record before it is sent, so a refused store leaves it assigned, not free.
// Otherwise the key could go to another chip although this one may have seen it.
TEST_F(Station, RefusedStoreKeepsTheBindingAndARetryUsesTheSameKey) {
    SimDevice &chip = make_chip(CHIP_A);
    chip.config.push_back("fault write 0");
    Finished refused = provision(chip);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "hid_station: the agent did not store the key\n");
    EXPECT_EQ(binding(record_lines().at(0)), CHIP_A + ",1,assigned"s);

    // Another chip meanwhile does not get the bound key.
    SimDevice &other = make_chip(CHIP_B);
    ASSERT_EQ(provision(other).status, 0);
    EXPECT_EQ(key_on(other, KEYS[1]), record_of(KEYS[1]));

    chip.config.pop_back(); // the fault
    Finished retry = provision(chip);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    // Both chips end up stored and one key is free; the last 1 is the refused try, which stays
    // counted after the retry succeeds.
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 1));
}

TEST_F(Station, NoFreeKeyLeftSendsNoKey) {
    // Each of these must succeed: the three chips use up the three keys, and one left over would
    // go to the fourth chip.
    for (const char *uuid : {"1001", "1002", "1003"})
        ASSERT_EQ(provision(make_chip(uuid)).status, 0);
    SimDevice &late = make_chip(CHIP_B);
    // Agent and station are started by hand here because the test needs the agent's console, which
    // stop_agent hands over, to show that no key request arrived.
    Agent agent = start_agent(late, {"data"});
    Finished result = station({"provision"}, {{agent.host_fd, agent_uevent()}});
    std::string console = stop_agent(agent).out;
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "hid_station: no free key left in the pool\n");
    EXPECT_EQ(console.find("b1 "), std::string::npos) << "a key request reached the agent";
    EXPECT_EQ(status_text(), status_of(0, 0, 3, 0));
}

// The refusal comes before any binding, so all three keys stay free. Since a chip id leads back to
// its key, taking 0 for an id would make all chips with an unreadable id share one key.
TEST_F(Station, UnknownChipIdIsRefused) {
    SimDevice &chip = make_chip("fail");
    Finished result = provision(chip);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_station: the chip's id is unknown (the agent sent 0)\n");
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
}

TEST_F(Station, NoDeviceIsAFailure) {
    Finished result = station({"provision"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "hid_station: no device with USB id 1d6b:0104\n");
}

// The device stores the key before the database is told, so a database failure in between leaves
// the key on the chip and the record behind. The status is 2, not the 1 of a refused store,
// because the agent did its part.
TEST_F(Station, KeyStoredButNotMarkedSaysSoWithTheDatabasesWords) {
    refuse_journal("stored");
    SimDevice &chip = make_chip(CHIP_A);
    Finished result = provision(chip);
    EXPECT_EQ(result.status, 2);
    // rfind with position 0 matches only at the start. The beginning and the end of the message
    // are checked apart, so the test doesn't depend on what the database engine puts between them.
    EXPECT_EQ(result.err.rfind(
                  "hid_station: key 1 is on chip "s + CHIP_A + " but not marked stored: ", 0),
              0u)
        << result.err;
    EXPECT_NE(result.err.find("the journal is full\n"), std::string::npos) << result.err;
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    // Neither the mark nor its journal line: the chip keeps its binding, and the next try stores
    // the same key again.
    EXPECT_EQ(binding(record_lines().at(0)), CHIP_A + ",1,assigned"s);
}

// Whatever a command says goes to its standard output; when it can't, the command fails.
struct FullCase {
    // An argument "FILE" stands for an import file, which the test writes once its folder exists.
    std::vector<std::string> args;
    std::string err; // what standard error ends with
};

class OutputToFullDisk : public Station, public testing::WithParamInterface<FullCase> {};

TEST_P(OutputToFullDisk, IsAFailure) {
    // A copy, because the parameter is const and FILE has to be replaced by a path known only at
    // run time.
    std::vector<std::string> args = GetParam().args;
    for (std::string &arg : args)
        if (arg == "FILE")
            write_file(arg = device.dir + "/more.txt", "aa01\n");
    Launch launch;
    launch.program = bin_dir() + "/hid_station";
    launch.args = station_args(args, "line-1");
    // The shell gets the program as $0 and its arguments as "$@". Writes to /dev/full fail with
    // "No space left on device", and exec puts the program in the shell's place, so the status
    // checked below is the program's own.
    launch.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    Finished result = run_program(launch, 30000);
    EXPECT_EQ(result.status, 2) << result.err;
    const std::string &err = GetParam().err;
    // Compares only the end of standard error. The min keeps the start from wrapping below zero
    // when the output is shorter than the expected text; substr would throw then.
    EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), err.size())), err)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputToFullDisk,
    testing::Values(
        FullCase{{"status"}, "hid_station: can't write the output: No space left on device\n"},
        FullCase{{"public-key"}, "hid_station: can't write the output: No space left on device\n"},
        FullCase{{"init"}, "hid_station: can't write the output: No space left on device\n"},
        FullCase{{"import", "FILE"},
                 "hid_station: can't write the output: No space left on device\n"},
        FullCase{{"export"}, "hid_station: writing the record: No space left on device\n"},
        FullCase{{"--help"}, "hid_station: can't write the output: No space left on device\n"}));

struct ImportCase {
    const char *what;
    std::string text;
    std::string err; // after "hid_station: FILE: "
};

class Import : public Station, public testing::WithParamInterface<ImportCase> {};

// All cases but the last begin with a good key, so an import that kept the lines before the bad
// one would be noticed.
TEST_P(Import, MalformedFileAddsNothing) {
    const ImportCase &c = GetParam();
    SCOPED_TRACE(c.what);
    expect_import_refused({}, c.text, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Import,
    testing::Values(
        ImportCase{"not hexadecimal", "aa01\nbb0g\n", "line 2: not hexadecimal"},
        ImportCase{"odd digits", "aa01\n\nabc\n", "line 3: an odd number of hexadecimal digits"},
        ImportCase{"511 bytes", "aa01\n" + std::string(1022, 'a') + "\n",
                   "line 2: longer than 510 bytes"},
        ImportCase{"twice in the file", "aa01\nbb02\nAA01\n", "line 3: the same key as line 1"},
        ImportCase{"already in the pool", "aa01\n" + KEYS[1] + "\n",
                   "line 2: the key is already in the pool"},
        ImportCase{"no key at all", "\n\n", "no key in the file"}));

TEST_F(Station, ImportAddsKeysAfterThePool) {
    std::string path = device.dir + "/more.txt";
    // Spaces and a carriage return around a key are dropped and the empty line is skipped. 1020
    // digits make 510 bytes, the longest key allowed. Two keys on top of the three give the 5 free
    // ones below.
    write_file(path, "  0a0b0c  \r\n\n" + std::string(1020, 'f') + "\n");
    Finished result = station({"import", path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "imported 2 keys as batch 2\n2\n");
    EXPECT_EQ(status_text(), status_of(5, 0, 0, 0));
}

TEST_F(Station, SqliteFileIsReadableByItsOwnerOnly) {
    if (std::getenv("STATION_TEST_PG") != nullptr)
        GTEST_SKIP() << "a PostgreSQL database has no file";
    struct stat info {};
    ASSERT_EQ(stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// --- a station that dies at a step, on a device the test plays ---

enum class KillAt { AFTER_BINDING, DURING_THE_STORE, BEFORE_MARKING_STORED };

struct CrashCase {
    const char *what;
    KillAt kill_at;
};

class Crash : public Station, public testing::WithParamInterface<CrashCase> {
  protected:
    // Sends one whole report of 513 bytes, filled up with zeros after the given ones; anything
    // longer would be cut off.
    void reply(int fd, std::string bytes) {
        bytes.resize(513, '\0');
        ASSERT_TRUE(send_report(fd, bytes));
    }
};

TEST_P(Crash, NextRunOnTheSameChipFinishesWithTheSameKey) {
    const CrashCase &c = GetParam();
    SCOPED_TRACE(c.what);
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so each read gives one whole report; a stream
    // socket could join or split them.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    int device_end = ends[1];
    Running run = start_station(device, {{ends[0], agent_uevent()}}, {"provision"});
    // The station speaks first: its 0xb0 request has to be read before the reply with the chip's
    // id is sent. The s suffix on that reply keeps its zero byte, where a plain literal would end.
    ASSERT_EQ(next_report(device_end).substr(0, 1), "\xb0");
    reply(device_end, "\x07\xb0\x10\x00"s + CHIP_A);
    // The printed line is the sign that the binding is on record. The key request is left unread
    // in this case.
    if (c.kill_at == KillAt::AFTER_BINDING) {
        ASSERT_TRUE(wait_for_output(run, "bound key 1", 20000)) << run.out << run.err;
    } else {
        std::string request = next_report(device_end);
        EXPECT_EQ(request.substr(0, 3 + bytes_of(KEYS[0]).size()), "\xb1"s + record_of(KEYS[0]));
        if (c.kill_at == KillAt::BEFORE_MARKING_STORED) {
            // Stopped before the reply is sent, so the station can't read it and mark the key
            // stored before it is killed. SIGKILL also ends a stopped process.
            kill(run.pid, SIGSTOP);
            reply(device_end, "\x07\xb1\x01\x00\x01"s); // stored on the device, not yet on record
        }
    }
    Finished killed = finish_program(run, SIGKILL, 10000);
    // 128 + 9 = 137 shows that the signal ended the station; had it finished or failed by itself,
    // the case would not have tested the step it names.
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    printed.push_back(killed.out);
    close(device_end);
    close(ends[0]);

    // The next attempt, on the real agent of the same chip.
    SimDevice &chip = make_chip(CHIP_A);
    Finished again = provision(chip);
    EXPECT_EQ(again.status, 0) << again.err;
    // All three cases leave the same record, key 1 assigned, because only the station's own mark
    // makes it stored. The next run can't tell them apart and simply sends the key again.
    EXPECT_NE(again.out.find("already has key 1 (assigned)"), std::string::npos) << again.out;
    EXPECT_EQ(key_on(chip, KEYS[0]), record_of(KEYS[0]));
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(binding(record[0]), CHIP_A + ",1,stored"s);
    EXPECT_EQ(status_text(), status_of(2, 0, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, Crash,
                         testing::Values(CrashCase{"after binding", KillAt::AFTER_BINDING},
                                         CrashCase{"during the store", KillAt::DURING_THE_STORE},
                                         CrashCase{"before marking it stored",
                                                   KillAt::BEFORE_MARKING_STORED}));

// --- two stations, one pool ---

TEST_F(Station, TwoStationsAtOnceNeverTakeTheSameKey) {
    std::string keys;
    for (int i = 0; i < 6; ++i)
        keys += "d00d" + std::to_string(1000 + i) + "\n";
    write_file(device.dir + "/more.txt", keys);
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);
    ASSERT_NE(enroll("line-2", device.dir + "/line-2.key"), "");

    // The pointers are kept while more chips are made, so the references make_chip returns must
    // stay valid as devices are added.
    std::vector<SimDevice *> line;
    for (int i = 0; i < 6; ++i)
        line.push_back(&make_chip("c41f0" + std::to_string(i)));
    // Two stations provision a device each at the same moment, three times over.
    for (int round = 0; round < 3; ++round) {
        // Round 1 takes chips 2 and 3. Both agents are up before either station starts, which
        // keeps the two starts close together.
        Agent agents[2] = {start_agent(*line[2 * round], {"data"}),
                           start_agent(*line[2 * round + 1], {"data"})};
        Running stations[2];
        for (int s = 0; s < 2; ++s)
            stations[s] = start_station(*line[2 * round + s], {{agents[s].host_fd, agent_uevent()}},
                                        {"provision"}, "line-" + std::to_string(s + 1));
        for (int s = 0; s < 2; ++s) {
            // Signal 0 leaves the station to end by itself within 30 s. Its agent is stopped only
            // afterwards, since the station needs the agent's answers until then.
            Finished result = finish_program(stations[s], 0, 30000);
            EXPECT_EQ(result.status, 0) << result.err;
            printed.push_back(stop_agent(agents[s]).out);
        }
    }
    // Every chip is on record with its key stored. (The record itself can't hold a chip or a key
    // twice: its constraints refuse it. What a race would show is on the devices.)
    std::vector<std::string> record = record_lines();
    ASSERT_EQ(record.size(), 6u);
    for (const std::string &row : record)
        EXPECT_NE(row.find(",stored,"), std::string::npos) << row;
    // Each device holds a different key.
    std::set<std::string> stored;
    // A key given to two devices would appear once in the set and make it smaller than 6.
    for (SimDevice *chip : line)
        stored.insert(flash_image(*chip, 0).substr(0, 8));
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(status_text(), status_of(3, 0, 6, 0));
}

// Eight processes under one station name at once (a station script that starts provision for
// each device plugged in), ten devices each: every device is stored with a key of its own, and
// the station's rows are one chain that verifies.
TEST_F(Station, EightProcessesUnderOneNameWriteOneChain) {
    constexpr int PROCESSES = 8, DEVICES = 10;
    std::string keys;
    for (int i = 0; i < PROCESSES * DEVICES; ++i) {
        char key[17];
        // Eight fixed digits, eight of the counter and the final zero fill the 17 bytes: i = 10
        // gives 5eedc0ff0000000a.
        std::snprintf(key, sizeof key, "5eedc0ff%08x", static_cast<unsigned>(i));
        keys += std::string(key) + "\n";
        secrets.push_back(key);
    }
    write_file(device.dir + "/more.txt", keys);
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);

    std::vector<SimDevice *> line;
    for (int round = 0; round < DEVICES; ++round) {
        std::vector<Agent> agents;
        std::vector<Running> stations;
        for (int p = 0; p < PROCESSES; ++p) {
            char uuid[17];
            // Round and process make each id unique: round 3, process 5 gives ca11000305000000, 16
            // characters and the final zero.
            std::snprintf(uuid, sizeof uuid, "ca1100%02x%02x000000", round, p);
            line.push_back(&make_chip(uuid));
            agents.push_back(start_agent(*line.back(), {"data"}));
            stations.push_back(start_station(
                *line.back(), {{agents.back().host_fd, agent_uevent()}}, {"provision"}));
        }
        // Waiting starts only when all eight stations of the round are running; waiting inside the
        // loop above would run them one after another.
        for (int p = 0; p < PROCESSES; ++p) {
            Finished result = finish_program(stations[static_cast<std::size_t>(p)], 0, 60000);
            EXPECT_EQ(result.status, 0) << result.err;
            printed.push_back(result.out + result.err);
            printed.push_back(stop_agent(agents[static_cast<std::size_t>(p)]).out);
        }
    }
    std::set<std::string> stored;
    for (SimDevice *chip : line)
        stored.insert(flash_image(*chip, 0).substr(0, 10));
    EXPECT_EQ(stored.size(), line.size());
    EXPECT_EQ(status_text(), status_of(3, 0, PROCESSES * DEVICES, 0));
    // The holder's enrolment, then a binding and a store for each device: one chain, no gap.
    EXPECT_EQ(sql_value("SELECT count(*) || ' ' || max(seq) FROM journal WHERE station = 'line-1'"),
              std::to_string(1 + 2 * PROCESSES * DEVICES) + " " +
                  std::to_string(1 + 2 * PROCESSES * DEVICES));
    // With 80 devices the count and the highest seq are both 1 + 2 * 80 = 161, which shows that no
    // number is missing; verify then checks the chain itself.
    Finished verified = station({"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

} // namespace
