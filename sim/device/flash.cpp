// /dev/mtdN: flash backed by image files. An erase sets a whole erase block to 0xff, a write
// can only clear bits; NAND takes whole pages only and may have a bad block. Faults can be
// injected, and every operation is logged.
#include "sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace devsim {

// Settings lines fill entries of sim.mtd, and operations on an opened flash are then carried out
// as real reads and writes on its image file. open_flash ties a descriptor to its entry through
// remember, and from then on flash_of finds the entry from the descriptor alone. The read, write
// and ioctl handlers log first, so an operation that an injected fault refuses still shows in the
// log. They take explicit offsets and leave the file position to their callers.
static FlashSim *flash_at(long index) {
    return index >= 0 && index < MAX_MTDS ? &sim.mtd[index] : nullptr;
}

// A whole number in base (0: decimal, or 0x hexadecimal), and nothing else.
static bool whole_number(const char *word, int base, long *value) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would make a good
    // number look bad.
    errno = 0;
    *value = strtol(word, &end, base);
    // An empty word leaves end at word, and "12x" leaves it at the x; both are refused. In base 10
    // "0x10" stops at the x too, while base 0 reads it as 16.
    return end != word && *end == '\0' && errno == 0 && *value >= 0;
}

// The flash that a settings line's N names, or nullptr.
static FlashSim *flash_named(const char *word) {
    long index = 0;
    return whole_number(word, 10, &index) ? flash_at(index) : nullptr;
}

// "fault WHAT N [K]": a fault of the whole device takes no block, one of block K needs it.
static bool configure_fault(const char *what, FlashSim *flash, const char *block_word) {
    bool of_block = block_word != nullptr;
    long block = -1;
    if (flash == nullptr || (of_block && !whole_number(block_word, 10, &block)))
        return false;
    // The word and the presence of a block must both match: "fault erase 0" and "fault open 0 3"
    // fall through to false, which ends the program under test. Each block fault holds one number,
    // so a second such line for the same flash replaces the first.
    if (!of_block && !strcmp(what, "open"))
        flash->fail_open = true;
    else if (!of_block && !strcmp(what, "getinfo"))
        flash->fail_getinfo = true;
    else if (!of_block && !strcmp(what, "write"))
        flash->fail_write = true;
    else if (!of_block && !strcmp(what, "read"))
        flash->fail_read = true;
    else if (of_block && !strcmp(what, "erase"))
        flash->fail_erase_block = block;
    else if (of_block && !strcmp(what, "readback"))
        flash->bad_readback_block = block;
    else if (of_block && !strcmp(what, "bad"))
        flash->bad_block = block;
    else
        return false;
    return true;
}

bool configure_flash(char **words, int count) {
    const char *key = words[0];
    bool nand = !strcmp(key, "nand");
    if ((!strcmp(key, "mtd") && count == 4) || (nand && count == 5)) {
        FlashSim *flash = flash_named(words[1]);
        // pagesize stays 0 for an "mtd" line, and that 0 is what marks the flash as NOR in
        // flash_write_at and flash_ioctl. A "nand" line must therefore give a nonzero one.
        long erasesize = 0, pagesize = 0;
        if (flash == nullptr || !whole_number(words[3], 0, &erasesize) || erasesize == 0 ||
            (nand && (!whole_number(words[4], 0, &pagesize) || pagesize == 0)))
            return false;
        // The fault fields are left alone here, so a fault line may come before or after the line
        // that defines its flash.
        flash->present = true;
        snprintf(flash->image, sizeof flash->image, "%s", words[2]);
        flash->erasesize = static_cast<std::uint32_t>(erasesize);
        flash->pagesize = static_cast<std::uint32_t>(pagesize);
        return true;
    }
    if (!strcmp(key, "fault") && (count == 3 || count == 4))
        return configure_fault(words[1], flash_named(words[2]), count == 4 ? words[3] : nullptr);
    return false;
}

// Block 0 is a real block, so "no such fault" has to be -1. This must run before the settings
// lines are read, or it would wipe the block faults they set.
void reset_flash() {
    for (FlashSim &flash : sim.mtd)
        flash.fail_erase_block = flash.bad_readback_block = flash.bad_block = -1;
}

// The flash index of "/dev/mtdN", or -1.
static long mtd_index_of(const char *path) {
    static const char prefix[] = "/dev/mtd";
    if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char *digits = path + sizeof prefix - 1;
    // "/dev/mtd12" gives 12, while "/dev/mtd0ro" and "/dev/mtdblock0" give -1 and are not treated
    // as simulated flash. Three digits at most keep atol within range.
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 3)
        return -1;
    return atol(digits);
}

// Checks nothing itself: callers must first have seen kind_of(fd) == FD_MTD, which also shows that
// fd lies within the table.
static FlashSim &flash_of(int fd) {
    return sim.mtd[sim.fd_mtd[fd]];
}

