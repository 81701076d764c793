#include "keys/seal.h"

#include "common/hex.h"
#include "keys/secret_file.h"
#include "keys/token.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <string>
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
constexpr std::uint64_t STATION_SEED_ID = 3; // the station's Ed25519 identity
constexpr std::uint64_t PIN_KEY_ID = 4;      // what authenticates the pin of the pool's key
// The secret key file, as messages name it.
constexpr const char *SECRET_FILE = "the pool's secret key";

static_assert(POOL_KEY_SIZE == crypto_sign_PUBLICKEYBYTES);
static_assert(POOL_KEY_SIZE == crypto_sign_SEEDBYTES);
static_assert(SEALED_TAG_KEY_SIZE == SEALED_DATA_KEY_SIZE);

static_assert(sizeof PoolSecret{}.station_sign_secret == crypto_sign_SECRETKEYBYTES);

// The station's identity: an Ed25519 key pair, which signs its journal rows, and its X25519
// form, to which the data keys are sealed.
void derive_station(const std::uint8_t seed[POOL_KEY_SIZE], PoolSecret *secret) {
    std::uint8_t sign_seed[crypto_sign_SEEDBYTES];
    std::uint8_t *sign_secret = secret->station_sign_secret;
    crypto_kdf_derive_from_key(sign_seed, sizeof sign_seed, STATION_SEED_ID, KDF_CONTEXT, seed);
    crypto_sign_seed_keypair(secret->station_public, sign_secret, sign_seed);
    // A key pair made from a seed is always a valid point: the conversion can't fail here.
    if (crypto_sign_ed25519_pk_to_curve25519(secret->station_box_public, secret->station_public) !=
        0)
        sodium_memzero(secret->station_box_public, POOL_KEY_SIZE);
    crypto_sign_ed25519_sk_to_curve25519(secret->station_box_secret, sign_secret);
    sodium_memzero(sign_seed, sizeof sign_seed);
    crypto_kdf_derive_from_key(secret->pin_key, sizeof secret->pin_key, PIN_KEY_ID, KDF_CONTEXT,
                               seed);
}

void derive(const std::uint8_t seed[POOL_KEY_SIZE], PoolSecret *secret) {
    std::uint8_t box_seed[crypto_box_SEEDBYTES];
    crypto_kdf_derive_from_key(box_seed, sizeof box_seed, BOX_SEED_ID, KDF_CONTEXT, seed);
    crypto_box_seed_keypair(secret->public_key, secret->secret_key, box_seed);
    crypto_kdf_derive_from_key(secret->tag_key, sizeof secret->tag_key, TAG_KEY_ID, KDF_CONTEXT,
                               seed);
    sodium_memzero(box_seed, sizeof box_seed);
    derive_station(seed, secret);
}

// What a key's encryption binds it to: the pool's public key, its batch, its line in the batch's
// file (little-endian) and its keyed tag. Moved to another row, it no longer opens.
constexpr int BINDING_SIZE = POOL_KEY_SIZE + 8 + 8 + KEY_TAG_SIZE;
void key_binding(const std::uint8_t pool_public[POOL_KEY_SIZE], long long batch, long long line,
                 const KeyTag *tag, std::uint8_t binding[BINDING_SIZE]) {
    std::memcpy(binding, pool_public, POOL_KEY_SIZE);
    for (int i = 0; i < 8; ++i) {
        binding[POOL_KEY_SIZE + i] =
            static_cast<std::uint8_t>(static_cast<unsigned long long>(batch) >> (8 * i));
        binding[POOL_KEY_SIZE + 8 + i] =
            static_cast<std::uint8_t>(static_cast<unsigned long long>(line) >> (8 * i));
    }
    std::memcpy(binding + POOL_KEY_SIZE + 16, tag->bytes, KEY_TAG_SIZE);
}

