// verify --file's reader of a signed export, fed any bytes as the file: whatever they are, it
// refuses them or checks them, in memory bounded by a line, and never crashes.
#include "record/journal/verify.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static int file = memfd_create("export", 0);
    static int null = open("/dev/null", O_WRONLY);
    static int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    if (file < 0 || null < 0 || ftruncate(file, 0) != 0 ||
        pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(file);
    // What verify tells of each input is not the fuzzer's to print; its own reports are.
    std::fflush(stdout);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    verify_export(path.c_str(), nullptr, nullptr, false, false);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    return 0;
}
