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

// The listing read through a small buffer of our own: stdio would take its FILE and buffer from
// the heap on every key request.
struct ListingReader {
    int fd;
    char buffer[512];
    ssize_t start;
    ssize_t end;
};

// Copies the next piece of the listing into piece, as fgets does: up to and including a line
// feed, at most LISTING_PIECE_SIZE - 1 characters. Returns false at the end of the listing.
static bool next_piece(ListingReader *reader, char (&piece)[LISTING_PIECE_SIZE]) {
    int length = 0;
    while (length < LISTING_PIECE_SIZE - 1) {
        if (reader->start == reader->end) {
            reader->start = 0;
            reader->end = read(reader->fd, reader->buffer, sizeof reader->buffer);
            if (reader->end <= 0) {
                reader->end = 0;
                break;
            }
        }
        char c = reader->buffer[reader->start++];
        piece[length++] = c;
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    return length > 0;
}

int scan_listing(int listing_fd, KeyPartition *part) {
    std::memset(part, 0, sizeof *part);
    ListingReader reader = {.fd = listing_fd, .buffer = {}, .start = 0, .end = 0};
    // A line longer than the piece arrives as several pieces, each looked at on its own.
    char piece[LISTING_PIECE_SIZE];
    while (next_piece(&reader, piece))
        if (is_key_partition_line(piece, part))
            return 0;
    std::puts("KEY_CUST partition not found");
    std::memset(part, 0, sizeof *part);
    return -1;
}

int find_key_partition(KeyPartition *part) {
    int listing_fd = open(MTD_LISTING_PATH, O_RDONLY);
    if (listing_fd < 0) {
        std::memset(part, 0, sizeof *part);
        std::puts("Read /proc/mtd failed");
        return -1;
    }
    int status = scan_listing(listing_fd, part);
    close(listing_fd);
    return status;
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
