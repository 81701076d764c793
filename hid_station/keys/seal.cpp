#include "keys/seal.h"

#include "keys/secret_file.h"
#include "keys/token.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(POOL_KEY_SIZE == crypto_box_PUBLICKEYBYTES);
static_assert(POOL_KEY_SIZE == crypto_box_SECRETKEYBYTES);
static_assert(POOL_KEY_SIZE == crypto_box_SEEDBYTES);
static_assert(POOL_KEY_SIZE == crypto_kdf_KEYBYTES);
static_assert(POOL_KEY_SIZE == TOKEN_SECRET_SIZE);
static_assert(SEALED_BOX_OVERHEAD == crypto_box_SEALBYTES);
static_assert(DATA_KEY_SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(KEY_SEAL_OVERHEAD == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                       crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(KEY_TAG_SIZE >= crypto_generichash_BYTES_MIN);

namespace {

constexpr int NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// The secret key file holds one random seed; the pool's key pair and the tag key derive from it,
// each for its own use.
constexpr char KDF_CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "hidstatn";
constexpr std::uint64_t BOX_SEED_ID = 1;
constexpr std::uint64_t TAG_KEY_ID = 2;
constexpr const char *SECRET_PURPOSE = "the pool's secret key";

void derive(const std::uint8_t seed[POOL_KEY_SIZE], PoolSecret *secret) {
    std::uint8_t box_seed[crypto_box_SEEDBYTES];
    crypto_kdf_derive_from_key(box_seed, sizeof box_seed, BOX_SEED_ID, KDF_CONTEXT, seed);
    crypto_box_seed_keypair(secret->public_key, secret->secret_key, box_seed);
    crypto_kdf_derive_from_key(secret->tag_key, sizeof secret->tag_key, TAG_KEY_ID, KDF_CONTEXT,
                               seed);
    sodium_memzero(box_seed, sizeof box_seed);
}

// Reads the seed from the file. Returns 0, or -1 (printed).
int read_seed(const char *path, std::uint8_t seed[POOL_KEY_SIZE]) {
    if (token_in_use())
        return token_read_secret(path, SECRET_PURPOSE, seed);
    int fd = secret_file_open(path, SECRET_PURPOSE);
    if (fd < 0)
        return -1;
    struct stat info {};
    ssize_t got = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == POOL_KEY_SIZE)
        got = read(fd, seed, POOL_KEY_SIZE);
    int error = errno;
    close(fd);
    if (got == POOL_KEY_SIZE)
        return 0;
    sodium_memzero(seed, POOL_KEY_SIZE);
    if (got < 0)
        print_error("can't read the pool's secret key %s: %s", path, std::strerror(error));
    else
        print_error("%s is no pool's secret key (that is a file of %d bytes)", path, POOL_KEY_SIZE);
    return -1;
}

// Makes the file with a new seed. Returns 1 made, 0 when a file is there already, or -1
// (printed).
int make_seed(const char *path, std::uint8_t seed[POOL_KEY_SIZE]) {
    if (token_in_use())
        return token_make_secret(path, SECRET_PURPOSE, seed);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
        return 0;
    if (fd < 0) {
        print_error("can't make the pool's secret key %s: %s", path, std::strerror(errno));
        return -1;
    }
    randombytes_buf(seed, POOL_KEY_SIZE);
    bool written = write(fd, seed, POOL_KEY_SIZE) == POOL_KEY_SIZE && fsync(fd) == 0;
    int error = errno;
    written = close(fd) == 0 && written;
    if (written)
        return 1;
    sodium_memzero(seed, POOL_KEY_SIZE);
    unlink(path);
    print_error("can't write the pool's secret key %s: %s", path, std::strerror(error));
    return -1;
}

} // namespace

int seal_start() {
    if (sodium_init() < 0) {
        print_error("libsodium could not start");
        return -1;
    }
    return 0;
}

int seal_make_or_read_secret(const char *path, PoolSecret *secret, bool *made) {
    std::uint8_t seed[POOL_KEY_SIZE];
    sodium_mlock(seed, sizeof seed);
    int status = make_seed(path, seed);
    *made = status == 1;
    if (status == 0)
        status = read_seed(path, seed) == 0 ? 1 : -1;
    if (status == 1)
        derive(seed, secret);
    sodium_munlock(seed, sizeof seed); // wipes first
    return status == 1 ? 0 : -1;
}

int seal_read_pool_secret(const char *path, const char *public_hex, PoolSecret *secret) {
    std::uint8_t seed[POOL_KEY_SIZE];
    sodium_mlock(seed, sizeof seed);
    int status = read_seed(path, seed);
    if (status == 0)
        derive(seed, secret);
    sodium_munlock(seed, sizeof seed); // wipes first
    if (status != 0)
        return -1;
    char hex[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, hex);
    if (std::strcmp(hex, public_hex) == 0)
        return 0;
    sodium_memzero(secret, sizeof *secret);
    print_error("%s is not this pool's secret key (the pool's public key is %s)", path, public_hex);
    return -1;
}

void seal_public_hex(const PoolSecret *secret, char hex[POOL_PUBLIC_HEX_SIZE]) {
    sodium_bin2hex(hex, POOL_PUBLIC_HEX_SIZE, secret->public_key, POOL_KEY_SIZE);
}

void seal_new_data_key(const PoolSecret *secret, DataKey *data_key) {
    crypto_aead_xchacha20poly1305_ietf_keygen(data_key->key);
    crypto_box_seal(data_key->sealed, data_key->key, DATA_KEY_SIZE, secret->public_key);
}

void seal_key(const PoolSecret *secret, const DataKey *data_key, const std::uint8_t *key, int size,
              KeyTag *tag, std::uint8_t *sealed) {
    crypto_generichash(tag->bytes, KEY_TAG_SIZE, key, static_cast<std::size_t>(size),
                       secret->tag_key, POOL_KEY_SIZE);
    randombytes_buf(sealed, NONCE_SIZE);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + NONCE_SIZE, nullptr, key,
                                               static_cast<std::size_t>(size), nullptr, 0, nullptr,
                                               sealed, data_key->key);
}

