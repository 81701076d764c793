// The simulated device, preloaded into the program under test.
//
// DEVSIM_CONFIG names a file of lines:
//   log PATH                 operations are appended here, one line each ("loaded" first)
//   hidg_fd N                /dev/hidg0 is a duplicate of inherited descriptor N (a
//                            SOCK_SEQPACKET socket: one read is one report, one write one reply)
//   hidraw N FD              /dev/hidrawN, a host's HID device, is a duplicate of inherited
//                            descriptor FD (a SOCK_SEQPACKET socket whose other end is the
//                            agent's gadget or the test)
//   map PREFIX DIR           paths under PREFIX open from DIR instead (/sys/class/hidraw)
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
// A program can also load settings itself, by calling devsim_load(PATH).
// An erase sets a whole erase block to 0xff, a write can only clear bits.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int MAX_FDS = 1024;
constexpr int MAX_MTDS = 100;
constexpr int PATH_SIZE = 512;

struct FlashSim {
    bool present;
    char image[PATH_SIZE];
    std::uint32_t erasesize;
    std::uint32_t pagesize; // 0 on NOR
    long bad_block;         // -1: none
    bool fail_open, fail_getinfo, fail_write, fail_read;
    long fail_erase_block;   // -1: none
    long bad_readback_block; // -1: none
};

enum FdKind : std::uint8_t { FD_OTHER, FD_HIDG, FD_HIDRAW, FD_MTD };

constexpr int MAX_HIDRAWS = 8;
constexpr int MAX_MAPS = 4;

struct PathMap {
    char prefix[PATH_SIZE];
    char dir[PATH_SIZE];
};

struct Simulator {
    int log_fd = -1;
    bool skip_sleep = false;
    int hidg_fd = -1;
    int hidraw_fd[MAX_HIDRAWS] = {-1, -1, -1, -1, -1, -1, -1, -1};
    PathMap maps[MAX_MAPS] = {};
    char proc_mtd[PATH_SIZE] = {};
    FlashSim mtd[MAX_MTDS] = {};
    FdKind fd_kind[MAX_FDS] = {};
    std::uint8_t fd_mtd[MAX_FDS] = {};
};

Simulator sim;

// The next definitions of the calls we stand in for: glibc's (or a sanitizer's).
struct RealCalls {
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    FILE *(*fopen)(const char *, const char *);
    DIR *(*opendir)(const char *);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pread64)(int, void *, size_t, off64_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    off64_t (*lseek64)(int, off64_t, int);
    int (*close)(int);
    int (*usleep)(useconds_t);
};
RealCalls real;

