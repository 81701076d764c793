// The pool's keys sealed at rest. The pool has an X25519 key pair: its public key is on record in
// the database, its secret key lives only in a file on each station (never in the database).
// Keys are kept in envelopes: each import makes a random data key, sealed to the pool's public
// key, and encrypts each of its keys with it (XChaCha20-Poly1305), which costs about a
// thirtieth of sealing every key on its own. Duplicates are found by a keyed tag whose key lives
// with the secret key, so the database alone tells nothing about a key.
//
// Only the keys (this wing: seal, chain, secret_memory, token) know libsodium; the build refuses
// it anywhere else. Every buffer that holds a key in the clear is a fixed one, wiped on every way
// out.
#pragma once

#include "hid_reports.h"

#include <cstddef>
#include <cstdint>

inline constexpr int POOL_KEY_SIZE = 32;        // an X25519 key, and the secret file's seed
inline constexpr int POOL_PUBLIC_HEX_SIZE = 65; // 64 hexadecimal digits and the end
inline constexpr int SEALED_BOX_OVERHEAD = 48;  // what crypto_box_seal adds to a message
inline constexpr int DATA_KEY_SIZE = 32;        // an envelope's key
inline constexpr int SEALED_DATA_KEY_SIZE = DATA_KEY_SIZE + SEALED_BOX_OVERHEAD;
inline constexpr int KEY_SEAL_OVERHEAD = 24 + 16; // a key's nonce and its authenticator
inline constexpr int SEALED_KEY_MIN = 1 + KEY_SEAL_OVERHEAD;
inline constexpr int SEALED_KEY_MAX = KEY_PAYLOAD_MAX + KEY_SEAL_OVERHEAD;
inline constexpr int KEY_TAG_SIZE = 16;
// A key as a supplier seals it: crypto_box_seal of 1 to 510 bytes to the pool's public key.
inline constexpr int SUPPLIED_BOX_MIN = 1 + SEALED_BOX_OVERHEAD;
inline constexpr int SUPPLIED_BOX_MAX = KEY_PAYLOAD_MAX + SEALED_BOX_OVERHEAD;

inline constexpr int STATION_PUBLIC_HEX_SIZE = 65; // an Ed25519 public key in hexadecimal
inline constexpr int SEALED_TAG_KEY_SIZE = POOL_KEY_SIZE + SEALED_BOX_OVERHEAD;

// What a station holds, derived from its secret key file (one seed). The pool's key pair and tag
// key derive from the pool's seed; a station's identity (an Ed25519 key pair, whose X25519 form
// receives the data keys sealed to it) derives from its own. The pool's seed is also the first
// station's. A station that provisions holds only its own identity, the pool's public key as on
// record, and the tag key that was sealed to it at enrolment.
struct PoolSecret {
    std::uint8_t public_key[POOL_KEY_SIZE];
    std::uint8_t secret_key[POOL_KEY_SIZE]; // all zeros unless this is the pool's seed
    std::uint8_t tag_key[POOL_KEY_SIZE];
    std::uint8_t station_public[POOL_KEY_SIZE];          // Ed25519: the station's public key
    std::uint8_t station_sign_secret[2 * POOL_KEY_SIZE]; // and its secret, which signs its rows
    std::uint8_t station_box_public[POOL_KEY_SIZE];      // its X25519 form
    std::uint8_t station_box_secret[POOL_KEY_SIZE];
    // The pool's signing key as this station pinned it (seal_pin_pool_key), read with the secret:
    // what a station trusts the pool's record by. pin_key authenticates the pin's file, so that
    // only who holds the station's secret (or its token) can pin another key.
    std::uint8_t pin_key[POOL_KEY_SIZE];
    std::uint8_t pinned_key[POOL_KEY_SIZE];
    bool pinned = false;
    // The secret key file it was read from, beside which the station keeps its pin and its
    // chain's head (keys/chain_head.h); "" when read from nowhere.
    char file[4096] = {};
};