int seal_open_supplied(const PoolSecret *secret, const std::uint8_t *box, int size,
                       std::uint8_t *key) {
    if (size < SUPPLIED_BOX_MIN || size > SUPPLIED_BOX_MAX ||
        crypto_box_seal_open(key, box, static_cast<std::size_t>(size), secret->public_key,
                             secret->secret_key) != 0) {
        sodium_memzero(key, KEY_PAYLOAD_MAX);
        return 0;
    }
    return size - SEALED_BOX_OVERHEAD;
}

int seal_open_key(const PoolSecret *secret, const SealedKey *sealed, HidRequest *request) {
    if (sealed->size < SEALED_KEY_MIN || sealed->size > SEALED_KEY_MAX) {
        print_error("the sealed key on record is %d bytes: no key's size", sealed->size);
        return -1;
    }
    std::uint8_t data_key[DATA_KEY_SIZE];
    unsigned long long length = 0;
    bool opened = crypto_box_seal_open(data_key, sealed->data_key, SEALED_DATA_KEY_SIZE,
                                       secret->public_key, secret->secret_key) == 0 &&
                  crypto_aead_xchacha20poly1305_ietf_decrypt(
                      request->payload, &length, nullptr, sealed->bytes + NONCE_SIZE,
                      static_cast<unsigned long long>(sealed->size - NONCE_SIZE), nullptr, 0,
                      sealed->bytes, data_key) == 0;
    sodium_memzero(data_key, sizeof data_key);
    if (opened && length >= 1 && length <= static_cast<unsigned long long>(KEY_PAYLOAD_MAX))
        return static_cast<int>(length);
    sodium_memzero(request->payload, sizeof request->payload);
    print_error("the key on record does not open with this pool's secret key (damaged, or not "
                "sealed for this pool)");
    return -1;
}

void wipe(void *bytes, std::size_t size) {
    sodium_memzero(bytes, size);
}

int decode_hex(const char *hex, std::size_t length, std::uint8_t *out, int max) {
    std::size_t decoded = 0;
    if (length % 2 != 0 || max < 0 ||
        sodium_hex2bin(out, static_cast<std::size_t>(max), hex, length, nullptr, &decoded,
                       nullptr) != 0 ||
        decoded != length / 2)
        return -1;
    return static_cast<int>(decoded);
}