// The station's X25519 public key from its public key's text. Returns 0, or -1.
int station_box_key(const char *station_hex, std::uint8_t box_public[POOL_KEY_SIZE]) {
    std::uint8_t sign_public[crypto_sign_PUBLICKEYBYTES];
    if (station_hex == nullptr || std::strlen(station_hex) != 2 * POOL_KEY_SIZE ||
        decode_hex(station_hex, 2 * POOL_KEY_SIZE, sign_public, POOL_KEY_SIZE) != POOL_KEY_SIZE ||
        crypto_sign_ed25519_pk_to_curve25519(box_public, sign_public) != 0)
        return -1;
    return 0;
}

// Reads the seed from the file. Returns 0, or -1 (printed).
int read_seed(const char *path, std::uint8_t seed[POOL_KEY_SIZE]) {
    if (token_in_use())
        return token_read_secret(path, SECRET_FILE, seed);
    int fd = secret_file_open(path, SECRET_FILE);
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
        return token_make_secret(path, SECRET_FILE, seed);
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

// --- the pin of the pool's key, beside the secret key file ---

constexpr const char *PIN_FILE = "the station's pin of the pool's key";
constexpr char PIN_DOMAIN[] = "hid_station pin of the pool's key 1\n";
constexpr int PIN_TEXT_SIZE = 2 * POOL_KEY_SIZE + 1 + 2 * crypto_auth_BYTES + 1;
static_assert(crypto_auth_KEYBYTES == POOL_KEY_SIZE);

std::string pin_path(const char *path) {
    return std::string(path) + ".pin";
}

// The pin's authenticator of the key: what only the station's seed makes.
void pin_mac(const PoolSecret *secret, const std::uint8_t key[POOL_KEY_SIZE],
             std::uint8_t mac[crypto_auth_BYTES]) {
    std::uint8_t message[sizeof PIN_DOMAIN - 1 + POOL_KEY_SIZE];
    std::memcpy(message, PIN_DOMAIN, sizeof PIN_DOMAIN - 1);
    std::memcpy(message + sizeof PIN_DOMAIN - 1, key, POOL_KEY_SIZE);
    crypto_auth(mac, message, sizeof message, secret->pin_key);
}

// Reads the pin beside the secret key file at path, when there is one, into secret. Returns 0
// (pinned or not: secret->pinned tells), or -1 (printed: a pin there that is not this station's,
// damaged, or not kept as a secret is).
int read_pin(const char *path, PoolSecret *secret) {
    secret->pinned = false;
    std::string pin = pin_path(path);
    struct stat info {};
    if (lstat(pin.c_str(), &info) != 0 && errno == ENOENT)
        return 0;
    int fd = secret_file_open(pin.c_str(), PIN_FILE);
    if (fd < 0)
        return -1;
    char text[PIN_TEXT_SIZE + 1];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    std::uint8_t key[POOL_KEY_SIZE], mac[crypto_auth_BYTES], expected[crypto_auth_BYTES];
    bool whole =
        got == PIN_TEXT_SIZE && text[2 * POOL_KEY_SIZE] == ' ' && text[PIN_TEXT_SIZE - 1] == '\n' &&
        decode_hex(text, 2 * POOL_KEY_SIZE, key, POOL_KEY_SIZE) == POOL_KEY_SIZE &&
        decode_hex(text + 2 * POOL_KEY_SIZE + 1, 2 * crypto_auth_BYTES, mac, crypto_auth_BYTES) ==
            crypto_auth_BYTES;
    if (whole)
        pin_mac(secret, key, expected);
    if (whole && sodium_memcmp(mac, expected, crypto_auth_BYTES) == 0) {
        std::memcpy(secret->pinned_key, key, POOL_KEY_SIZE);
        secret->pinned = true;
        return 0;
    }
    print_error("%s is no pin of this station's (not made with its secret key, or damaged): "
                "remove it and pin the pool's key again (station-key --pool-key)",
                pin.c_str());
    return -1;
}

// Keeps the secret key file's name with what it holds (a name too long to keep: none, and so
// no head kept beside it).
void keep_file_name(const char *path, PoolSecret *secret) {
    secret->file[0] = '\0';
    if (std::strlen(path) < sizeof secret->file)
        std::strcpy(secret->file, path);
}

} // namespace

