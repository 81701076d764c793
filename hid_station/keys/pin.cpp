// The pin of the pool's key, beside a station's secret key file (FILE.pin): the pool's signing
// key as the station took it once, authenticated under a key only the station's seed makes, so
// that a database writer can't swap the pool's key the station trusts.
#include "keys/pin.h"

#include "common/hex.h"
#include "keys/secret_file.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PIN_FILE = "the station's pin of the pool's key";
constexpr char PIN_DOMAIN[] = "hid_station pin of the pool's key 1\n";
// The key's 64 digits, a space, the authenticator's 64 digits and a newline: 130 bytes.
constexpr int PIN_TEXT_SIZE = 2 * POOL_KEY_SIZE + 1 + 2 * crypto_auth_BYTES + 1;
static_assert(crypto_auth_KEYBYTES == POOL_KEY_SIZE);

std::string pin_path(const char *path) {
    return std::string(path) + ".pin";
}

// The pin's authenticator of the key: what only the station's seed makes.
void pin_mac(const PoolSecret *secret, const std::uint8_t key[POOL_KEY_SIZE],
             std::uint8_t mac[crypto_auth_BYTES]) {
    // The - 1 leaves out the text's closing NUL. The leading line keeps this message apart from
    // the chain head's, which is authenticated under the same pin_key.
    std::uint8_t message[sizeof PIN_DOMAIN - 1 + POOL_KEY_SIZE];
    std::memcpy(message, PIN_DOMAIN, sizeof PIN_DOMAIN - 1);
    std::memcpy(message + sizeof PIN_DOMAIN - 1, key, POOL_KEY_SIZE);
    crypto_auth(mac, message, sizeof message, secret->pin_key);
}

} // namespace

// Returns 0 both for a pin that holds and for no pin at all; secret->pinned tells the two apart.
// It is cleared first, so a failed read leaves no earlier pin in force. secret->pin_key must be
// set before the call.
int pin_read(const char *path, PoolSecret *secret) {
    secret->pinned = false;
    std::string pin = pin_path(path);
    struct stat info {};
    if (lstat(pin.c_str(), &info) != 0 && errno == ENOENT)
        return 0;
    int fd = secret_file_open(pin.c_str(), PIN_FILE);
    if (fd < 0)
        return -1;
    // One byte more than a pin takes, so a longer file reads as 131 bytes and fails the length
    // test.
    char text[PIN_TEXT_SIZE + 1];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    std::uint8_t key[POOL_KEY_SIZE], mac[crypto_auth_BYTES], expected[crypto_auth_BYTES];
    // The length test comes first: after a short read the later places in text hold nothing that
    // was read.
    bool whole =
        got == PIN_TEXT_SIZE && text[2 * POOL_KEY_SIZE] == ' ' && text[PIN_TEXT_SIZE - 1] == '\n' &&
        decode_hex(text, 2 * POOL_KEY_SIZE, key, POOL_KEY_SIZE) == POOL_KEY_SIZE &&
        decode_hex(text + 2 * POOL_KEY_SIZE + 1, 2 * crypto_auth_BYTES, mac, crypto_auth_BYTES) ==
            crypto_auth_BYTES;
    if (whole)
        pin_mac(secret, key, expected);
    // expected is filled only when whole is true, hence the test order. The key goes into secret
    // only once its authenticator holds.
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

// Returns 0 with *made true for a new pin, and 0 with *made false when the same key was pinned
// already. Another key is refused, never replaced.
int seal_pin_pool_key(const char *path, PoolSecret *secret, const char *pool_hex, bool *made) {
    *made = false;
    std::uint8_t key[POOL_KEY_SIZE];
    std::uint8_t box_public[POOL_KEY_SIZE];
    // The conversion serves only as a check that the 32 bytes are a usable Ed25519 public key;
    // box_public isn't used afterwards.
    if (std::strlen(pool_hex) != 2 * POOL_KEY_SIZE ||
        decode_hex(pool_hex, 2 * POOL_KEY_SIZE, key, POOL_KEY_SIZE) != POOL_KEY_SIZE ||
        crypto_sign_ed25519_pk_to_curve25519(box_public, key) != 0) {
        print_error("the pool's key to pin is 64 hexadecimal digits of an Ed25519 public key, as "
                    "hid_station pool-key prints it");
        return -1;
    }
    // A damaged pin stops the call here instead of being overwritten by the new one.
    if (pin_read(path, secret) != 0)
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
    // Each encode_hex ends its digits with a NUL: the first at index 64, where the space then
    // goes, the second at 129, where the newline goes. The separators must therefore be set after
    // the digits before them.
    encode_hex(key, POOL_KEY_SIZE, text, 2 * POOL_KEY_SIZE + 1);
    text[2 * POOL_KEY_SIZE] = ' ';
    encode_hex(mac, crypto_auth_BYTES, text + 2 * POOL_KEY_SIZE + 1, 2 * crypto_auth_BYTES + 1);
    text[PIN_TEXT_SIZE - 1] = '\n';
    // The data is flushed before the rename gives it the pin's name, so a crash can't leave that
    // name on a partly stored file.
    bool written = write(fd, text, PIN_TEXT_SIZE) == PIN_TEXT_SIZE && fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno before the message is printed.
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
    // The secret in memory changes only after the file is in place, so a failed write leaves it
    // unpinned.
    std::memcpy(secret->pinned_key, key, POOL_KEY_SIZE);
    secret->pinned = true;
    *made = true;
    return 0;
}

// Gives an empty text when nothing is pinned, so hex can be read as a string either way.
void seal_pinned_hex(const PoolSecret *secret, char hex[STATION_PUBLIC_HEX_SIZE]) {
    if (!secret->pinned)
        hex[0] = '\0';
    else
        encode_hex(secret->pinned_key, POOL_KEY_SIZE, hex, STATION_PUBLIC_HEX_SIZE);
}
