// Reading a file of keys into the pool, between the keys (each line read, opened or sealed) and
// the record (each sealed key streamed into the import). The file is read through fixed buffers,
// wiped once read: no key of it stays in memory.
#include "commands/import_file.h"

#include "common/progress.h"
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Longer than any key line (a sealed key of 510 bytes is 1,116 digits), spaces included.
constexpr int LINE_CHARS_MAX = 4096;

// The file as it is read: a chunk of it, and the line being taken out of it.
struct Reader {
    int fd = -1;
    char chunk[1 << 16];
    int at = 0, end = 0;
    char line[LINE_CHARS_MAX];
    int length = 0;
    bool too_long = false;
    long long number = 0;
    long long read_bytes = 0; // of the file, so far
};

// Takes the next line into reader->line. Returns 1 with a line, 0 at the end of the file, or -1
// (printed).
int next_line(Reader *reader, const char *path) {
    reader->length = 0;
    reader->too_long = false;
    bool any = false;
    for (;;) {
        if (reader->at == reader->end) {
            ssize_t got = read(reader->fd, reader->chunk, sizeof reader->chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                print_error("can't read %s: %s", path, std::strerror(errno));
                return -1;
            }
            if (got == 0)
                break;
            reader->at = 0;
            reader->end = static_cast<int>(got);
            reader->read_bytes += got;
        }
        char c = reader->chunk[reader->at++];
        any = true;
        if (c == '\n')
            break;
        // A line longer than any key's ends the reading at once: the import is refused, and a
        // line that never ends (/dev/zero, a stream of digits) is not read for ever.
        if (reader->length == LINE_CHARS_MAX) {
            reader->too_long = true;
            break;
        }
        reader->line[reader->length++] = c;
    }
    if (!any)
        return 0;
    ++reader->number;
    return 1;
}

// What one line gives: the key in the clear in key (KEY_PAYLOAD_MAX), and its length; 0 for a
// blank line, or -1 (printed).
int read_key(const Reader *reader, const PoolSecret *secret, const char *path, KeyForm form,
             std::uint8_t *key) {
    std::uint8_t bytes[KEY_LINE_BYTES_MAX];
    int size = 0;
    const char *why =
        form == KeyForm::HEX ? "longer than 510 bytes" : "longer than a sealed key of 510 bytes";
    KeyLine kind = reader->too_long ? KeyLine::MALFORMED
                                    : parse_key_line({reader->line, std::size_t(reader->length)},
                                                     form, bytes, &size, &why);
    int length = 0;
    // A sealed box for this pool opens with its secret key (a plain key of that length would
    // not): such a line in a file of plain keys is a supplier's file imported without --sealed.
    if (kind == KeyLine::KEY && form == KeyForm::HEX &&
        seal_open_supplied(secret, bytes, size, key) > 0) {
        wipe(key, KEY_PAYLOAD_MAX);
        why = "a key sealed to this pool's public key: import the file with --sealed";
        kind = KeyLine::MALFORMED;
    } else if (kind == KeyLine::KEY && form == KeyForm::HEX) {
        std::memcpy(key, bytes, static_cast<std::size_t>(size));
        length = size;
    } else if (kind == KeyLine::KEY) {
        length = seal_open_supplied(secret, bytes, size, key);
        if (length == 0) {
            why = "not sealed to this pool's public key";
            kind = KeyLine::MALFORMED;
        }
    }
    wipe(bytes, sizeof bytes);
    if (kind == KeyLine::MALFORMED) {
        print_error("%s: line %lld: %s", path, reader->number, why);
        return -1;
    }
    return length;
}

// Streams the file's keys into the import. Returns the number of keys, or -1 (printed; the
// import is given up).
long long stream_keys(KeyStore *store, const PoolSecret *secret, const DataKey *data_key,
                      Reader *reader, const char *path, KeyForm form, KeyImport *import,
                      Progress *progress) {
    long long keys = 0;
    int got = 0;
    while ((got = next_line(reader, path)) == 1) {
        std::uint8_t key[KEY_PAYLOAD_MAX];
        int length = read_key(reader, secret, path, form, key);
        wipe(reader->line, sizeof reader->line);
        if (length < 0) {
            store_import_abort(store, import);
            return -1;
        }
        if (length == 0)
            continue;
        KeyTag tag;
        std::uint8_t sealed[SEALED_KEY_MAX];
        seal_key(secret, data_key, key, length, store_import_batch(import), reader->number, &tag,
                 sealed);
        wipe(key, sizeof key);
        // On failure the import is given up already.
        if (store_import_add(store, import, reader->number, &tag, sealed,
                             length + KEY_SEAL_OVERHEAD) != 0)
            return -1;
        ++keys;
        progress_show(progress, keys, reader->read_bytes - (reader->end - reader->at));
    }
    progress_end(progress, keys);
    if (got == 0 && keys == 0)
        print_error("%s: no key in the file", path);
    if (got < 0 || keys == 0) {
        store_import_abort(store, import);
        return -1;
    }
    return keys;
}

} // namespace

long long import_key_file(KeyStore *store, const PoolSecret *secret, const char *path, KeyForm form,
                          bool check, bool progress_asked, const char *now, long long *batch) {
    // An import is once per process; its buffers are too big for a stack.
    static Reader reader;
    reader = Reader{};
    reader.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) {
        print_error("can't open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // How far the file is read tells how far the import is (a pipe's end is not known).
    struct stat file = {};
    long long size = fstat(reader.fd, &file) == 0 && S_ISREG(file.st_mode) ? file.st_size : 0;
    Progress progress;
    progress_start(&progress, check ? "checking" : "reading and sealing", "keys", size,
                   progress_asked);
    DataKey data_key;
    seal_new_data_key(secret, &data_key);
    // The batch's data key goes to every station the pool's key enrolled and did not revoke,
    // boxed to it from the pool's key, naming the batch; a station only the database lists gets
    // nothing.
    char pool_hex[STATION_PUBLIC_HEX_SIZE];
    seal_station_hex(secret, pool_hex);
    std::vector<StationRecord> stations;
    std::vector<Grant> grants;
    long long keys = -1;
    KeyImport *import =
        store_counted_stations(store, pool_hex, &stations) == 0
            ? store_import_begin(store, data_key.sealed, grants, pool_hex, now, path, check)
            : nullptr;
    bool granted = import != nullptr;
    for (const StationRecord &station : stations) {
        if (!granted || check || !station.revoked_at.empty())
            continue;
        grants.push_back(Grant{station.name, {}});
        granted = seal_grant_new_data_key(secret, &data_key, station.public_key.c_str(),
                                          store_import_batch(import), grants.back().sealed) == 0;
    }
    if (import != nullptr && !granted)
        store_import_abort(store, import);
    if (granted &&
        stream_keys(store, secret, &data_key, &reader, path, form, import, &progress) > 0)
        keys = store_import_finish(store, import, path, now);
    *batch = import != nullptr ? store_import_batch(import) : 0;
    close(reader.fd);
    wipe(&reader, sizeof reader);
    wipe(&data_key, sizeof data_key);
    return keys;
}
