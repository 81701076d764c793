/*
 * Keeps, in a small text file beside the station's secret key file, how far each chain was
 * written, and reads it back. Both public calls go through read_lines, which takes the file only
 * when the authenticator of each line holds; chain_head_keep then changes one line in memory and
 * has write_lines replace the whole file. Writers take turns through a lock file, while
 * chain_head_read takes no lock and relies on the rename to find either the old file or the new
 * one. A secret without a file name keeps no head, and both calls then return 0.
 */
#include "keys/chain_head.h"

#include "common/hex.h"
#include "keys/secret_file.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *HEAD_FILE = "the station's chain head";
constexpr char HEAD_DOMAIN[] = "hid_station chain head 1\n";
// More than any head file of a station's: a line is about 330 bytes, one for each pool.
constexpr int HEAD_FILE_MAX = 1 << 16;

struct HeadLine {
    std::string pool, station, hash;
    long long seq = 0;
};

std::string head_path(const PoolSecret *secret) {
    return std::string(secret->file) + ".head";
}

// The line's authenticator: what only the station's seed makes (under the key that
// authenticates its pin, for another message).
std::string line_mac(const PoolSecret *secret, const HeadLine &line) {
    // line.pool is the text as it stands in the file, "-" included, so writing and reading
    // authenticate the same bytes.
    std::string message = std::string(HEAD_DOMAIN) + line.pool + "\n" + line.station + "\n" +
                          std::to_string(line.seq) + "\n" + line.hash + "\n";
    std::uint8_t mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const std::uint8_t *>(message.data()), message.size(),
                secret->pin_key);
    char hex[2 * crypto_auth_BYTES + 1];
    encode_hex(mac, crypto_auth_BYTES, hex, sizeof hex);
    return hex;
}

// An empty pool would leave a line one field short, and the reading, which splits at spaces, would
// take the station for the pool.
std::string pool_field(const std::string &pool) {
    return pool.empty() ? "-" : pool;
}

// Reads the head file's lines. Returns 0 (none when there is no file), or -1 (printed).
int read_lines(const PoolSecret *secret, std::vector<HeadLine> *lines) {
    lines->clear();
    std::string path = head_path(secret);
    struct stat info {};
    // lstat looks at the name itself, so a link that leads nowhere isn't mistaken for a missing
    // file. Only ENOENT means no head is kept; after another error the open decides.
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT)
        return 0;
    int fd = secret_file_open(path.c_str(), HEAD_FILE);
    if (fd < 0)
        return -1;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < HEAD_FILE_MAX)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    std::istringstream in(text);
    std::string row;
    // got is 0 only at the end of the file and -1 after a read error. The size is tested again
    // because a file of 65536 bytes or more can also end with got at 0.
    bool whole = got == 0 && text.size() < HEAD_FILE_MAX;
    while (whole && std::getline(in, row)) {
        HeadLine line;
        std::string mac;
        std::istringstream fields(row);
        // One line that fails ends the loop and refuses the whole file. The authenticator's length
        // is tested before sodium_memcmp, which reads that many bytes from both strings.
        whole = static_cast<bool>(fields >> line.pool >> line.station >> line.seq >> line.hash >>
                                  mac) &&
                mac.size() == 2 * crypto_auth_BYTES &&
                sodium_memcmp(mac.data(), line_mac(secret, line).data(), mac.size()) == 0;
        lines->push_back(line);
    }
    if (whole)
        return 0;
    print_error("%s is no chain head of this station's (not made with its secret key, or "
                "damaged): a station whose head is lost can't tell its chain was cut short",
                path.c_str());
    return -1;
}

// Writes the lines whole under another name, then puts them in place. Returns 0, or -1
// (printed).
int write_lines(const PoolSecret *secret, const std::vector<HeadLine> &lines) {
    std::string path = head_path(secret);
    std::string fresh = path + ".new";
    // Clears what an interrupted write may have left under this name, since the creation below
    // fails when something is there.
    unlink(fresh.c_str());
    int fd = secret_file_create(fresh.c_str(), HEAD_FILE);
    if (fd == -2)
        print_error("can't make %s: something is there", fresh.c_str());
    if (fd < 0)
        return -1;
    std::string text;
    for (const HeadLine &line : lines)
        text += line.pool + " " + line.station + " " + std::to_string(line.seq) + " " + line.hash +
                " " + line_mac(secret, line) + "\n";
    // The fsync comes before the rename, so that after a crash the final name doesn't lead to data
    // that never reached the disk. A short write counts as a failure.
    bool written =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int error = errno;
    // close stands first in the condition, so the descriptor is released even when the write
    // failed.
    written = close(fd) == 0 && written;
    if (written && rename(fresh.c_str(), path.c_str()) != 0) {
        error = errno;
        written = false;
    }
    if (written)
        return 0;
    unlink(fresh.c_str());
    print_error("can't write %s: %s", path.c_str(), std::strerror(error));
    return -1;
}

} // namespace

int chain_head_read(const PoolSecret *secret, const std::string &pool, const std::string &station,
                    KeptHead *head) {
    std::vector<HeadLine> lines;
    if (secret->file[0] == '\0')
        return 0;
    if (read_lines(secret, &lines) != 0)
        return -1;
    for (const HeadLine &line : lines)
        if (line.pool == pool_field(pool) && line.station == station) {
            head->seq = line.seq;
            head->hash = line.hash;
            return 1;
        }
    return 0;
}

int chain_head_keep(const PoolSecret *secret, const std::string &pool, const std::string &station,
                    const KeptHead &head) {
    if (secret->file[0] == '\0')
        return 0;
    // The lock is a file of its own: the head file itself is replaced at each write.
    std::string lock_path = head_path(secret) + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // flock waits for the other holder. Reading, comparing and writing must be one step: otherwise
    // two processes could read the same lines, and the later rename would drop what the earlier
    // one wrote.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        print_error("can't lock %s: %s", lock_path.c_str(), std::strerror(errno));
        if (lock >= 0)
            close(lock);
        return -1;
    }
    std::vector<HeadLine> lines;
    int status = read_lines(secret, &lines);
    HeadLine *kept = nullptr;
    for (HeadLine &line : lines)
        if (line.pool == pool_field(pool) && line.station == station)
            kept = &line;
    // A new line starts at seq 0, so a head of seq 1 or more passes the test below and is written.
    // kept points into lines, which must not grow after this.
    if (status == 0 && kept == nullptr)
        kept = &lines.emplace_back(HeadLine{pool_field(pool), station, "", 0});
    // With 7 kept, a head of 5 or 7 changes nothing and still returns 0, while 8 is written.
    // status is tested first because kept may be null after a failed read.
    if (status == 0 && kept->seq < head.seq) {
        kept->seq = head.seq;
        kept->hash = head.hash;
        status = write_lines(secret, lines);
    }
    close(lock); // lets the lock go
    return status;
}