// An import's envelope key, in the clear and sealed to the pool.
struct DataKey {
    std::uint8_t key[DATA_KEY_SIZE];
    std::uint8_t sealed[SEALED_DATA_KEY_SIZE];
};

struct KeyTag {
    std::uint8_t bytes[KEY_TAG_SIZE];
};

// A key as the database keeps it: sealed with its batch's data key (with its row as associated
// data: the pool's public key, its batch, its line in the batch's file, its tag), and that data
// key as granted to this station (sealed to its X25519 key).
struct SealedKey {
    std::uint8_t data_key[SEALED_DATA_KEY_SIZE];
    std::uint8_t bytes[SEALED_KEY_MAX];
    int size = 0;
    bool granted = false; // data_key holds this station's grant
    long long batch = 0;
    long long line = 0;
    KeyTag tag = {};
};

// Starts libsodium. Returns 0, or -1 (printed).
int seal_start();

// Makes the pool's secret key file at path (readable by its owner only) when there is none, or
// reads the one there. Never overwrites a file. *made tells which. Returns 0, or -1 (printed,
// naming the file).
int seal_make_or_read_secret(const char *path, PoolSecret *secret, bool *made);

// Reads the secret key file and checks that it is the secret key of the pool whose public key is
// public_hex. Returns 0, or -1 (printed, naming the file).
int seal_read_pool_secret(const char *path, const char *public_hex, PoolSecret *secret);

// Reads a station's secret key file: its identity, and the pool's public key public_hex (as on
// record) for the keys' associated data; nothing of the pool's secret. Returns 0, or -1
// (printed, naming the file).
int seal_read_station_secret(const char *path, const char *public_hex, PoolSecret *secret);

// The station's public key (Ed25519) as 64 lowercase hexadecimal digits.
void seal_station_hex(const PoolSecret *secret, char hex[STATION_PUBLIC_HEX_SIZE]);

// The pin: the pool's signing key (the Ed25519 public key of the pool's seed, the holder's
// station key) kept beside the station's secret key file, in FILE.pin, readable by its owner
// only, as the secret is: one line, the key and an authenticator of it (HMAC-SHA-512-256 under
// a key derived from the station's seed), both in hexadecimal. Pins pool_hex (64 hexadecimal
// digits) for the station whose secret key file is path; a pin there already must be the same
// key (it is left as it is). *made tells whether a pin was written. Returns 0, or -1 (printed).
int seal_pin_pool_key(const char *path, PoolSecret *secret, const char *pool_hex, bool *made);
// The key pinned, as 64 lowercase hexadecimal digits ("" when none is).
void seal_pinned_hex(const PoolSecret *secret, char hex[STATION_PUBLIC_HEX_SIZE]);

// Whether hex is a station's public key: 64 hexadecimal digits of an Ed25519 point.
bool seal_station_key_valid(const char *hex);

// A grant: a batch's data key boxed (crypto_box) to a station from the pool's signing key (its
// X25519 form: the holder's), followed by its kind ('g') and the batch's number (7 bytes,
// little-endian), a random nonce before it; the station opens it only with the key it pinned,
// and only as the grant of that batch. Boxes the batch's data key (sealed_data_key: as the batch
// keeps it, sealed to the pool) to the station whose public key is station_hex. Needs the pool's
// secret. Returns 0, or -1 (printed: the data key does not open with the pool's secret, or no
// station's key).
int seal_grant_data_key(const PoolSecret *secret, const std::uint8_t *sealed_data_key,
                        const char *station_hex, long long batch,
                        std::uint8_t grant[SEALED_DATA_KEY_SIZE]);

// Boxes a fresh data key (in the clear) to the station: its grant at an import.
int seal_grant_new_data_key(const PoolSecret *secret, const DataKey *data_key,
                            const char *station_hex, long long batch,
                            std::uint8_t grant[SEALED_DATA_KEY_SIZE]);

// Whether grant opens with this station's secret as the grant of batch boxed from the pool's key
// it pinned (nothing of it is kept).
bool seal_grant_holds(const PoolSecret *secret, const std::uint8_t grant[SEALED_DATA_KEY_SIZE],
                      long long batch);

