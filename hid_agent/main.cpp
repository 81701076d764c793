// hid_agent WORD: serves the host over the USB HID gadget ("data"), or prints the start of the
// key partition once ("readkey"). Anything else prints the usage list.
#include "hid_agent.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int hidg_fd = -1;

// Opens the gadget device; even the dump needs it, as the device has always worked that way.
static int Hidg_Dev_Init() {
    hidg_fd = open(HIDG_DEVICE_PATH, O_RDWR, 0666);
    return hidg_fd < 0 ? -1 : 0;
}

// True when arg starts with word; a shorter arg never does.
static bool begins_with(const char *arg, const char *word) {
    return std::strncmp(arg, word, std::strlen(word)) == 0;
}

static void print_usage() {
    std::puts("para: \r");
    std::puts("      key\r");
    std::puts("      data\r");
    std::puts("      send\r");
    std::puts("      readkey\r");
    std::puts("      burnkey\r");
}

int main(int argc, char **argv) {
    // "data" only ever ends by a signal: every line must be out when printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (Hidg_Dev_Init() != 0) {
        std::puts("Hidg_Dev_Init err");
        return -1;
    }
    std::puts("start HID test \r");

    if (argc == 2) {
        if (begins_with(argv[1], "data"))
            serve_hid_reports();
        if (begins_with(argv[1], "readkey")) {
            dump_key_partition();
            return 0;
        }
    }
    print_usage();
    close(hidg_fd);
    return 0;
}
