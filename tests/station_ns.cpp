// station_ns SYS_DIR [NAME=VALUE]... COMMAND [ARG]...: runs COMMAND in a mount namespace of its
// own whose /sys is SYS_DIR, a small tree the test made of the station's USB hidraw devices, and
// whose /run is empty but for udev's control socket path, so that libudev takes it that a udev
// daemon runs and listens to udev's event messages, which the test sends. The NAME=VALUE words
// are set for COMMAND alone, as env(1) sets them (a preloaded device stand-in must not come into
// this tool). Needs root (CI and the test command run as root).
//
// Every start of a station program in the tests goes through here, so it is one program and one
// exec, not a shell calling unshare, mount and mkdir. Exit status as env(1): 125 when the
// namespace could not be made, 126 or 127 when COMMAND could not be run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSetUpFailed = 125;

// Prints what failed and why; returns false for the caller to hand on.
bool failed(const char *what, const char *path) {
    std::fprintf(stderr, "station_ns: %s %s: %s\n", what, path, std::strerror(errno));
    return false;
}

// The namespace: nothing mounted here reaches the machine's, SYS_DIR on /sys, an empty /run with
// udev's control path in it.
bool make_station_mounts(const char *sys_dir) {
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare", "mount namespace");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("make private", "/");
    if (mount(sys_dir, "/sys", nullptr, MS_BIND, nullptr) != 0)
        return failed("bind on /sys", sys_dir);
    if (mount("station_run", "/run", "tmpfs", 0, nullptr) != 0)
        return failed("mount tmpfs on", "/run");
    if (mkdir("/run/udev", 0755) != 0)
        return failed("mkdir", "/run/udev");
    int fd = open("/run/udev/control", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed("create", "/run/udev/control");
    close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: station_ns SYS_DIR [NAME=VALUE]... COMMAND [ARG]...\n");
        return kSetUpFailed;
    }
    if (!make_station_mounts(argv[1]))
        return kSetUpFailed;
    int command = 2;
    for (; command < argc && std::strchr(argv[command], '=') != nullptr; ++command)
        putenv(argv[command]);
    if (command == argc) {
        std::fprintf(stderr, "station_ns: no command\n");
        return kSetUpFailed;
    }
    execvp(argv[command], argv + command);
    int status = errno == ENOENT ? 127 : 126;
    failed("exec", argv[command]);
    return status;
}
