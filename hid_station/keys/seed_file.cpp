// The secret key file: the seed a station's keys (and the pool's, for its holder) derive from,
// in a file of its own or wrapped by a token's key.
#include "keys/seed_file.h"

#include "keys/secret_file.h"
#include "keys/token.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(POOL_KEY_SIZE == TOKEN_SECRET_SIZE);

namespace {

// The secret key file, as messages name it. A token-wrapped file also binds its wrapping to this
// text: it must stay as it is, or wrapped files would no longer open.
constexpr const char *SECRET_FILE = "the pool's secret key";

} // namespace

int seed_file_read(const char *path, std::uint8_t seed[POOL_KEY_SIZE]) {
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

int seed_file_make(const char *path, std::uint8_t seed[POOL_KEY_SIZE]) {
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
