// /proc/mtd: the MTD listing, read from a file of the test's.
#include "sim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace devsim {

bool configure_listing(char **words, int count) {
    if (strcmp(words[0], "proc_mtd") != 0 || count != 2)
        return false;
    // The path goes through "%s", so a percent sign in it stays literal; one longer than PATH_SIZE
    // - 1 (511) characters is cut short.
    snprintf(sim.proc_mtd, sizeof sim.proc_mtd, "%s", words[1]);
    return true;
}

bool is_listing(const char *path) {
    return path != nullptr && !strcmp(path, "/proc/mtd");
}

int open_listing(const char *path, int flags) {
    if (!is_listing(path))
        return -2;
    log_op("open proc_mtd");
    if (sim.proc_mtd[0] == '\0')
        return fail(ENOENT);
    // Only the access mode and O_CLOEXEC pass: without O_CREAT and O_TRUNC the open needs no mode
    // argument and cannot create or empty the test's file.
    return real.open(sim.proc_mtd, flags & (O_ACCMODE | O_CLOEXEC));
}

FILE *fopen_listing(const char *mode) {
    log_op("open proc_mtd");
    if (sim.proc_mtd[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return real.fopen(sim.proc_mtd, mode);
}

} // namespace devsim