int seal_pin_pool_key(const char *path, PoolSecret *secret, const char *pool_hex, bool *made) {
    *made = false;
    std::uint8_t key[POOL_KEY_SIZE];
    std::uint8_t box_public[POOL_KEY_SIZE];
    if (std::strlen(pool_hex) != 2 * POOL_KEY_SIZE ||
        decode_hex(pool_hex, 2 * POOL_KEY_SIZE, key, POOL_KEY_SIZE) != POOL_KEY_SIZE ||
        crypto_sign_ed25519_pk_to_curve25519(box_public, key) != 0) {
        print_error("the pool's key to pin is 64 hexadecimal digits of an Ed25519 public key, as "
                    "hid_station pool-key prints it");
        return -1;
    }
    if (read_pin(path, secret) != 0)
        return -1;
    std::string pin = pin_path(path);
    if (secret->pinned && sodium_memcmp(secret->pinned_key, key, POOL_KEY_SIZE) == 0)
        return 0;
    if (secret->pinned) {
        char hex[STATION_PUBLIC_HEX_SIZE];
        seal_pinned_hex(secret, hex);
        print_error("this station has pinned another pool's key (%s) in %s: remove that file "
                    "first to pin another",
                    hex, pin.c_str());
        return -1;
    }
    // Written whole under another name, then put in place: a pin is there whole or not at all.
    std::string fresh = pin + ".new";
    unlink(fresh.c_str());
    int fd = secret_file_create(fresh.c_str(), PIN_FILE);
    if (fd < 0) {
        if (fd == -2)
            print_error("can't make %s: something is there", fresh.c_str());
        return -1;
    }
    std::uint8_t mac[crypto_auth_BYTES];
    pin_mac(secret, key, mac);
    char text[PIN_TEXT_SIZE + 1];
    encode_hex(key, POOL_KEY_SIZE, text, 2 * POOL_KEY_SIZE + 1);
    text[2 * POOL_KEY_SIZE] = ' ';
    encode_hex(mac, crypto_auth_BYTES, text + 2 * POOL_KEY_SIZE + 1, 2 * crypto_auth_BYTES + 1);
    text[PIN_TEXT_SIZE - 1] = '\n';
    bool written = write(fd, text, PIN_TEXT_SIZE) == PIN_TEXT_SIZE && fsync(fd) == 0;
    int error = errno;
    written = close(fd) == 0 && written;
    if (written && rename(fresh.c_str(), pin.c_str()) != 0) {
        error = errno;
        written = false;
    }
    if (!written) {
        unlink(fresh.c_str());
        print_error("can't write %s: %s", pin.c_str(), std::strerror(error));
        return -1;
    }
    std::memcpy(secret->pinned_key, key, POOL_KEY_SIZE);
    secret->pinned = true;
    *made = true;
    return 0;
}

void seal_pinned_hex(const PoolSecret *secret, char hex[STATION_PUBLIC_HEX_SIZE]) {
    if (!secret->pinned)
        hex[0] = '\0';
    else
        encode_hex(secret->pinned_key, POOL_KEY_SIZE, hex, STATION_PUBLIC_HEX_SIZE);
}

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
    if (status == 1)
        keep_file_name(path, secret);
    if (status == 1 && read_pin(path, secret) != 0)
        status = -1;
    return status == 1 ? 0 : -1;
}

// Reads the seed of the file and derives from it what the station holds: all of it, or only
// the station's own keys. The seed itself lives in locked memory, wiped once used. Returns 0,
// or -1 (printed).
static int read_secret(const char *path, bool station_only, PoolSecret *secret) {
    std::uint8_t seed[POOL_KEY_SIZE];
    sodium_mlock(seed, sizeof seed);
    int status = read_seed(path, seed);
    if (status == 0 && station_only)
        derive_station(seed, secret);
    else if (status == 0)
        derive(seed, secret);
    sodium_munlock(seed, sizeof seed); // wipes first
    if (status == 0)
        keep_file_name(path, secret);
    if (status == 0 && read_pin(path, secret) != 0)
        status = -1;
    return status;
}