template <typename Fn> void resolve(Fn *slot, const char *name) {
    *slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve_all() {
    if (real.close != nullptr)
        return;
    resolve(&real.open, "open64");
    resolve(&real.openat, "openat64");
    resolve(&real.fopen, "fopen64");
    resolve(&real.opendir, "opendir");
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

// --- configuration ---

FlashSim *flash_at(long index) {
    return index >= 0 && index < MAX_MTDS ? &sim.mtd[index] : nullptr;
}

void configure_line(char *line) {
    char *words[6] = {};
    int count = 0;
    for (char *save = nullptr, *word = strtok_r(line, " \t\r\n", &save); word && count < 6;
         word = strtok_r(nullptr, " \t\r\n", &save))
        words[count++] = word;
    if (count == 0)
        return;
    const char *key = words[0];
    if (!strcmp(key, "log") && count == 2) {
        sim.log_fd = real.open(words[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else if (!strcmp(key, "hidg_fd") && count == 2) {
        sim.hidg_fd = atoi(words[1]);
    } else if (!strcmp(key, "hidraw") && count == 3 && atoi(words[1]) >= 0 &&
               atoi(words[1]) < MAX_HIDRAWS) {
        sim.hidraw_fd[atoi(words[1])] = atoi(words[2]);
    } else if (!strcmp(key, "map") && count == 3) {
        for (PathMap &map : sim.maps)
            if (map.prefix[0] == '\0') {
                snprintf(map.prefix, sizeof map.prefix, "%s", words[1]);
                snprintf(map.dir, sizeof map.dir, "%s", words[2]);
                break;
            }
    } else if (!strcmp(key, "skip_sleep") && count == 1) {
        sim.skip_sleep = true;
    } else if (!strcmp(key, "proc_mtd") && count == 2) {
        snprintf(sim.proc_mtd, sizeof sim.proc_mtd, "%s", words[1]);
    } else if (((!strcmp(key, "mtd") && count == 4) || (!strcmp(key, "nand") && count == 5)) &&
               flash_at(atol(words[1]))) {
        FlashSim *flash = flash_at(atol(words[1]));
        flash->present = true;
        snprintf(flash->image, sizeof flash->image, "%s", words[2]);
        flash->erasesize = static_cast<std::uint32_t>(strtoul(words[3], nullptr, 0));
        flash->pagesize =
            count == 5 ? static_cast<std::uint32_t>(strtoul(words[4], nullptr, 0)) : 0;
    } else if (!strcmp(key, "fault") && count >= 3 && flash_at(atol(words[2]))) {
        FlashSim *flash = flash_at(atol(words[2]));
        const char *what = words[1];
        long block = count >= 4 ? atol(words[3]) : -1;
        if (!strcmp(what, "open"))
            flash->fail_open = true;
        else if (!strcmp(what, "getinfo"))
            flash->fail_getinfo = true;
        else if (!strcmp(what, "write"))
            flash->fail_write = true;
        else if (!strcmp(what, "read"))
            flash->fail_read = true;
        else if (!strcmp(what, "erase"))
            flash->fail_erase_block = block;
        else if (!strcmp(what, "readback"))
            flash->bad_readback_block = block;
        else if (!strcmp(what, "bad"))
            flash->bad_block = block;
    }
}

void load_configuration(const char *path) {
    resolve_all();
    if (sim.log_fd >= 0)
        real.close(sim.log_fd);
    sim = Simulator{};
    for (FlashSim &flash : sim.mtd)
        flash.fail_erase_block = flash.bad_readback_block = flash.bad_block = -1;
    if (path == nullptr)
        return;
    int fd = real.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    static char text[16384];
    ssize_t n = real.read(fd, text, sizeof text - 1);
    real.close(fd);
    if (n <= 0)
        return;
    text[n] = '\0';
    for (char *save = nullptr, *line = strtok_r(text, "\n", &save); line;
         line = strtok_r(nullptr, "\n", &save))
        configure_line(line);
    log_op("loaded pid %d", static_cast<int>(getpid()));
}

[[gnu::constructor]] void load_configuration_from_environment() {
    load_configuration(getenv("DEVSIM_CONFIG"));
}

// --- which device a path or descriptor is ---

// The flash index of "/dev/mtdN", or -1.
long mtd_index_of(const char *path) {
    static const char prefix[] = "/dev/mtd";
    if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *digits = path + sizeof prefix - 1;
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 3)
        return -1;
    return atol(digits);
}

bool is_hidg(const char *path) {
    return path != nullptr && !strcmp(path, "/dev/hidg0");
}

// The number of "/dev/hidrawN", or -1.
int hidraw_index_of(const char *path) {
    static const char prefix[] = "/dev/hidraw";
    if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *digit = path + sizeof prefix - 1;
    if (digit[0] < '0' || digit[0] > '9' || digit[1] != '\0' || digit[0] - '0' >= MAX_HIDRAWS)
        return -1;
    return digit[0] - '0';
}

// Where a mapped path really is: copied into out and true, or false when it is not mapped.
bool mapped_path(const char *path, char *out, size_t size) {
    if (path == nullptr)
        return false;
    for (const PathMap &map : sim.maps) {
        size_t length = strlen(map.prefix);
        if (length != 0 && !strncmp(path, map.prefix, length) &&
            (path[length] == '\0' || path[length] == '/')) {
            snprintf(out, size, "%s%s", map.dir, path + length);
            return true;
        }
    }
    return false;
}

FdKind kind_of(int fd) {
    return fd >= 0 && fd < MAX_FDS ? sim.fd_kind[fd] : FD_OTHER;
}

FlashSim &flash_of(int fd) {
    return sim.mtd[sim.fd_mtd[fd]];
}

void remember(int fd, FdKind kind, long index) {
    if (fd >= 0 && fd < MAX_FDS) {
        sim.fd_kind[fd] = kind;
        sim.fd_mtd[fd] = static_cast<std::uint8_t>(index);
    }
}

void describe_flags(int flags, char *text, size_t size) {
    const char *access = (flags & O_ACCMODE) == O_RDWR     ? "O_RDWR"
                         : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                           : "O_RDONLY";
    int rest = flags & ~(O_ACCMODE | O_LARGEFILE | O_CLOEXEC);
    bool sync = (rest & O_SYNC) == O_SYNC;
    if (sync)
        rest &= ~O_SYNC;
    snprintf(text, size, "%s%s", access, sync ? "|O_SYNC" : "");
    if (rest != 0)
        snprintf(text + strlen(text), size - strlen(text), "|0x%x", rest);
}

// Opens a simulated device. Returns -2 when path is not one, so the caller opens it for real.
int open_device(const char *path, int flags) {
    if (path != nullptr && !strcmp(path, "/proc/mtd")) {
        log_op("open proc_mtd");
        if (sim.proc_mtd[0] == '\0') {
            errno = ENOENT;
            return -1;
        }
        return real.open(sim.proc_mtd, flags & (O_ACCMODE | O_CLOEXEC));
    }
    if (is_hidg(path)) {
        if (sim.hidg_fd < 0) {
            errno = ENOENT;
            return -1;
        }
        int fd = fcntl(sim.hidg_fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
        remember(fd, FD_HIDG, 0);
        log_op("open hidg0");
        return fd;
    }
    int hidraw = hidraw_index_of(path);
    if (hidraw >= 0) {
        if (sim.hidraw_fd[hidraw] < 0) {
            errno = ENOENT;
            return -1;
        }
        int fd = fcntl(sim.hidraw_fd[hidraw], (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
        remember(fd, FD_HIDRAW, hidraw);
        log_op("open hidraw%d", hidraw);
        return fd;
    }
    char real_path[PATH_SIZE];
    if (mapped_path(path, real_path, sizeof real_path))
        return real.open(real_path, flags);
    long index = mtd_index_of(path);
    if (index < 0)
        return -2;
    char flag_text[64];
    describe_flags(flags, flag_text, sizeof flag_text);
    FlashSim *flash = flash_at(index);
    if (flash == nullptr || !flash->present || flash->fail_open) {
        log_op("open mtd%ld %s failed", index, flag_text);
        errno = flash != nullptr && flash->fail_open ? ENODEV : ENOENT;
        return -1;
    }
    int fd = real.open(flash->image, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd >= 0)
        remember(fd, FD_MTD, index);
    log_op("open mtd%ld %s", index, flag_text);
    return fd;
}

// --- flash behaviour ---

std::uint32_t flash_size(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return static_cast<std::uint32_t>(st.st_size);
}

int fail(int error) {
    errno = error;
    return -1;
}

ssize_t flash_read_at(int fd, void *buf, size_t count, off64_t offset) {
    FlashSim &flash = flash_of(fd);
    log_op("read mtd%d 0x%llx %zu", sim.fd_mtd[fd], static_cast<unsigned long long>(offset), count);
    if (flash.fail_read)
        return fail(EIO);
    std::uint32_t size = flash_size(fd);
    if (offset < 0)
        return fail(EINVAL);
    if (offset >= size)
        return 0;
    size_t room = static_cast<size_t>(size - offset);
    if (count > room)
        count = room;
    ssize_t n = real.pread64(fd, buf, count, offset);
    if (n > 0 && flash.bad_readback_block >= 0 && flash.erasesize != 0) {
        auto *bytes = static_cast<std::uint8_t *>(buf);
        for (ssize_t i = 0; i < n; ++i)
            if ((offset + i) / flash.erasesize == static_cast<off64_t>(flash.bad_readback_block))
                bytes[i] ^= 0x01;
    }
    return n;
}

ssize_t flash_write_at(int fd, const void *buf, size_t count, off64_t offset) {
    FlashSim &flash = flash_of(fd);
    log_op("write mtd%d 0x%llx %zu", sim.fd_mtd[fd], static_cast<unsigned long long>(offset),
           count);
    if (flash.fail_write)
        return fail(EIO);
    std::uint32_t size = flash_size(fd);
    if (offset < 0)
        return fail(EINVAL);
    if (offset >= size)
        return fail(ENOSPC);
    // NAND programs whole pages only.
    if (flash.pagesize != 0 && (offset % flash.pagesize != 0 || count % flash.pagesize != 0))
        return fail(EINVAL);
    size_t room = static_cast<size_t>(size - offset);
    if (count > room)
        count = room;
    static std::uint8_t cells[1 << 16];
    const auto *data = static_cast<const std::uint8_t *>(buf);
    size_t done = 0;
    while (done < count) {
        size_t chunk = count - done < sizeof cells ? count - done : sizeof cells;
        if (real.pread64(fd, cells, chunk, offset + done) != static_cast<ssize_t>(chunk))
            return fail(EIO);
        for (size_t i = 0; i < chunk; ++i)
            cells[i] &= data[done + i]; // programming only clears bits
        if (real.pwrite64(fd, cells, chunk, offset + done) != static_cast<ssize_t>(chunk))
            return fail(EIO);
        done += chunk;
    }
    return static_cast<ssize_t>(count);
}

off64_t position(int fd) {
    return real.lseek64(fd, 0, SEEK_CUR);
}

// Moves the descriptor past what a read or write from position at transferred; returns n.
ssize_t advanced(int fd, off64_t at, ssize_t n) {
    if (n > 0)
        real.lseek64(fd, at + n, SEEK_SET);
    return n;
}

int flash_ioctl(int fd, unsigned long request, void *arg) {
    FlashSim &flash = flash_of(fd);
    int index = sim.fd_mtd[fd];
    if (static_cast<unsigned>(request) == static_cast<unsigned>(MEMGETINFO)) {
        log_op("getinfo mtd%d", index);
        if (flash.fail_getinfo)
            return fail(EIO);
        auto *info = static_cast<mtd_info_user *>(arg);
        memset(info, 0, sizeof *info);
        bool nand = flash.pagesize != 0;
        info->type = nand ? MTD_NANDFLASH : MTD_NORFLASH;
        info->flags = nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info->size = flash_size(fd);
        info->erasesize = flash.erasesize;
        info->writesize = nand ? flash.pagesize : 1;
        return 0;
    }
    if (static_cast<unsigned>(request) == static_cast<unsigned>(MEMGETBADBLOCK)) {
        long long offset = *static_cast<const long long *>(arg);
        log_op("isbad mtd%d 0x%llx", index, offset);
        // A NOR driver has no bad block table and says 0, as the kernel does.
        if (flash.erasesize == 0 || offset < 0 || offset >= flash_size(fd))
            return fail(EINVAL);
        return flash.bad_block >= 0 && offset / flash.erasesize == flash.bad_block ? 1 : 0;
    }
    if (static_cast<unsigned>(request) == static_cast<unsigned>(MEMERASE)) {
        const auto *erase = static_cast<const erase_info_user *>(arg);
        log_op("erase mtd%d 0x%x 0x%x", index, erase->start, erase->length);
        std::uint64_t end = static_cast<std::uint64_t>(erase->start) + erase->length;
        if (flash.erasesize == 0 || erase->length == 0 || erase->start % flash.erasesize != 0 ||
            erase->length % flash.erasesize != 0 || end > flash_size(fd))
            return fail(EINVAL);
        long long first = erase->start / flash.erasesize;
        long long past = static_cast<long long>(end / flash.erasesize);
        if ((flash.fail_erase_block >= first && flash.fail_erase_block < past) ||
            (flash.bad_block >= first && flash.bad_block < past))
            return fail(EIO);
        static std::uint8_t erased[1 << 16];
        memset(erased, 0xff, sizeof erased);
        for (std::uint64_t at = erase->start; at < end; at += sizeof erased) {
            size_t chunk = end - at < sizeof erased ? end - at : sizeof erased;
            if (real.pwrite64(fd, erased, chunk, static_cast<off64_t>(at)) < 0)
                return fail(EIO);
        }
        return 0;
    }
    log_op("ioctl mtd%d 0x%lx unsupported", index, request);
    return fail(ENOTTY);
}

int do_open(const char *path, int flags, mode_t mode) {
    resolve_all();
    int fd = open_device(path, flags);
    return fd != -2 ? fd : real.open(path, flags, mode);
}

int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
    resolve_all();
    int fd = path != nullptr && path[0] == '/' ? open_device(path, flags) : -2;
    return fd != -2 ? fd : real.openat(dirfd, path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

FILE *do_fopen(const char *path, const char *mode) {
    resolve_all();
    if (path != nullptr && !strcmp(path, "/proc/mtd")) {
        log_op("open proc_mtd");
        if (sim.proc_mtd[0] == '\0') {
            errno = ENOENT;
            return nullptr;
        }
        return real.fopen(sim.proc_mtd, mode);
    }
    return real.fopen(path, mode);
}

ssize_t do_read(int fd, void *buf, size_t count) {
    resolve_all();
    switch (kind_of(fd)) {
    case FD_HIDG:
        log_op("hidg read %lld", monotonic_ns());
        return real.read(fd, buf, count);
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

ssize_t do_pread(int fd, void *buf, size_t count, off64_t offset) {
    resolve_all();
    return kind_of(fd) == FD_MTD ? flash_read_at(fd, buf, count, offset)
                                 : real.pread64(fd, buf, count, offset);
}

ssize_t do_pwrite(int fd, const void *buf, size_t count, off64_t offset) {
    resolve_all();
    return kind_of(fd) == FD_MTD ? flash_write_at(fd, buf, count, offset)
                                 : real.pwrite64(fd, buf, count, offset);
}

int do_ioctl(int fd, unsigned long request, va_list args) {
    resolve_all();
    void *arg = va_arg(args, void *);
    return kind_of(fd) == FD_MTD ? flash_ioctl(fd, request, arg) : real.ioctl(fd, request, arg);
}

} // namespace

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

DIR *opendir(const char *path) {
    resolve_all();
    char real_path[PATH_SIZE];
    return real.opendir(mapped_path(path, real_path, sizeof real_path) ? real_path : path);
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
    case FD_HIDG: {
        // A host that went away gives EPIPE, as the gadget would, not a signal.
        ssize_t n = send(fd, buf, count, MSG_NOSIGNAL);
        log_op("hidg write %zd %lld", n, monotonic_ns());
        return n;
    }
    case FD_HIDRAW: {
        ssize_t n = send(fd, buf, count, MSG_NOSIGNAL);
        log_op("hidraw write %zd", n);
        return n;
    }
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
        log_op("close mtd%d", sim.fd_mtd[fd]);
    remember(fd, FD_OTHER, 0);
    return real.close(fd);
}

} // extern "C"
