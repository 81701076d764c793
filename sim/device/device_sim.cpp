// The simulated device, preloaded into the program under test: the settings, the log, and
// the entry points of the calls it stands in for, which hand each device path or descriptor to
// its device (gadget.cpp, hidraw.cpp, mtd_listing.cpp, flash.cpp).
//
// DEVSIM_CONFIG names a file of lines:
//   log PATH                 operations are appended here, one line each ("loaded" first)
//   hidg_fd N                /dev/hidg0 is a duplicate of inherited descriptor N (a
//                            SOCK_SEQPACKET socket: one read is one report, one write one reply)
//   hidraw N FD              /dev/hidrawN (N below 64, as the kernel numbers them), a host's
//                            HID device, is a duplicate of inherited descriptor FD (a
//                            SOCK_SEQPACKET socket whose other end is the agent's gadget or
//                            the test)
//   proc_mtd PATH            /proc/mtd reads this file
//   mtd N PATH ERASESIZE     /dev/mtdN is NOR flash backed by the image file PATH
//   nand N PATH ERASESIZE PAGESIZE
//                            /dev/mtdN is NAND flash: writes must be whole pages (else EINVAL)
//   fault bad N K            NAND block K is bad: MEMGETBADBLOCK says so, erasing it fails (EIO)
//   fault open N             /dev/mtdN can't be opened (ENODEV)
//   fault getinfo N          MEMGETINFO fails (EIO)
//   fault erase N K          erasing block K fails (EIO)
//   fault write N            every write fails (EIO)
//   fault read N             every read fails (EIO)
//   fault readback N K       block K reads back with every byte's lowest bit flipped
//   skip_sleep               usleep returns at once (benchmarks only; logged as "sleep skipped")
// Any other line (a misspelt fault word, a fault without its block), or settings that can't be
// read, end the program under test at once, with the reason on standard error.
// A program can also load settings itself, by calling devsim_load(PATH).
// An erase sets a whole erase block to 0xff, a write can only clear bits.
#include "sim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace devsim {

Simulator sim;
RealCalls real;

