// The simulated device's parts: the settings and state they share, and what each simulated
// device (gadget, hidraw, MTD listing, flash) offers the entry points in device_sim.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

namespace devsim {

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

// The kernel's hidraw driver numbers its devices below this (HIDRAW_MAX_DEVICES): a station's
// hub of fixtures has at most this many boards at once.
constexpr int MAX_HIDRAWS = 64;

constexpr std::array<int, MAX_HIDRAWS> no_hidraws() {
    std::array<int, MAX_HIDRAWS> fds{};
    fds.fill(-1);
    return fds;
}

struct Simulator {
    int log_fd = -1;
    bool skip_sleep = false;
    int hidg_fd = -1;
    std::array<int, MAX_HIDRAWS> hidraw_fd = no_hidraws(); // inherited descriptors, -1: none
    char proc_mtd[PATH_SIZE] = {};
    FlashSim mtd[MAX_MTDS] = {};
    FdKind fd_kind[MAX_FDS] = {};
    std::uint8_t fd_mtd[MAX_FDS] = {};
};

// The next definitions of the calls we stand in for: glibc's (or a sanitizer's).
struct RealCalls {
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    FILE *(*fopen)(const char *, const char *);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pread64)(int, void *, size_t, off64_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    off64_t (*lseek64)(int, off64_t, int);
    int (*close)(int);
    int (*usleep)(useconds_t);
};

extern Simulator sim;
extern RealCalls real;

// Looks up the real calls, once.
void resolve_all();
long long monotonic_ns();
// Appends one line to the device's log.
[[gnu::format(printf, 1, 2)]] void log_op(const char *format, ...);
// Sets errno and returns -1.
int fail(int error);

FdKind kind_of(int fd);
void remember(int fd, FdKind kind, long index);
// A new descriptor for an inherited socket end, as an open of a device node gives.
int duplicate(int fd, int flags);

// Each device takes its settings lines (true when the line was its own), and opens its paths:
// a descriptor, -1 with errno, or -2 when the path is not its own.

// /dev/hidg0, the agent's USB HID gadget.
bool configure_gadget(char **words, int count);
int open_gadget(const char *path, int flags);
ssize_t gadget_read(int fd, void *buf, size_t count);
ssize_t gadget_write(int fd, const void *buf, size_t count);

// /dev/hidrawN, a station's HID devices.
bool configure_hidraw(char **words, int count);
int open_hidraw(const char *path, int flags);
ssize_t hidraw_write(int fd, const void *buf, size_t count);

// /proc/mtd.
bool configure_listing(char **words, int count);
int open_listing(const char *path, int flags);
bool is_listing(const char *path);
FILE *fopen_listing(const char *mode);

// /dev/mtdN, NOR or NAND flash.
bool configure_flash(char **words, int count);
void reset_flash();
int open_flash(const char *path, int flags);
ssize_t flash_read_at(int fd, void *buf, size_t count, off64_t offset);
ssize_t flash_write_at(int fd, const void *buf, size_t count, off64_t offset);
int flash_ioctl(int fd, unsigned long request, void *arg);
void close_flash(int fd);

} // namespace devsim
