// mtd_partition add DEVICE NAME START LENGTH | del DEVICE NUMBER
// Adds or removes a named partition of an MTD chip at run time with the BLKPG ioctl, as
// mtd-utils' mtdpart does; the VM uses it to give its flash the partitions of a device.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int usage() {
    std::fputs("usage: mtd_partition add DEVICE NAME START LENGTH | del DEVICE NUMBER\n", stderr);
    return 2;
}

// Sends one BLKPG operation to the chip's device. Returns 0, or 1 (printed).
static int send_blkpg(const char *device, int op, blkpg_partition *part) {
    int fd = open(device, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "mtd_partition: %s: %s\n", device, std::strerror(errno));
        return 1;
    }
    blkpg_ioctl_arg arg = {.op = op, .flags = 0, .datalen = sizeof *part, .data = part};
    int status = ioctl(fd, BLKPG, &arg) == 0 ? 0 : 1;
    if (status != 0)
        std::fprintf(stderr, "mtd_partition: BLKPG on %s: %s\n", device, std::strerror(errno));
    close(fd);
    return status;
}

int main(int argc, char **argv) {
    blkpg_partition part = {};
    if (argc == 6 && std::strcmp(argv[1], "add") == 0) {
        std::snprintf(part.devname, sizeof part.devname, "%s", argv[3]);
        part.start = std::strtoll(argv[4], nullptr, 0);
        part.length = std::strtoll(argv[5], nullptr, 0);
        return send_blkpg(argv[2], BLKPG_ADD_PARTITION, &part);
    }
    if (argc == 4 && std::strcmp(argv[1], "del") == 0) {
        part.pno = std::atoi(argv[3]);
        return send_blkpg(argv[2], BLKPG_DEL_PARTITION, &part);
    }
    return usage();
}