int seal_read_pool_secret(const char *path, const char *public_hex, PoolSecret *secret) {
    if (read_secret(path, false, secret) != 0)
        return -1;
    char hex[POOL_PUBLIC_HEX_SIZE];
    seal_public_hex(secret, hex);
    if (std::strcmp(hex, public_hex) == 0)
        return 0;
    sodium_memzero(secret, sizeof *secret);
    print_error("%s is not this pool's secret key (the pool's public key is %s)", path, public_hex);
    return -1;
}

int seal_read_station_secret(const char *path, const char *public_hex, PoolSecret *secret) {
    if (read_secret(path, true, secret) != 0)
        return -1;
    if (decode_hex(public_hex, std::strlen(public_hex), secret->public_key, POOL_KEY_SIZE) !=
        POOL_KEY_SIZE) {
        sodium_memzero(secret, sizeof *secret);
        print_error("the pool's public key on record is damaged");
        return -1;
    }
    return 0;
}

void seal_station_hex(const PoolSecret *secret, char hex[STATION_PUBLIC_HEX_SIZE]) {
    encode_hex(secret->station_public, POOL_KEY_SIZE, hex, STATION_PUBLIC_HEX_SIZE);
}

bool seal_station_key_valid(const char *hex) {
    std::uint8_t box_public[POOL_KEY_SIZE];
    return station_box_key(hex, box_public) == 0;
}

// A key the holder gives a station (a batch's data key, or the tag key): boxed (crypto_box:
// X25519, XSalsa20-Poly1305) from the holder's key, the pool's signing key in its X25519 form, to
// the station's, with its kind after it (8 bytes); a random nonce before. Only the holder (or the
// station itself) makes one that opens; a database writer, who can seal anything to a station,
// can't. The kind keeps a grant from passing for the tag key or for another batch's grant.
constexpr int BOX_KIND_SIZE = 8;
constexpr int BOX_PLAIN_SIZE = POOL_KEY_SIZE + BOX_KIND_SIZE;
constexpr int BOX_SIZE = crypto_box_NONCEBYTES + crypto_box_MACBYTES + BOX_PLAIN_SIZE;
static_assert(BOX_SIZE == SEALED_DATA_KEY_SIZE && BOX_SIZE == SEALED_TAG_KEY_SIZE &&
              DATA_KEY_SIZE == POOL_KEY_SIZE);

// Boxes key (POOL_KEY_SIZE bytes) of this kind from the holder to the station. Returns 0, or -1
// (printed: no station's key).
static int box_from_pool(const PoolSecret *secret, const char *station_hex, const std::uint8_t *key,
                         const std::uint8_t kind[BOX_KIND_SIZE], std::uint8_t box[BOX_SIZE]) {
    std::uint8_t box_public[POOL_KEY_SIZE];
    if (station_box_key(station_hex, box_public) != 0) {
        print_error("%s is no station's public key", station_hex);
        return -1;
    }
    std::uint8_t plain[BOX_PLAIN_SIZE];
    std::memcpy(plain, key, POOL_KEY_SIZE);
    std::memcpy(plain + POOL_KEY_SIZE, kind, BOX_KIND_SIZE);
    randombytes_buf(box, crypto_box_NONCEBYTES);
    int boxed = crypto_box_easy(box + crypto_box_NONCEBYTES, plain, sizeof plain, box, box_public,
                                secret->station_box_secret);
    sodium_memzero(plain, sizeof plain);
    if (boxed != 0)
        print_error("can't box a key to station %s", station_hex);
    return boxed == 0 ? 0 : -1;
}

