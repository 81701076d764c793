// /dev/hidrawN: a station's HID devices, each a SOCK_SEQPACKET socket whose other end is an
// agent's gadget or the test. (The sysfs entries that tell each device's USB ids are a folder
// of the test's, mounted over /sys in the station's own mount namespace.)
#include "sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace devsim {

bool configure_hidraw(char **words, int count) {
    if (!strcmp(words[0], "hidraw") && count == 3 && atoi(words[1]) >= 0 &&
        atoi(words[1]) < MAX_HIDRAWS) {
        sim.hidraw_fd[atoi(words[1])] = atoi(words[2]);
        return true;
    }
    return false;
}

// The number of "/dev/hidrawN" (N in decimal, as the kernel names it: no leading zero), or -1.
static int hidraw_index_of(const char *path) {
    static const char prefix[] = "/dev/hidraw";
    if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *digits = path + sizeof prefix - 1;
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0'))
        return -1;
    int number = 0;
    for (const char *digit = digits; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        number = number * 10 + (*digit - '0');
        if (number >= MAX_HIDRAWS)
            return -1;
    }
    return number;
}

int open_hidraw(const char *path, int flags) {
    int hidraw = hidraw_index_of(path);
    if (hidraw < 0)
        return -2;
    if (sim.hidraw_fd[hidraw] < 0)
        return fail(ENOENT);
    int fd = duplicate(sim.hidraw_fd[hidraw], flags);
    remember(fd, FD_HIDRAW, hidraw);
    log_op("open hidraw%d", hidraw);
    return fd;
}

ssize_t hidraw_write(int fd, const void *buf, size_t count) {
    ssize_t n = send(fd, buf, count, MSG_NOSIGNAL);
    log_op("hidraw write %zd", n);
    return n;
}

} // namespace devsim
