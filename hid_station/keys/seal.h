// The pool's keys sealed at rest. The pool has an X25519 key pair: its public key is on record in
// the database, its secret key lives only in a file on each station (never in the database).
// Keys are kept in envelopes: each import makes a random data key, sealed to the pool's public
// key, and encrypts each of its keys with it (XChaCha20-Poly1305), which costs about a
// thirtieth of sealing every key on its own. Duplicates are found by a keyed tag whose key lives
// with the secret key, so the database alone tells nothing about a key.
//
// This is the only unit that knows libsodium. Every buffer that holds a key in the clear is a
// fixed one, wiped on every way out.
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

// What a station holds of the pool, derived from its secret key file.
struct PoolSecret {
    std::uint8_t public_key[POOL_KEY_SIZE];
    std::uint8_t secret_key[POOL_KEY_SIZE];
    std::uint8_t tag_key[POOL_KEY_SIZE];
};

// An import's envelope key, in the clear and sealed to the pool.
struct DataKey {
    std::uint8_t key[DATA_KEY_SIZE];
    std::uint8_t sealed[SEALED_DATA_KEY_SIZE];
};

// A key as the database keeps it: sealed with its envelope's key, and that key sealed to the
// pool.
struct SealedKey {
    std::uint8_t data_key[SEALED_DATA_KEY_SIZE];
    std::uint8_t bytes[SEALED_KEY_MAX];
    int size = 0;
};

struct KeyTag {
    std::uint8_t bytes[KEY_TAG_SIZE];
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

// The pool's public key as 64 lowercase hexadecimal digits.
void seal_public_hex(const PoolSecret *secret, char hex[POOL_PUBLIC_HEX_SIZE]);

// A fresh envelope key, sealed to the pool.
void seal_new_data_key(const PoolSecret *secret, DataKey *data_key);

// The key's tag, and the key sealed with the envelope key into sealed (size + KEY_SEAL_OVERHEAD
// bytes).
void seal_key(const PoolSecret *secret, const DataKey *data_key, const std::uint8_t *key, int size,
              KeyTag *tag, std::uint8_t *sealed);

// Opens a key a supplier sealed to the pool (crypto_box_seal; size SUPPLIED_BOX_MIN to
// SUPPLIED_BOX_MAX) into key (KEY_PAYLOAD_MAX bytes). Returns its length, or 0 when it does not
// open with this pool's secret key (then nothing is left in key).
int seal_open_supplied(const PoolSecret *secret, const std::uint8_t *box, int size,
                       std::uint8_t *key);

// Opens a key from the database straight into the request's payload, just before it is sent.
// Returns the key's length (1 to 510), or -1 (printed) when it does not open or its length is
// not a key's; then the payload holds nothing of it.
int seal_open_key(const PoolSecret *secret, const SealedKey *sealed, HidRequest *request);

// Wipes memory that held a key or a secret, where the compiler cannot leave it out.
void wipe(void *bytes, std::size_t size);

// Decodes length hexadecimal digits (either case) into out, at most max bytes, in a time that
// tells nothing of a key's digits. Returns the bytes, or -1 when the text is no such digits.
int decode_hex(const char *hex, std::size_t length, std::uint8_t *out, int max);
