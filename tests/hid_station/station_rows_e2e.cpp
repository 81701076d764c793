// Keys bound to their rows: a sealed key moved to another row, or a key planted by hand with a
// data key of someone's own granted to the station, is never sent. The station sets it aside
// for good, says why in the journal, and gives the chip the next good key.
#include "station_fixture.h"

#include <sodium.h>

using namespace std::string_literals;

namespace {

// The planted key's bytes: they must reach no device.
const std::string PLANTED = "badd00d5beef";

// Bytes as an SQL literal of the engine.
std::string literal(const std::string &bytes) {
    return on_postgres() ? "decode('" + hex_of(bytes) + "', 'hex')" : "X'" + hex_of(bytes) + "'";
}

std::string from_hex(const std::string &hex) {
    return bytes_of(hex);
}

const unsigned char *raw(const std::string &bytes) {
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

// The statements that plant a key as batch 2, line 1, with a tag of the planter's choosing: its
// data key the planter's own, sealed to the pool and granted to the station with public key
// station_hex, and the key sealed with the very associated data a station checks (the pool's
// public key, batch, line, tag), which is all public. Only the keyed tag can't be made.
std::string plant(const std::string &pool_hex, const std::string &station_hex) {
    std::string pool_public = from_hex(pool_hex);
    unsigned char station_box[crypto_box_PUBLICKEYBYTES];
    if (crypto_sign_ed25519_pk_to_curve25519(station_box, raw(from_hex(station_hex))) != 0)
        return "";
    unsigned char data_key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    crypto_aead_xchacha20poly1305_ietf_keygen(data_key);
    std::string to_pool(sizeof data_key + crypto_box_SEALBYTES, '\0');
    std::string grant(to_pool.size(), '\0');
    crypto_box_seal(reinterpret_cast<unsigned char *>(to_pool.data()), data_key, sizeof data_key,
                    raw(pool_public));
    crypto_box_seal(reinterpret_cast<unsigned char *>(grant.data()), data_key, sizeof data_key,
                    station_box);
    std::string tag(16, '\x5a');
    std::string binding = pool_public + std::string{'\x02', 0, 0, 0, 0, 0, 0, 0} +
                          std::string{'\x01', 0, 0, 0, 0, 0, 0, 0} + tag;
    std::string key = bytes_of(PLANTED);
    std::string sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + key.size() +
                           crypto_aead_xchacha20poly1305_ietf_ABYTES,
                       '\0');
    auto *out = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(out, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                               nullptr, raw(key), key.size(), raw(binding),
                                               binding.size(), nullptr, out, data_key);
    sodium_memzero(data_key, sizeof data_key);
    return "INSERT INTO envelopes (sealed, made_at) VALUES (" + literal(to_pool) +
           ", 't');"
           "INSERT INTO grants (envelope, station, sealed) VALUES (2, 'line-1', " +
           literal(grant) +
           ");"
           "INSERT INTO keys (tag, envelope, line, sealed, imported_at) VALUES (" +
           literal(tag) + ", 2, 1, " + literal(sealed) + ", 't');";
}

TEST_F(Station, KeysNotTheirRowsAreSetAsideAndTheChipsGetTheNextGoodKeys) {
    // Key 2 made a copy of key 1.
    ASSERT_EQ(sql("UPDATE keys SET sealed = (SELECT sealed FROM keys WHERE number = 1)"
                  " WHERE number = 2"),
              "");
    SimDevice &a = make_chip(CHIP_A);
    SimDevice &b = make_chip(CHIP_B);
    SimDevice &c = make_chip("c0de0003");
    Finished first = provision(a);
    EXPECT_EQ(first.status, 0) << first.err;
    Finished second = provision(b);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("key 2 set aside: it does not open as the key of its row (batch, "
                              "line and tag)\nbound key 3 to chip "s +
                              CHIP_B),
              std::string::npos)
        << second.out;
    std::string before = flash_image(c, 0);
    Finished third = provision(c);
    EXPECT_EQ(third.status, 3) << third.err;
    EXPECT_EQ(flash_image(c, 0), before);

    // The chips have the good keys, each its own.
    EXPECT_EQ(key_on(a, KEYS[0]), record_of(KEYS[0]));
    EXPECT_EQ(key_on(b, KEYS[2]), record_of(KEYS[2]));
    // Set aside for good, on no chip, journaled with why; the counts kept right.
    EXPECT_EQ(sql_value("SELECT " +
                        std::string(on_postgres() ? "string_agg(number || ':' || state, ',' "
                                                    "ORDER BY number)"
                                                  : "group_concat(number || ':' || state, ',')") +
                        " FROM keys WHERE chip_id IS NULL"),
              "2:set_aside");
    EXPECT_EQ(sql_value("SELECT key_number || ' ' || message FROM journal"
                        " WHERE event = 'set_aside'"),
              "2 key 2 set aside: it does not open as the key of its row (batch, line and tag)");
    EXPECT_EQ(sql_value("SELECT count(*) FROM key_counts WHERE total <>"
                        " (SELECT count(*) FROM keys WHERE keys.state = key_counts.state)"),
              "0");
    EXPECT_EQ(sql_value("SELECT total FROM key_counts WHERE state = 'set_aside'"), "1");
    EXPECT_EQ(status_text(), status_of(0, 0, 2, 0));

    // The next good key goes to the chip that had none.
    write_file(device.dir + "/more.txt", "c0ffee0004dd\n");
    secrets.push_back("c0ffee0004dd");
    ASSERT_EQ(station({"import", device.dir + "/more.txt"}).status, 0);
    Finished again = provision(c);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(key_on(c, "c0ffee0004dd"), record_of("c0ffee0004dd"));
}

// A database writer's own key, in a batch of its own with a grant it sealed to the station: the
// station finds the grant is not the pool's before anything is bound, sends nothing and sets
// nothing aside.
TEST_F(Station, APlantedKeyAndItsGrantAreRefusedBeforeAnythingIsBound) {
    ASSERT_GE(sodium_init(), 0);
    secrets.push_back(PLANTED);
    std::string planting = plant(sql_value("SELECT public_key FROM pool"), station_key(secret_key));
    ASSERT_NE(planting, "");
    ASSERT_EQ(sql(planting), "");
    SimDevice &a = make_chip(CHIP_A);
    std::string before = flash_image(a, 0);
    Finished refused = provision(a);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("batch 2's grant to station line-1 is not a grant of that batch "
                               "boxed by the pool's key this station pinned"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(flash_image(a, 0), before);
    EXPECT_EQ(flash_image(a, 0).find(bytes_of(PLANTED)), std::string::npos);
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE state <> 'free'"), "0");
    EXPECT_EQ(sql_value("SELECT count(*) FROM journal WHERE station = 'line-1'"
                        " AND event IN ('bound', 'set_aside')"),
              "0");
}

} // namespace