static void describe_flags(int flags, char *text, size_t size) {
    const char *access = (flags & O_ACCMODE) == O_RDWR     ? "O_RDWR"
                         : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                           : "O_RDONLY";
    int rest = flags & ~(O_ACCMODE | O_LARGEFILE | O_CLOEXEC);
    // O_SYNC includes the O_DSYNC bit on Linux, so all its bits are compared; O_DSYNC alone stays
    // in rest and is logged in hexadecimal.
    bool sync = (rest & O_SYNC) == O_SYNC;
    if (sync)
        rest &= ~O_SYNC;
    snprintf(text, size, "%s%s", access, sync ? "|O_SYNC" : "");
    if (rest != 0)
        snprintf(text + strlen(text), size - strlen(text), "|0x%x", rest);
}

int open_flash(const char *path, int flags) {
    long index = mtd_index_of(path);
    // -2 tells open_device that the path is no flash; -1 is a real failure with errno set.
    if (index < 0)
        return -2;
    char flag_text[64];
    describe_flags(flags, flag_text, sizeof flag_text);
    FlashSim *flash = flash_at(index);
    if (flash == nullptr || !flash->present || flash->fail_open) {
        log_op("open mtd%ld %s failed", index, flag_text);
        // Set after log_op, whose own write could change errno.
        errno = flash != nullptr && flash->fail_open ? ENODEV : ENOENT;
        return -1;
    }
    // Only the access mode reaches the image, so O_TRUNC or O_CREAT from the program can't empty
    // or create it.
    int fd = real.open(flash->image, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd >= 0)
        remember(fd, FD_MTD, index);
    log_op("open mtd%ld %s", index, flag_text);
    return fd;
}

// Asked of the image at each call; if fstat fails, the zeroed st gives size 0, and every offset
// then counts as past the end.
static std::uint32_t flash_size(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return static_cast<std::uint32_t>(st.st_size);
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
    // A read across the end is cut short: with a size of 0x100000, 64 bytes asked at 0xffff0
    // become 16.
    size_t room = static_cast<size_t>(size - offset);
    if (count > room)
        count = room;
    ssize_t n = real.pread64(fd, buf, count, offset);
    // Only the caller's buffer is changed, not the image. Each byte's block is worked out because
    // a read can span two: with 0x20000-byte blocks and block 1 faulty, 4 bytes read at 0x1fffe
    // have just the last two flipped.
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
    // Clipped after the page check, so that check judges the count the program asked for.
    size_t room = static_cast<size_t>(size - offset);
    if (count > room)
        count = room;
    static std::uint8_t cells[1 << 16];
    const auto *data = static_cast<const std::uint8_t *>(buf);
    size_t done = 0;
    while (done < count) {
        size_t chunk = count - done < sizeof cells ? count - done : sizeof cells;
        // The old contents are needed because programming combines with them: 0x3c written over
        // 0xf0 leaves 0x30, and only over erased 0xff does the data land unchanged.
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

int flash_ioctl(int fd, unsigned long request, void *arg) {
    FlashSim &flash = flash_of(fd);
    int index = sim.fd_mtd[fd];
    // Compared as 32 bits, since a request passed through a signed int can arrive with its upper
    // half sign-extended.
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
        // A writesize of 1 tells the program that NOR takes writes of any length.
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
        // Summed in 64 bits: 0xfffe0000 + 0x40000 would wrap to 0x20000 in 32 bits and pass the
        // size check.
        std::uint64_t end = static_cast<std::uint64_t>(erase->start) + erase->length;
        if (flash.erasesize == 0 || erase->length == 0 || erase->start % flash.erasesize != 0 ||
            erase->length % flash.erasesize != 0 || end > flash_size(fd))
            return fail(EINVAL);
        long long first = erase->start / flash.erasesize;
        long long past = static_cast<long long>(end / flash.erasesize);
        // The range is first up to but not including past: start 0x20000 and length 0x40000 with
        // 0x20000-byte blocks cover blocks 1 and 2. One faulty block refuses the whole request
        // before anything is erased, and -1 never falls in the range.
        if ((flash.fail_erase_block >= first && flash.fail_erase_block < past) ||
            (flash.bad_block >= first && flash.bad_block < past))
            return fail(EIO);
        static std::uint8_t erased[1 << 16];
        memset(erased, 0xff, sizeof erased);
        for (std::uint64_t at = erase->start; at < end; at += sizeof erased) {
            // The last piece may be shorter: an erase of 0x18000 bytes writes 0x10000, then
            // 0x8000.
            size_t chunk = end - at < sizeof erased ? end - at : sizeof erased;
            if (real.pwrite64(fd, erased, chunk, static_cast<off64_t>(at)) < 0)
                return fail(EIO);
        }
        return 0;
    }
    log_op("ioctl mtd%d 0x%lx unsupported", index, request);
    return fail(ENOTTY);
}

// Must be called before remember(fd, FD_OTHER, 0), which overwrites the index logged here; close()
// then closes the descriptor itself.
void close_flash(int fd) {
    log_op("close mtd%d", sim.fd_mtd[fd]);
}

} // namespace devsim