// Boxes the pool's tag key to the station from the pool's signing key (its X25519 form: the
// holder's): authenticated by the pool's key, not only sealed. Needs the pool's secret. Returns
// 0, or -1 (printed).
int seal_grant_tag_key(const PoolSecret *secret, const char *station_hex,
                       std::uint8_t sealed[SEALED_TAG_KEY_SIZE]);

// Opens the tag key boxed to this station into secret->tag_key, only when it is boxed from the
// pool's key this station pinned. Returns 0, or -1 (printed: none pinned, or not the pool's).
int seal_open_tag_key(PoolSecret *secret, const std::uint8_t sealed[SEALED_TAG_KEY_SIZE]);

// Opens a data key sealed to the pool and seals the key with it again with its row as
// associated data (the upgrade to bound keys). Returns the sealed size, or -1 (printed).
int seal_rebind_key(const PoolSecret *secret, const std::uint8_t *sealed_data_key, long long number,
                    const std::uint8_t *old_sealed, int old_size, long long batch, long long line,
                    const KeyTag *tag, std::uint8_t *sealed);

// Opens a batch's data key as the batch keeps it (sealed to the pool) into data_key->key, with
// the pool's secret. Returns 0, or -1 (printed; nothing left in data_key).
int seal_open_data_key(const PoolSecret *secret, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                       DataKey *data_key);

// Seals a key of the pool again under another data key, for a row of another batch: the key
// sealed (old, old_size bytes) with from for its row (from_batch, line, tag) is opened and sealed
// with to for the row (to_batch, line, tag) into sealed (as many bytes as old). Nothing of it stays
// in the clear. Returns the sealed size, or -1 when it does not open as its row's key (nothing
// printed: the caller names it).
int seal_move_key(const PoolSecret *secret, const DataKey *from, long long from_batch,
                  const DataKey *to, long long to_batch, long long line, const KeyTag *tag,
                  const std::uint8_t *old, int old_size, std::uint8_t *sealed);

// The pool's public key as 64 lowercase hexadecimal digits.
void seal_public_hex(const PoolSecret *secret, char hex[POOL_PUBLIC_HEX_SIZE]);

// A fresh envelope key, sealed to the pool.
void seal_new_data_key(const PoolSecret *secret, DataKey *data_key);

// The key's tag, and the key sealed with the envelope key into sealed (size + KEY_SEAL_OVERHEAD
// bytes), bound to its row: the pool, its batch, its line in the batch's file and its tag.
void seal_key(const PoolSecret *secret, const DataKey *data_key, const std::uint8_t *key, int size,
              long long batch, long long line, KeyTag *tag, std::uint8_t *sealed);

// Opens a key a supplier sealed to the pool (crypto_box_seal; size SUPPLIED_BOX_MIN to
// SUPPLIED_BOX_MAX) into key (KEY_PAYLOAD_MAX bytes). Returns its length, or 0 when it does not
// open with this pool's secret key (then nothing is left in key).
int seal_open_supplied(const PoolSecret *secret, const std::uint8_t *box, int size,
                       std::uint8_t *key);

// Opens a key from the database straight into the request's payload, just before it is sent,
// with this station's grant of its data key, and checks it against its row: it must open with
// its row as associated data, and its keyed tag must be the one on record. Returns the key's
// length (1 to 510); KEY_NOT_GRANTED (printed) when the grant does not open with this station's
// secret as a grant of the key's batch boxed from the pool's key it pinned (forged, another
// batch's, or made before); or KEY_NOT_ITS_ROW when the key is not the one sealed for that row
// (copied from another, planted, damaged: never to be sent), with why in why. Then the payload
// holds nothing.
inline constexpr int KEY_NOT_GRANTED = -1;
inline constexpr int KEY_NOT_ITS_ROW = -2;
int seal_open_key(const PoolSecret *secret, const SealedKey *sealed, HidRequest *request, char *why,
                  int why_size);

// Wipes memory that held a key or a secret, where the compiler cannot leave it out.
void wipe(void *bytes, std::size_t size);