// Opens a box of this kind into key (POOL_KEY_SIZE bytes), only when it comes from the pool's
// key the station pinned. Returns whether it did (else nothing is left in key).
static bool open_from_pool(const PoolSecret *secret, const std::uint8_t box[BOX_SIZE],
                           const std::uint8_t kind[BOX_KIND_SIZE], std::uint8_t *key) {
    std::uint8_t pool_box_public[POOL_KEY_SIZE];
    std::uint8_t plain[BOX_PLAIN_SIZE];
    bool opened =
        secret->pinned &&
        crypto_sign_ed25519_pk_to_curve25519(pool_box_public, secret->pinned_key) == 0 &&
        crypto_box_open_easy(plain, box + crypto_box_NONCEBYTES, BOX_SIZE - crypto_box_NONCEBYTES,
                             box, pool_box_public, secret->station_box_secret) == 0 &&
        sodium_memcmp(plain + POOL_KEY_SIZE, kind, BOX_KIND_SIZE) == 0;
    if (opened)
        std::memcpy(key, plain, POOL_KEY_SIZE);
    sodium_memzero(plain, sizeof plain);
    return opened;
}

// A grant's kind: 'g' and the batch's number.
constexpr std::uint8_t GRANT_KIND = 'g';
static void grant_kind(long long batch, std::uint8_t kind[BOX_KIND_SIZE]) {
    kind[0] = GRANT_KIND;
    for (int i = 0; i < BOX_KIND_SIZE - 1; ++i)
        kind[1 + i] = static_cast<std::uint8_t>(static_cast<unsigned long long>(batch) >> (8 * i));
}
constexpr std::uint8_t TAG_KEY_KIND[BOX_KIND_SIZE] = {'t', 'a', 'g', ' ', 'k', 'e', 'y'};

int seal_grant_data_key(const PoolSecret *secret, const std::uint8_t *sealed_data_key,
                        const char *station_hex, long long batch,
                        std::uint8_t grant[SEALED_DATA_KEY_SIZE]) {
    DataKey data_key;
    if (crypto_box_seal_open(data_key.key, sealed_data_key, SEALED_DATA_KEY_SIZE,
                             secret->public_key, secret->secret_key) != 0) {
        print_error("a batch's data key does not open with this pool's secret key");
        return -1;
    }
    int status = seal_grant_new_data_key(secret, &data_key, station_hex, batch, grant);
    sodium_memzero(&data_key, sizeof data_key);
    return status;
}

int seal_grant_new_data_key(const PoolSecret *secret, const DataKey *data_key,
                            const char *station_hex, long long batch,
                            std::uint8_t grant[SEALED_DATA_KEY_SIZE]) {
    std::uint8_t kind[BOX_KIND_SIZE];
    grant_kind(batch, kind);
    return box_from_pool(secret, station_hex, data_key->key, kind, grant);
}

// Opens this station's grant of the batch into data_key, only when it is boxed from the pool's
// key the station pinned, as that batch's grant. Returns 0, or -1.
static int open_grant(const PoolSecret *secret, const std::uint8_t grant[SEALED_DATA_KEY_SIZE],
                      long long batch, std::uint8_t data_key[DATA_KEY_SIZE]) {
    std::uint8_t kind[BOX_KIND_SIZE];
    grant_kind(batch, kind);
    return open_from_pool(secret, grant, kind, data_key) ? 0 : -1;
}

bool seal_grant_holds(const PoolSecret *secret, const std::uint8_t grant[SEALED_DATA_KEY_SIZE],
                      long long batch) {
    std::uint8_t data_key[DATA_KEY_SIZE];
    bool holds = open_grant(secret, grant, batch, data_key) == 0;
    sodium_memzero(data_key, sizeof data_key);
    return holds;
}

int seal_grant_tag_key(const PoolSecret *secret, const char *station_hex,
                       std::uint8_t sealed[SEALED_TAG_KEY_SIZE]) {
    return box_from_pool(secret, station_hex, secret->tag_key, TAG_KEY_KIND, sealed);
}

int seal_open_tag_key(PoolSecret *secret, const std::uint8_t sealed[SEALED_TAG_KEY_SIZE]) {
    if (open_from_pool(secret, sealed, TAG_KEY_KIND, secret->tag_key))
        return 0;
    sodium_memzero(secret->tag_key, sizeof secret->tag_key);
    print_error("the pool's tag key on record for this station is not boxed by the pool's key "
                "this station pinned (forged, or made before: the pool's holder upgrades the pool "
                "with init): nothing bound");
    return -1;
}

