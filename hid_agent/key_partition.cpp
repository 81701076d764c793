// Finds the key partition in the kernel's MTD listing and opens its character device.
#include "key_partition.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool split_listing_line(const char *line, KeyPartition *part) {
    char *columns[] = {part->device, part->size, part->erasesize, part->name};
    for (char *column : columns) {
        while (is_blank(*line))
            ++line;
        std::size_t length = 0;
        while (line[length] != '\0' && !is_blank(line[length]))
            ++length;
        if (length == 0 || length >= PARTITION_FIELD_SIZE)
            return false;
        std::memcpy(column, line, length);
        column[length] = '\0';
        line += length;
    }
    return true;
}

int partition_index(const char *device) {
    // The number follows the last 'd' ("mtd12:") or 'k' ("mtdblock3:") of the column.
    const char *digits = nullptr;
    for (const char *c = device + std::strlen(device); c > device;) {
        --c;
        if (*c == 'd' || *c == 'k') {
            digits = c + 1;
            break;
        }
    }
    if (digits == nullptr || *digits < '0' || *digits > '9')
        return -1;
    int index = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        index = index * 10 + (*digits - '0');
        if (index > 99999) // no device has this many partitions; keeps the path in its field
            return -1;
    }
    return index;
}

// Checks one piece of the listing. Returns true when it is the key partition's line, with part
// filled in, path included.
static bool is_key_partition_line(const char *line, KeyPartition *part) {
    if (std::strstr(line, "mtd") == nullptr || !split_listing_line(line, part))
        return false;
    std::printf("[Orvel] %s %s %s %s\n", part->device, part->size, part->erasesize, part->name);
    if (std::strcmp(part->name, KEY_PARTITION_NAME) != 0)
        return false;
    int index = partition_index(part->device);
    if (index < 0)
        return false;
    std::puts("find KEY_CUST partition");
    std::printf("%d\n", index);
    std::snprintf(part->path, sizeof part->path, "/dev/mtd%d", index);
    std::printf("mtdname: %s\n", part->path);
    return true;
}

int find_key_partition(KeyPartition *part) {
    std::memset(part, 0, sizeof *part);
    FILE *listing = std::fopen(MTD_LISTING_PATH, "r");
    if (listing == nullptr) {
        std::puts("Read /proc/mtd failed");
        return -1;
    }
    // A line longer than the piece arrives as several pieces, each looked at on its own.
    char piece[LISTING_PIECE_SIZE];
    bool found = false;
    while (!found && std::fgets(piece, sizeof piece, listing) != nullptr)
        found = is_key_partition_line(piece, part);
    std::fclose(listing);

    if (!found) {
        std::puts("KEY_CUST partition not found");
        std::memset(part, 0, sizeof *part);
        return -1;
    }
    return 0;
}

int open_key_partition(const KeyPartition *part, mtd_info_user *info) {
    int fd = open(part->path, O_RDWR | O_SYNC);
    if (fd < 0) {
        // The device has a key partition it can't reach: nothing sensible is left to do.
        std::perror("fail to open\n");
        std::exit(-1);
    }
    std::memset(info, 0, sizeof *info);
    if (ioctl(fd, MEMGETINFO, info) < 0) {
        std::printf("MEMGETINFO failed for %s (%d)\n", part->path, errno);
        std::memset(info, 0, sizeof *info);
    }
    std::printf("flash type: %d,size: %x,erasesize: %x\n", info->type, info->size, info->erasesize);
    return fd;
}
