// The key partition lookup over arbitrary MTD listing text: no field may overflow, and a match
// must name the key partition and a device path the agent can open.
#include "key_partition.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

int hidg_fd = -1;

static bool terminated(const char *field) {
    return std::memchr(field, '\0', PARTITION_FIELD_SIZE) != nullptr;
}

static int listing_fd = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lookup's traces are not what is checked here.
    std::freopen("/dev/null", "w", stdout);
    listing_fd = memfd_create("proc_mtd", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (ftruncate(listing_fd, 0) != 0 || pwrite(listing_fd, data, size, 0) != ssize_t(size) ||
        lseek(listing_fd, 0, SEEK_SET) != 0)
        std::abort();
    KeyPartition part;
    int status = scan_listing(listing_fd, &part);

    if (!terminated(part.device) || !terminated(part.size) || !terminated(part.erasesize) ||
        !terminated(part.name) || !terminated(part.path))
        std::abort();
    if (status == 0) {
        if (std::strcmp(part.name, KEY_PARTITION_NAME) != 0 ||
            std::strncmp(part.path, "/dev/mtd", 8) != 0 || part.path[8] == '\0' ||
            std::strspn(part.path + 8, "0123456789") != std::strlen(part.path + 8) ||
            partition_index(part.device) != std::atoi(part.path + 8))
            std::abort();
    } else if (part.path[0] != '\0') {
        std::abort();
    }
    return 0;
}
