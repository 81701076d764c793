// /dev/hidg0: the agent's USB HID gadget, a SOCK_SEQPACKET socket the test (or a station's
// hidraw) holds the other end of: one read is one report, one write one reply.
#include "sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

namespace devsim {

bool configure_gadget(char **words, int count) {
    if (strcmp(words[0], "hidg_fd") != 0 || count != 2)
        return false;
    sim.hidg_fd = atoi(words[1]);
    return true;
}

int open_gadget(const char *path, int flags) {
    if (path == nullptr || strcmp(path, "/dev/hidg0") != 0)
        return -2;
    if (sim.hidg_fd < 0)
        return fail(ENOENT);
    int fd = duplicate(sim.hidg_fd, flags);
    remember(fd, FD_HIDG, 0);
    log_op("open hidg0");
    return fd;
}

ssize_t gadget_read(int fd, void *buf, size_t count) {
    log_op("hidg read %lld", monotonic_ns());
    return real.read(fd, buf, count);
}

ssize_t gadget_write(int fd, const void *buf, size_t count) {
    // A host that went away gives EPIPE, as the gadget would, not a signal.
    ssize_t n = send(fd, buf, count, MSG_NOSIGNAL);
    log_op("hidg write %zd %lld", n, monotonic_ns());
    return n;
}

} // namespace devsim