// A random nonce for a key's seal. An import seals a million keys: the nonces are drawn from
// the system a thousand at a time (one call instead of a call each; random all the same, each
// used once), by each thread for itself.
static void fresh_nonce(std::uint8_t nonce[NONCE_SIZE]) {
    constexpr int AT_ONCE = 1024;
    static thread_local std::uint8_t drawn[AT_ONCE * NONCE_SIZE];
    static thread_local int used = AT_ONCE;
    if (used == AT_ONCE) {
        randombytes_buf(drawn, sizeof drawn);
        used = 0;
    }
    std::memcpy(nonce, drawn + used * NONCE_SIZE, NONCE_SIZE);
    ++used;
}

int seal_rebind_key(const PoolSecret *secret, const std::uint8_t *sealed_data_key, long long number,
                    const std::uint8_t *old_sealed, int old_size, long long batch, long long line,
                    const KeyTag *tag, std::uint8_t *sealed) {
    DataKey data_key;
    std::uint8_t key[KEY_PAYLOAD_MAX];
    unsigned long long length = 0;
    bool opened = old_size >= SEALED_KEY_MIN && old_size <= SEALED_KEY_MAX &&
                  crypto_box_seal_open(data_key.key, sealed_data_key, SEALED_DATA_KEY_SIZE,
                                       secret->public_key, secret->secret_key) == 0 &&
                  crypto_aead_xchacha20poly1305_ietf_decrypt(
                      key, &length, nullptr, old_sealed + NONCE_SIZE,
                      static_cast<unsigned long long>(old_size - NONCE_SIZE), nullptr, 0,
                      old_sealed, data_key.key) == 0 &&
                  length >= 1 && length <= static_cast<unsigned long long>(KEY_PAYLOAD_MAX);
    int size = -1;
    if (opened) {
        std::uint8_t binding[BINDING_SIZE];
        key_binding(secret->public_key, batch, line, tag, binding);
        fresh_nonce(sealed);
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + NONCE_SIZE, nullptr, key, length,
                                                   binding, sizeof binding, nullptr, sealed,
                                                   data_key.key);
        size = static_cast<int>(length) + KEY_SEAL_OVERHEAD;
    } else {
        print_error("key %lld does not open with this pool's secret key: nothing upgraded", number);
    }
    sodium_memzero(key, sizeof key);
    sodium_memzero(&data_key, sizeof data_key);
    return size;
}

int seal_open_data_key(const PoolSecret *secret, const std::uint8_t sealed[SEALED_DATA_KEY_SIZE],
                       DataKey *data_key) {
    std::memcpy(data_key->sealed, sealed, SEALED_DATA_KEY_SIZE);
    if (crypto_box_seal_open(data_key->key, sealed, SEALED_DATA_KEY_SIZE, secret->public_key,
                             secret->secret_key) == 0)
        return 0;
    sodium_memzero(data_key, sizeof *data_key);
    print_error("a batch's data key does not open with this pool's secret key");
    return -1;
}

int seal_move_key(const PoolSecret *secret, const DataKey *from, long long from_batch,
                  const DataKey *to, long long to_batch, long long line, const KeyTag *tag,
                  const std::uint8_t *old, int old_size, std::uint8_t *sealed) {
    std::uint8_t key[KEY_PAYLOAD_MAX];
    std::uint8_t binding[BINDING_SIZE];
    key_binding(secret->public_key, from_batch, line, tag, binding);
    unsigned long long length = 0;
    bool opened = old_size >= SEALED_KEY_MIN && old_size <= SEALED_KEY_MAX &&
                  crypto_aead_xchacha20poly1305_ietf_decrypt(
                      key, &length, nullptr, old + NONCE_SIZE,
                      static_cast<unsigned long long>(old_size - NONCE_SIZE), binding,
                      sizeof binding, old, from->key) == 0 &&
                  length >= 1 && length <= static_cast<unsigned long long>(KEY_PAYLOAD_MAX);
    int size = -1;
    if (opened) {
        key_binding(secret->public_key, to_batch, line, tag, binding);
        fresh_nonce(sealed);
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + NONCE_SIZE, nullptr, key, length,
                                                   binding, sizeof binding, nullptr, sealed,
                                                   to->key);
        size = static_cast<int>(length) + KEY_SEAL_OVERHEAD;
    }
    sodium_memzero(key, sizeof key);
    return size;
}

