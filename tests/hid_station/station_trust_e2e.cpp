// The pool's signing key as each station pins it: a station provisions, runs and uploads only
// once it has pinned the pool's key, and only for the pool whose record names that key.
#include "station_fixture.h"

#include <filesystem>
#include <sodium.h>
#include <sys/stat.h>

using namespace std::string_literals;

namespace {

class Pinning : public Station {
  protected:
    // A station's own key file made and enrolled as line-2, without a pin: as a station set up
    // before pinning existed.
    std::string unpinned_station() {
        std::string key_file = device.dir + "/line-2.key";
        Finished made = station({"--secret-key", key_file, "station-key"}, {}, "line-2");
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_FALSE(std::filesystem::exists(key_file + ".pin"));
        Finished enrolled = station({"enroll", "line-2", made.out.substr(0, 64)});
        EXPECT_EQ(enrolled.status, 0) << enrolled.err;
        station_keys["line-2"] = key_file;
        return key_file;
    }
    // station-key for line-2's file with these options.
    Finished pin(const std::vector<std::string> &options) {
        std::vector<std::string> args = {"--secret-key", station_keys["line-2"], "station-key"};
        args.insert(args.end(), options.begin(), options.end());
        return station(args, {}, "line-2");
    }
};

struct Refused {
    std::vector<std::string> command;
};

class Unpinned : public Pinning, public testing::WithParamInterface<Refused> {};

// provision, run and sync refuse a station that pinned no pool key, saying how to pin, and bind
// nothing.
TEST_P(Unpinned, RefusesAndSaysHowToPin) {
    std::string key_file = unpinned_station();
    std::vector<std::string> command = GetParam().command;
    for (std::string &word : command)
        if (word == "BUFFER")
            word = device.dir + "/lease.db";
    Finished refused = station(command, {}, "line-2");
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("this station has pinned no pool key: pin the pool's signing key "
                               "once with hid_station --secret-key " +
                               key_file +
                               " station-key --pool-key HEX, HEX as hid_station pool-key "
                               "prints it where the pool's secret key is kept\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    EXPECT_EQ(sql_value("SELECT count(*) FROM journal WHERE station = 'line-2'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Commands, Unpinned,
                         testing::Values(Refused{{"provision"}}, Refused{{"run"}},
                                         Refused{{"provision", "--buffer", "BUFFER"}},
                                         Refused{{"run", "--buffer", "BUFFER"}},
                                         Refused{{"sync", "--buffer", "BUFFER"}}));

// Pinned the way a line engineer pins a station, it provisions; its pin is kept beside its secret
// as the secret is kept.
TEST_F(Pinning, APinnedStationProvisionsAndItsPinIsKeptAsItsSecret) {
    std::string key_file = unpinned_station();
    std::string pool = pool_key();
    // The pool's key is the holder's own station key, which init pinned for the holder.
    EXPECT_EQ(pool, station_key(secret_key));
    EXPECT_TRUE(std::filesystem::exists(secret_key + ".pin"));
    Finished pinned = pin({"--pool-key", pool});
    EXPECT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(pinned.err,
              "pinned the pool's key " + pool + " for this station in " + key_file + ".pin\n");
    struct stat info {};
    ASSERT_EQ(stat((key_file + ".pin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Pinned again to the same key: nothing changes.
    Finished again = pin({"--pool-key", pool});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    SimDevice &chip = make_chip(CHIP_A);
    Finished done = provision(chip, "line-2");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(status_text(), status_of(2, 0, 1, 0));
}

// A pin of a key that is not the pool's: refused, at the pin when it is no key, and at the
// provision when it is another's; a station pinned once is not pinned to another pool.
TEST_F(Pinning, APinOfAnotherKeyIsRefused) {
    std::string key_file = unpinned_station();
    for (const char *bad : {"00", "not a key", ""}) {
        Finished refused = pin({"--pool-key", bad});
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.err.find("--pool-key wants the pool's signing key"), std::string::npos)
            << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(key_file + ".pin"));
    // Another valid key: a station's own, not the pool's.
    std::string other = station_key(device.dir + "/other.key", "other");
    ASSERT_EQ(pin({"--pool-key", other}).status, 0);
    SimDevice &chip = make_chip(CHIP_A);
    Finished refused = provision(chip, "line-2");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("the pool's signing key on record (" + pool_key() +
                               ") is not the one this station pinned (" + other + ")"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    Finished repinned = pin({"--pool-key", pool_key()});
    EXPECT_EQ(repinned.status, 2);
    EXPECT_NE(repinned.err.find("this station has pinned another pool's key (" + other + ")"),
              std::string::npos)
        << repinned.err;
}

// A pin is the station's own: one copied from another station, or edited, does not hold.
TEST_F(Pinning, APinNotMadeWithTheStationsSecretIsRefused) {
    std::string key_file = unpinned_station();
    // The holder's pin (of the pool's own key) copied beside line-2's secret.
    std::filesystem::copy_file(secret_key + ".pin", key_file + ".pin");
    SimDevice &chip = make_chip(CHIP_A);
    Finished refused = provision(chip, "line-2");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(key_file + ".pin is no pin of this station's"), std::string::npos)
        << refused.err;
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    // Readable by others, it is refused as a secret key file would be.
    std::filesystem::remove(key_file + ".pin");
    ASSERT_EQ(pin({"--pool-key", pool_key()}).status, 0);
    chmod((key_file + ".pin").c_str(), 0644);
    Finished exposed = provision(chip, "line-2");
    EXPECT_EQ(exposed.status, 2);
    EXPECT_NE(exposed.err.find("readable by others"), std::string::npos) << exposed.err;
}

// Bytes as an SQL literal of the engine.
std::string literal(const unsigned char *bytes, std::size_t size) {
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return on_postgres() ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
}

// A tag key of a database writer's own, sealed to line-1 as anyone can seal to a station: the
// station refuses it before anything is bound, and sets aside none of the pool's keys for it.
TEST_F(Station, ATagKeyNotBoxedByThePoolsKeyIsRefusedBeforeAnythingIsBound) {
    ASSERT_GE(sodium_init(), 0);
    std::string station_hex = station_key(secret_key);
    unsigned char station_public[crypto_sign_PUBLICKEYBYTES], box_public[crypto_box_PUBLICKEYBYTES];
    ASSERT_EQ(sodium_hex2bin(station_public, sizeof station_public, station_hex.c_str(),
                             station_hex.size(), nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(box_public, station_public), 0);
    unsigned char forged[32], sealed[32 + crypto_box_SEALBYTES];
    randombytes_buf(forged, sizeof forged);
    crypto_box_seal(sealed, forged, sizeof forged, box_public);
    ASSERT_EQ(sql("UPDATE stations SET tag_key = " + literal(sealed, sizeof sealed) +
                  " WHERE name = 'line-1'"),
              "");
    SimDevice &chip = make_chip(CHIP_A);
    std::string before = flash_image(chip, 0);
    Finished refused = provision(chip);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("the pool's tag key on record for this station is not boxed by "
                               "the pool's key this station pinned"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(flash_image(chip, 0), before);
    EXPECT_EQ(status_text(), status_of(3, 0, 0, 0));
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE state <> 'free'"), "0");
}

// Two keys in a row that do not open as their rows': the first is set aside, the second stays
// bound to the chip, unsent, and the device fails; the pool's other keys stay free.
TEST_F(Station, ADeviceSetsAsideAtMostOneKey) {
    ASSERT_EQ(sql("UPDATE keys SET sealed = (SELECT sealed FROM keys WHERE number = 3)"
                  " WHERE number IN (1, 2)"),
              "");
    SimDevice &chip = make_chip(CHIP_A);
    std::string before = flash_image(chip, 0);
    Finished failed = provision(chip);
    EXPECT_EQ(failed.status, 2) << failed.out;
    EXPECT_NE(failed.out.find("key 1 set aside"), std::string::npos) << failed.out;
    EXPECT_NE(failed.err.find("key 2 does not open as its row's either"), std::string::npos)
        << failed.err;
    EXPECT_EQ(flash_image(chip, 0), before);
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE state = 'set_aside'"), "1");
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = 3"), "free");
}

// A station revoked keeps what it was given: its secret, its grants, the pool's tag key. The keys
// still free when it was revoked are sealed again under a data key it never had, and granted to the
// stations that remain, which give each its key byte for byte; with its rows put back as a database
// writer would (its grant, its tag key, not revoked) and the free key pointed back at the batch it
// holds a grant of, the key opens for it as no key: set aside, nothing reaches its chip.
TEST_F(Station, ARevokedStationsKeptGrantsOpenNoKeyFreeAfterItsRevocation) {
    ASSERT_FALSE(enroll("line-2", device.dir + "/line-2.key").empty());
    SimDevice &a = make_chip(CHIP_A);
    ASSERT_EQ(provision(a).status, 0); // key 1: given before the revocation
    ASSERT_EQ(
        sql("CREATE TABLE kept_grants AS SELECT * FROM grants WHERE station = 'line-2';"
            "CREATE TABLE kept_tag_key AS SELECT tag_key FROM stations WHERE name = 'line-2'"),
        "");

    Finished revoked = station({"revoke", "line-2"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "revoked station line-2\n"
                           "batch 1: 2 free keys sealed again under a new data key, as batch 2\n"
                           "resealed 2 free keys out of the reach of what station line-2 kept\n");
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE envelope = 2 AND state = 'free'"), "2");
    EXPECT_EQ(sql_value("SELECT count(*) FROM grants WHERE envelope = 2 AND station = 'line-1'"),
              "1");
    SimDevice &b = make_chip(CHIP_B);
    ASSERT_EQ(provision(b).status, 0);
    EXPECT_EQ(key_on(b, KEYS[1]), record_of(KEYS[1]));
    ASSERT_EQ(provision(a).status, 0); // the key given before, again, from its own batch
    EXPECT_EQ(key_on(a, KEYS[0]), record_of(KEYS[0]));

    ASSERT_EQ(sql("UPDATE stations SET revoked_at = NULL, tag_key = (SELECT tag_key FROM"
                  " kept_tag_key) WHERE name = 'line-2';"
                  "INSERT INTO grants SELECT * FROM kept_grants;"
                  "UPDATE keys SET envelope = 1 WHERE state = 'free'"),
              "");
    SimDevice &c = make_chip("c0c1c2c3c4c5c6c7");
    std::string before = flash_image(c, 0);
    Finished opened = provision(c, "line-2");
    EXPECT_NE(opened.status, 0) << opened.out << opened.err;
    EXPECT_NE(opened.out.find("key 3 set aside"), std::string::npos) << opened.out << opened.err;
    EXPECT_EQ(flash_image(c, 0), before);
    EXPECT_EQ(sql_value("SELECT state FROM keys WHERE number = 3"), "set_aside");
}

} // namespace
