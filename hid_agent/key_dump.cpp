// Prints the start of the key partition once, as text, for a look at what is stored.
#include "hid_agent.h"
#include "key_partition.h"

#include <cstdio>
#include <unistd.h>

static constexpr int DUMP_SIZE = 4096;

int dump_key_partition() {
    KeyPartition part;
    if (find_key_partition(&part) != 0)
        return -1;
    mtd_info_user info;
    int fd = open_key_partition(&part, &info);

    // Always from the partition's start, whichever block holds the record.
    char buffer[DUMP_SIZE] = {};
    lseek(fd, 0, SEEK_SET);
    ssize_t count = read(fd, buffer, sizeof buffer);
    close(fd);
    if (count == 0) {
        std::puts("buffer fread error ");
        return -1;
    }
    // Text up to the first zero byte; a failed read leaves the buffer empty.
    std::printf("---->>>> Buffer: %.*s,fd: %d\n", DUMP_SIZE, buffer, fd);
    return 0;
}