void seal_public_hex(const PoolSecret *secret, char hex[POOL_PUBLIC_HEX_SIZE]) {
    encode_hex(secret->public_key, POOL_KEY_SIZE, hex, POOL_PUBLIC_HEX_SIZE);
}

void seal_new_data_key(const PoolSecret *secret, DataKey *data_key) {
    crypto_aead_xchacha20poly1305_ietf_keygen(data_key->key);
    crypto_box_seal(data_key->sealed, data_key->key, DATA_KEY_SIZE, secret->public_key);
}

void seal_key(const PoolSecret *secret, const DataKey *data_key, const std::uint8_t *key, int size,
              long long batch, long long line, KeyTag *tag, std::uint8_t *sealed) {
    crypto_generichash(tag->bytes, KEY_TAG_SIZE, key, static_cast<std::size_t>(size),
                       secret->tag_key, POOL_KEY_SIZE);
    std::uint8_t binding[BINDING_SIZE];
    key_binding(secret->public_key, batch, line, tag, binding);
    fresh_nonce(sealed);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed + NONCE_SIZE, nullptr, key,
                                               static_cast<std::size_t>(size), binding,
                                               sizeof binding, nullptr, sealed, data_key->key);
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

int seal_open_key(const PoolSecret *secret, const SealedKey *sealed, HidRequest *request, char *why,
                  int why_size) {
    std::uint8_t data_key[DATA_KEY_SIZE];
    if (open_grant(secret, sealed->data_key, sealed->batch, data_key) != 0) {
        sodium_memzero(data_key, sizeof data_key);
        print_error("batch %lld's grant to this station is not a grant of that batch boxed by the "
                    "pool's key this station pinned (forged, or made before: the pool's holder "
                    "upgrades the pool with init): nothing sent, nothing set aside",
                    sealed->batch);
        return KEY_NOT_GRANTED;
    }
    std::uint8_t binding[BINDING_SIZE];
    key_binding(secret->public_key, sealed->batch, sealed->line, &sealed->tag, binding);
    unsigned long long length = 0;
    bool opened = sealed->size >= SEALED_KEY_MIN && sealed->size <= SEALED_KEY_MAX &&
                  crypto_aead_xchacha20poly1305_ietf_decrypt(
                      request->payload, &length, nullptr, sealed->bytes + NONCE_SIZE,
                      static_cast<unsigned long long>(sealed->size - NONCE_SIZE), binding,
                      sizeof binding, sealed->bytes, data_key) == 0 &&
                  length >= 1 && length <= static_cast<unsigned long long>(KEY_PAYLOAD_MAX);
    sodium_memzero(data_key, sizeof data_key);
    // The tag is recomputed with the pool's tag key: a key sealed by whoever holds only a data
    // key (or planted with a grant of their own) can't have the right one.
    KeyTag tag;
    bool tagged =
        opened &&
        crypto_generichash(tag.bytes, KEY_TAG_SIZE, request->payload,
                           static_cast<std::size_t>(length), secret->tag_key, POOL_KEY_SIZE) == 0 &&
        sodium_memcmp(tag.bytes, sealed->tag.bytes, KEY_TAG_SIZE) == 0;
    sodium_memzero(&tag, sizeof tag);
    if (tagged)
        return static_cast<int>(length);
    sodium_memzero(request->payload, sizeof request->payload);
    std::snprintf(why, static_cast<std::size_t>(why_size), "%s",
                  opened ? "its keyed tag is not the one on record"
                         : "it does not open as the key of its row (batch, line and tag)");
    return KEY_NOT_ITS_ROW;
}

void wipe(void *bytes, std::size_t size) {
    sodium_memzero(bytes, size);
}
