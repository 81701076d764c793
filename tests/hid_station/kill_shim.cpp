// A stand-in for the station's tests, preloaded into the real, unmodified hid_station: the process
// dies at once (_exit, as a kill -9 or a crash would leave it: what it wrote is in the files, what
// it had not synced may be half there) just before its Nth call of fsync or fdatasync, N from
// STATION_KILL_AT, counted over every such call the process makes (SQLite's commits, the station's
// own files). The death is told first, as one line in the file STATION_KILL_TOLD (the call, its
// number and the file it was to sync), so that a test knows it came.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::atomic<long> calls{0};

// Dies here when this call is the one (told first).
void die_if_now(const char *what, int fd) {
    const char *at = std::getenv("STATION_KILL_AT");
    long n = ++calls;
    if (at == nullptr || n != std::atol(at))
        return;
    char link[64], path[PATH_MAX] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t size = readlink(link, path, sizeof path - 1);
    path[size > 0 ? size : 0] = '\0';
    if (const char *told = std::getenv("STATION_KILL_TOLD")) {
        if (FILE *file = std::fopen(told, "a")) {
            std::fprintf(file, "killed before %s %ld of %s\n", what, n, path);
            std::fclose(file);
        }
    }
    _exit(137);
}

template <typename F> F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    die_if_now("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    die_if_now("fdatasync", fd);
    return real(fd);
}
}
