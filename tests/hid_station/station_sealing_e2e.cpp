// The pool's keys sealed at rest: the secret key file, keys a supplier sealed, and the upgrade
// of a pool an older station kept in the clear.
#include "station_fixture.h"

#include <sodium.h>
#include <sys/stat.h>

using namespace std::string_literals;

namespace {

// A key sealed as a supplier seals it: crypto_box_seal to the public key, in hexadecimal.
std::string sealed_line(const std::string &key, const std::string &public_hex) {
    // sodium_hex2bin is given no place for an end pointer, so it fails on a character that isn't
    // hexadecimal instead of stopping there quietly.
    unsigned char public_key[crypto_box_PUBLICKEYBYTES];
    EXPECT_EQ(sodium_hex2bin(public_key, sizeof public_key, public_hex.c_str(), public_hex.size(),
                             nullptr, nullptr, nullptr),
              0);
    // A box is 48 bytes longer than its key (a one-time public key of 32 bytes and a tag of 16): a
    // key of 3 bytes makes a box of 51, or 102 hexadecimal digits.
    std::string box(key.size() + crypto_box_SEALBYTES, '\0');
    // Each call seals with a new one-time key, so the same key sealed twice gives two different
    // lines.
    crypto_box_seal(reinterpret_cast<unsigned char *>(box.data()),
                    reinterpret_cast<const unsigned char *>(key.data()), key.size(), public_key);
    return hex_of(box);
}

// The name a station's messages give the database.
std::string name_of(const std::string &db) {
    // On PostgreSQL the messages use a fixed phrase; otherwise they repeat the database's name
    // just as the station was given it.
    return on_postgres() ? "the PostgreSQL database" : db;
}

// A pool with no keys of the fixture's, so that the test's own import is batch 1 and its keys are
// the first to be handed out.
class EmptyPool : public Station {
    Pool pool() const override { return Pool::EMPTY; }
};

// A pool in the older layout, with a key_hex column in the clear, which the test fills through SQL
// before any station runs on it.
class OldPool : public Station {
    Pool pool() const override { return Pool::OLD; }
};

// The first init is the fixture's, made before the test body; the one run here is the second,
// which must leave the key file byte for byte as it was.
TEST_F(Station, InitMakesTheSecretKeyOnceForItsOwnerOnly) {
    struct stat info {};
    ASSERT_EQ(stat(secret_key.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string key = read_file(secret_key);
    ASSERT_EQ(key.size(), 32u);
    secrets.push_back(hex_of(key)); // nor does the secret key show anywhere

    Finished again = station({"init"});
    EXPECT_EQ(again.status, 0) << again.err;
    // The output has no line about making a key, which a first init prints.
    EXPECT_EQ(again.out, "database ready: " + name_of(db) + "\n" + pool_key_line());
    EXPECT_EQ(read_file(secret_key), key);
}

// What lies at the path given as the secret key: nothing, a well-formed key made for a different
// pool, or a file that can't be a key.
enum class Wrong { MISSING, OF_ANOTHER_POOL, NO_KEY };

// FILE in either message stands for the path of the wrong key, known only when the test runs. Each
// message is matched as a prefix, so it may stop where a value that changes with each run begins.
struct WrongKeyCase {
    const char *what;
    Wrong key;
    std::string err;           // after "hid_station: "
    std::string provision_err; // provision's, when it differs
};

class WrongKey : public Station, public testing::WithParamInterface<WrongKeyCase> {};

// Provision, import and init are each run with the wrong key and must end with 2; then the pool's
// own key is put back to show that the pool is unchanged.
TEST_P(WrongKey, IsRefusedBeforeAnythingIsBoundOrSent) {
    const WrongKeyCase &c = GetParam();
    SCOPED_TRACE(c.what);
    // Kept for the end of the test, when the pool is looked at with its own key again.
    std::string pool_key = secret_key;
    secret_key = device.dir + "/other.key";
    if (c.key == Wrong::OF_ANOTHER_POOL) {
        // An init on a second database makes a real key of 32 bytes, so that only its belonging to
        // another pool is wrong. It is started directly because it needs a --db other than the
        // fixture's.
        Running other = start_on_station(
            "hid_station", device, {},
            {"--db", device.dir + "/other.db", "--secret-key", secret_key, "init"});
        ASSERT_EQ(finish_program(other, 0, 30000).status, 0);
    } else if (c.key == Wrong::NO_KEY) {
        write_file(secret_key, "no key\n");
        // The mode init gives its own key file, so that the content is all that is wrong: 7 bytes
        // where 32 are needed.
        chmod(secret_key.c_str(), 0600);
    }
    std::string err = "hid_station: " + c.err;
    // Each row's message must contain FILE: without it find gives npos, and replace throws.
    err.replace(err.find("FILE"), 4, secret_key);
    // An empty provision_err means that provision says the same as the other commands.
    std::string provision_err =
        "hid_station: " + (c.provision_err.empty() ? c.err : c.provision_err);
    provision_err.replace(provision_err.find("FILE"), 4, secret_key);

    std::string console;
    Finished provisioned = provision(make_chip(CHIP_A), &console);
    EXPECT_EQ(provisioned.status, 2);
    EXPECT_EQ(provisioned.err.substr(0, provision_err.size()), provision_err) << provisioned.err;
    // The refusal must come before the station asks the chip's agent for anything, not only before
    // it binds a key.
    EXPECT_EQ(console.find("r_buff"), std::string::npos) << "a request reached the agent";
    Finished imported = station({"import", device.dir + "/keys.txt"});
    EXPECT_EQ(imported.status, 2);
    EXPECT_EQ(imported.err.substr(0, err.size()), err) << imported.err;
    // init makes no other key for a pool that has one.
    Finished init = station({"init"});
    EXPECT_EQ(init.status, 2);
    EXPECT_EQ(init.err.substr(0, err.size()), err) << init.err;
    // Only here can a file show that init made one: in the other cases something is at the path
    // already.
    if (c.key == Wrong::MISSING) {
        EXPECT_NE(access(secret_key.c_str(), F_OK), 0);
    }

    secret_key = pool_key;
    // All three of the fixture's keys are still free, and no chip has a record.
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    EXPECT_TRUE(record_lines().empty());
}

// Only the key of another pool has two messages: provision compares it with the station's enrolled
// public key, while import and init compare it with the pool's. Both rows stop just before the
// public key they would print.
INSTANTIATE_TEST_SUITE_P(
    Table, WrongKey,
    testing::Values(
        WrongKeyCase{"missing", Wrong::MISSING,
                     "can't read the pool's secret key FILE: No such file or directory\n", ""},
        WrongKeyCase{"of another pool", Wrong::OF_ANOTHER_POOL,
                     "FILE is not this pool's secret key (the pool's public key is ",
                     "FILE is not the secret of station line-1 (its public key is "},
        WrongKeyCase{"no key", Wrong::NO_KEY,
                     "FILE is no pool's secret key (that is a file of 32 bytes)\n", ""}));

TEST_F(EmptyPool, KeysSealedByASupplierImportAndProvisionByteForByte) {
    Finished printed_key = station({"public-key"});
    ASSERT_EQ(printed_key.status, 0) << printed_key.err;
    // 64 hexadecimal digits for 32 bytes, and the newline, which the next check finds as the first
    // character that isn't a lower-case digit.
    ASSERT_EQ(printed_key.out.size(), 65u);
    EXPECT_EQ(printed_key.out.find_first_not_of("0123456789abcdef"), 64u);
    std::string public_hex = printed_key.out.substr(0, 64);

    std::string shortest = "5eaded";
    std::string longest;
    // 510 bytes, the longest key an import takes. Byte i is i * 7 + 1 modulo 256, which runs
    // through all byte values, zero among them: byte 73 is 512, so 0. A key cut at a zero byte
    // would not match below.
    for (int i = 0; i < 510; ++i)
        longest += hex_of(std::string(1, static_cast<char>(i * 7 + 1)));
    secrets.push_back(longest);
    std::string path = device.dir + "/sealed.txt";
    // The blank line, the indent, the trailing space and the carriage return must not count as
    // keys or spoil one: the import reports 2 keys.
    write_file(path, sealed_line(bytes_of(longest), public_hex) + "\n\n  " +
                         sealed_line(bytes_of(shortest), public_hex) + " \r\n");
    Finished imported = station({"import", "--sealed", path});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 2 keys as batch 1\n1\n");

    // Keys are handed out in the file's order, so the first chip gets the longest key and the
    // second the shortest.
    SimDevice &first = make_chip(CHIP_A);
    EXPECT_EQ(provision(first).status, 0);
    EXPECT_EQ(key_on(first, longest), record_of(longest));
    SimDevice &second = make_chip(CHIP_B);
    EXPECT_EQ(provision(second).status, 0);
    EXPECT_EQ(key_on(second, shortest), record_of(shortest));
    EXPECT_EQ(status_text(), status_of(0, 0, 2, 0));
}

// The lines come from a function because they depend on the pool's public key, which is made anew
// with the pool; a lambda without captures converts to the plain pointer.
struct SealedCase {
    const char *what;
    std::string (*lines)(const std::string &public_hex);
    std::string err; // after "hid_station: FILE: "
};

class ImportSealed : public Station, public testing::WithParamInterface<SealedCase> {};

TEST_P(ImportSealed, RefusedFileAddsNothing) {
    const SealedCase &c = GetParam();
    SCOPED_TRACE(c.what);
    // Cuts off the newline after the 64 digits.
    std::string public_hex = station({"public-key"}).out.substr(0, 64);
    expect_import_refused({"--sealed"}, c.lines(public_hex), c.err);
}

// With 48 bytes added by sealing, keys of 1 to 510 bytes make boxes of 49 to 558; the cases of no
// key and of 511 bytes lie just outside. A key in plain hexadecimal is refused for its length too,
// before any opening.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportSealed,
    testing::Values(
        SealedCase{"sealed to another public key",
                   [](const std::string &) {
                       unsigned char other[crypto_box_PUBLICKEYBYTES], secret[32];
                       crypto_box_keypair(other, secret);
                       return "\n" +
                              sealed_line("\x01\x02\x03",
                                          hex_of(std::string(reinterpret_cast<char *>(other),
                                                             sizeof other))) +
                              "\n";
                   },
                   "line 2: not sealed to this pool's public key"},
        SealedCase{"damaged",
                   [](const std::string &public_hex) {
                       std::string line = sealed_line("\x01\x02\x03", public_hex);
                       // Of the 102 digits, number 100 belongs to the last byte of the box. The
                       // swap always changes it, and the line stays valid hexadecimal of the right
                       // length, so only opening the box can find the damage.
                       line[100] = line[100] == '0' ? '1' : '0';
                       return line + "\n";
                   },
                   "line 1: not sealed to this pool's public key"},
        SealedCase{"a box of no key",
                   [](const std::string &public_hex) { return sealed_line("", public_hex) + "\n"; },
                   "line 1: too short for a sealed key"},
        SealedCase{"a box of 511 bytes",
                   [](const std::string &public_hex) {
                       return sealed_line(std::string(511, 'k'), public_hex) + "\n";
                   },
                   "line 1: longer than a sealed key of 510 bytes"},
        SealedCase{"one key sealed twice",
                   [](const std::string &public_hex) {
                       // The two boxes of the same key differ as text, so the repeat is found only
                       // by comparing the opened keys.
                       return sealed_line("\x0a\x0b\x0c", public_hex) + "\n" +
                              sealed_line("\x0d\x0e", public_hex) + "\n" +
                              sealed_line("\x0a\x0b\x0c", public_hex) + "\n";
                   },
                   "line 3: the same key as line 1"},
        SealedCase{"a key of the pool",
                   [](const std::string &public_hex) {
                       // The first line is good and new, yet it must not be added either when the
                       // second is refused.
                       return sealed_line("\x0d\x0e", public_hex) + "\n" +
                              sealed_line(bytes_of(KEYS[2]), public_hex) + "\n";
                   },
                   "line 2: the key is already in the pool"},
        SealedCase{"the key itself", [](const std::string &) { return KEYS[0] + "\n"; },
                   "line 1: too short for a sealed key"}));

// --- a pool an older hid_station kept in the clear ---

TEST_F(OldPool, InitSealsItsKeysInPlaceAndKeepsBindingsAndJournal) {
    // Key 1 stored on chip A, key 2 bound to chip B whose store was refused, key 3 free.
    ASSERT_EQ(sql("INSERT INTO keys (key_hex, imported_at) VALUES ('01d000aa0001', 't0'),"
                  " ('01d000bb0002', 't0'), ('01d000cc0003', 't0');"
                  "UPDATE keys SET state = 'stored', chip_id = '"s +
                  CHIP_A +
                  "', assigned_at = 't1', stored_at = 't2', station = 'line-0' WHERE number = 1;"
                  "UPDATE keys SET state = 'assigned', chip_id = '" +
                  CHIP_B +
                  "', assigned_at = 't3', station = 'line-0' WHERE number = 2;"
                  "INSERT INTO journal (at, station, chip_id, key_number, event) VALUES"
                  " ('t1', 'line-0', '" +
                  CHIP_A + "', 1, 'bound'), ('t2', 'line-0', '" + CHIP_A +
                  "', 1, 'stored'), ('t3', 'line-0', '" + CHIP_B +
                  "', 2, 'bound'), ('t4', 'line-0', '" + CHIP_B + "', 2, 'refused');"),
              "");
    // The check TearDown makes sees the keys in the clear. What the older station wrote is in
    // PostgreSQL's log for good: from here on, nothing more may be.
    EXPECT_NE(shown(database_bytes(), {OLD_KEYS[0]}), "");
    if (on_postgres())
        wal_start = wal_position();

    // Must run before init: it shows that other commands refuse the old layout and leave the
    // upgrade to init.
    Finished before = station({"status"});
    EXPECT_EQ(before.status, 2);
    EXPECT_EQ(before.err, "hid_station: " + name_of(db) +
                              " keeps its keys in the clear (made by an older hid_station): seal "
                              "them with hid_station init\n");

    Finished init = station({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "made the pool's secret key " + secret_key +
                            ": keep it readable by its owner only; each other station makes its "
                            "own (station-key) and is enrolled\nupgraded the pool: 3 keys "
                            "sealed\nenrolled station line-1 with the pool's secret key (public "
                            "key " +
                            station_key(secret_key) + ")\ndatabase ready: " + name_of(db) + "\n" +
                            pool_key_line());
    // The old times and the old station's name survive although line-1 ran the upgrade. The empty
    // field in chip B's record is its missing stored_at.
    EXPECT_EQ(record_lines(), (std::vector<std::string>{CHIP_A + ",1,stored,t1,t2,line-0,1"s,
                                                        CHIP_B + ",2,assigned,t3,,line-0,1"s}));
    EXPECT_EQ(status_text(), status_of(1, 1, 1, 1));

    // The keys are known by their tags now.
    write_file(device.dir + "/again.txt", "aa01\n" + OLD_KEYS[0] + "\n");
    EXPECT_EQ(station({"import", device.dir + "/again.txt"}).err,
              "hid_station: " + device.dir +
                  "/again.txt: line 2: the key is already in the pool\n");
    // Chip B gets the key bound to it, a new chip the free one; numbers go on after the old.
    SimDevice &bound = make_chip(CHIP_B);
    // A chip with a binding is given that same key again, not the next free one.
    Finished again = provision(bound);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already has key 2 (assigned)"), std::string::npos) << again.out;
    EXPECT_EQ(key_on(bound, OLD_KEYS[1]), record_of(OLD_KEYS[1]));
    SimDevice &fresh = make_chip("5eed");
    // This run journals a binding and a store, while chip B's added a store only, its binding
    // being among the old four rows. The count of eight below rests on that.
    EXPECT_EQ(provision(fresh).status, 0);
    EXPECT_EQ(key_on(fresh, OLD_KEYS[2]), record_of(OLD_KEYS[2]));
    write_file(device.dir + "/more.txt", "aa01\n");
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);
    // (after the old three; on PostgreSQL the import refused above may have used numbers up)
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys"), "4");
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE number > 3"), "1");
    // The old four, the enrolment, a binding and two stores.
    EXPECT_EQ(sql_value("SELECT count(*) FROM journal"), "8");

    // Nothing is left to seal or enrol, so a repeated init prints only the last two of its lines.
    Finished twice = station({"init"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, "database ready: " + name_of(db) + "\n" + pool_key_line());
}

TEST_F(Station, NewerLayoutIsRefused) {
    // One above the newest version this program knows, 6.
    ASSERT_EQ(sql("UPDATE pool SET version = 7"), "");
    // Reading commands and init alike must refuse; init, which upgrades older layouts, must not
    // touch a newer one.
    for (const char *command : {"status", "init", "export"}) {
        Finished result = station({command});
        EXPECT_EQ(result.status, 2) << command;
        EXPECT_EQ(result.err, "hid_station: " + name_of(db) +
                                  " has the layout of version 7, newer than this hid_station "
                                  "knows (6): use a newer hid_station\n")
            << command;
    }
}

} // namespace