template <typename Fn> static void resolve(Fn *slot, const char *name) {
    *slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve_all() {
    if (real.close != nullptr)
        return;
    resolve(&real.open, "open64");
    resolve(&real.openat, "openat64");
    resolve(&real.fopen, "fopen64");
    resolve(&real.ioctl, "ioctl");
    resolve(&real.read, "read");
    resolve(&real.write, "write");
    resolve(&real.pread64, "pread64");
    resolve(&real.pwrite64, "pwrite64");
    resolve(&real.lseek64, "lseek64");
    resolve(&real.close, "close");
    resolve(&real.usleep, "usleep");
}

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

[[gnu::format(printf, 1, 2)]] void log_op(const char *format, ...) {
    if (sim.log_fd < 0)
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    ssize_t written = real.write(sim.log_fd, line, static_cast<size_t>(n));
    (void)written;
}

int fail(int error) {
    errno = error;
    return -1;
}

// --- configuration ---

// Reads one settings line. Returns false when the device knows no such setting.
static bool configure_line(char *line) {
    char *words[6] = {};
    int count = 0;
    for (char *save = nullptr, *word = strtok_r(line, " \t\r", &save); word && count < 6;
         word = strtok_r(nullptr, " \t\r", &save))
        words[count++] = word;
    if (count == 0)
        return true;
    if (!strcmp(words[0], "log") && count == 2) {
        sim.log_fd = real.open(words[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return true;
    }
    if (!strcmp(words[0], "skip_sleep") && count == 1) {
        sim.skip_sleep = true;
        return true;
    }
    return configure_gadget(words, count) || configure_hidraw(words, count) ||
           configure_listing(words, count) || configure_flash(words, count);
}

// Settings that can't be read, or a line the device does not know (a typo in a fault, say),
// end the program under test at once: run on other settings, a test would check nothing.
[[noreturn]] static void refuse_settings(const char *path, const char *why) {
    fprintf(stderr, "device_sim: %s: %s\n", path, why);
    abort();
}

static void load_configuration(const char *path) {
    resolve_all();
    if (sim.log_fd >= 0)
        real.close(sim.log_fd);
    sim = Simulator{};
    reset_flash();
    if (path == nullptr)
        return;
    int fd = real.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        refuse_settings(path, strerror(errno));
    static char text[16384];
    ssize_t n = real.read(fd, text, sizeof text);
    int error = errno;
    real.close(fd);
    if (n < 0 || n == static_cast<ssize_t>(sizeof text))
        refuse_settings(path, n < 0 ? strerror(error) : "longer than the device reads");
    text[n] = '\0';
    int number = 1;
    for (char *line = text, *end = nullptr; line != nullptr; line = end, ++number) {
        end = strchr(line, '\n');
        if (end != nullptr)
            *end++ = '\0';
        char shown[256];
        snprintf(shown, sizeof shown, "line %d, an unknown setting: %.200s", number, line);
        if (!configure_line(line))
            refuse_settings(path, shown);
    }
    log_op("loaded pid %d", static_cast<int>(getpid()));
}

[[gnu::constructor]] static void load_configuration_from_environment() {
    load_configuration(getenv("DEVSIM_CONFIG"));
}

// --- which device a descriptor is ---

FdKind kind_of(int fd) {
    return fd >= 0 && fd < MAX_FDS ? sim.fd_kind[fd] : FD_OTHER;
}

void remember(int fd, FdKind kind, long index) {
    if (fd >= 0 && fd < MAX_FDS) {
        sim.fd_kind[fd] = kind;
        sim.fd_mtd[fd] = static_cast<std::uint8_t>(index);
    }
}

int duplicate(int fd, int flags) {
    return fcntl(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
}

// Opens a simulated device. Returns -2 when path is not one, so the caller opens it for real.
static int open_device(const char *path, int flags) {
    int fd = open_listing(path, flags);
    if (fd == -2)
        fd = open_gadget(path, flags);
    if (fd == -2)
        fd = open_hidraw(path, flags);
    if (fd == -2)
        fd = open_flash(path, flags);
    return fd;
}

static off64_t position(int fd) {
    return real.lseek64(fd, 0, SEEK_CUR);
}

// Moves the descriptor past what a read or write from position at transferred; returns n.
static ssize_t advanced(int fd, off64_t at, ssize_t n) {
    if (n > 0)
        real.lseek64(fd, at + n, SEEK_SET);
    return n;
}

static int do_open(const char *path, int flags, mode_t mode) {
    resolve_all();
    int fd = open_device(path, flags);
    return fd != -2 ? fd : real.open(path, flags, mode);
}

static int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
    resolve_all();
    int fd = path != nullptr && path[0] == '/' ? open_device(path, flags) : -2;
    return fd != -2 ? fd : real.openat(dirfd, path, flags, mode);
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

static FILE *do_fopen(const char *path, const char *mode) {
    resolve_all();
    return is_listing(path) ? fopen_listing(mode) : real.fopen(path, mode);
}

static ssize_t do_read(int fd, void *buf, size_t count) {
    resolve_all();
    switch (kind_of(fd)) {
    case FD_HIDG:
        return gadget_read(fd, buf, count);
    case FD_HIDRAW:
        return real.read(fd, buf, count);
    case FD_MTD: {
        off64_t at = position(fd);
        return advanced(fd, at, flash_read_at(fd, buf, count, at));
    }
    default:
        return real.read(fd, buf, count);
    }
}

static ssize_t do_pread(int fd, void *buf, size_t count, off64_t offset) {
    resolve_all();
    return kind_of(fd) == FD_MTD ? flash_read_at(fd, buf, count, offset)
                                 : real.pread64(fd, buf, count, offset);
}

static ssize_t do_pwrite(int fd, const void *buf, size_t count, off64_t offset) {
    resolve_all();
    return kind_of(fd) == FD_MTD ? flash_write_at(fd, buf, count, offset)
                                 : real.pwrite64(fd, buf, count, offset);
}

static int do_ioctl(int fd, unsigned long request, va_list args) {
    resolve_all();
    void *arg = va_arg(args, void *);
    return kind_of(fd) == FD_MTD ? flash_ioctl(fd, request, arg) : real.ioctl(fd, request, arg);
}

} // namespace devsim

using namespace devsim;

// --- the entry points glibc offers for these calls ---

extern "C" {

// For a program that sets its device up itself (a fuzz target): replaces all settings.
void devsim_load(const char *config_path) {
    load_configuration(config_path);
}

int usleep(useconds_t microseconds) {
    resolve_all();
    if (sim.skip_sleep) {
        log_op("sleep %u skipped", static_cast<unsigned>(microseconds));
        return 0;
    }
    return real.usleep(microseconds);
}

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(path, flags, mode);
}

int __open_2(const char *path, int flags) {
    return do_open(path, flags, 0);
}
int __open64_2(const char *path, int flags) {
    return do_open(path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_openat(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags) {
    return do_openat(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char *path, int flags) {
    return do_openat(dirfd, path, flags, 0);
}

FILE *fopen(const char *path, const char *mode) {
    return do_fopen(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
    return do_fopen(path, mode);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    int result = do_ioctl(fd, request, args);
    va_end(args);
    return result;
}

int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    int result = do_ioctl(fd, request, args);
    va_end(args);
    return result;
}

ssize_t read(int fd, void *buf, size_t count) {
    return do_read(fd, buf, count);
}
ssize_t __read_chk(int fd, void *buf, size_t count, size_t) {
    return do_read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count) {
    resolve_all();
    switch (kind_of(fd)) {
    case FD_HIDG:
        return gadget_write(fd, buf, count);
    case FD_HIDRAW:
        return hidraw_write(fd, buf, count);
    case FD_MTD: {
        off64_t at = position(fd);
        return advanced(fd, at, flash_write_at(fd, buf, count, at));
    }
    default:
        return real.write(fd, buf, count);
    }
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    return do_pread(fd, buf, count, offset);
}
ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    return do_pread(fd, buf, count, offset);
}
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t) {
    return do_pread(fd, buf, count, offset);
}
ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t) {
    return do_pread(fd, buf, count, offset);
}
ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    return do_pwrite(fd, buf, count, offset);
}
ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
    return do_pwrite(fd, buf, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    resolve_all();
    return static_cast<off_t>(real.lseek64(fd, offset, whence));
}
off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    resolve_all();
    return real.lseek64(fd, offset, whence);
}

int close(int fd) {
    resolve_all();
    if (kind_of(fd) == FD_MTD)
        close_flash(fd);
    remember(fd, FD_OTHER, 0);
    return real.close(fd);
}

} // extern "C"
