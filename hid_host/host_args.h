// The host tool's command line, read into one plain record.
#pragma once

#include <cstdint>

enum class HostCommand { NONE, LIST, UUID, STORE_KEY, HELP, VERSION };

struct HostArgs {
    HostCommand command = HostCommand::NONE;
    const char *device = nullptr;   // -d PATH; none: found by its USB ids
    const char *key_file = nullptr; // store-key FILE; "-" for standard input
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    int timeout_s = 0; // 0: the command's default
};

// Reads argv into args. Returns 0, or -1 with the reason in *error (a static text).
int parse_host_args(int argc, char **argv, HostArgs *args, const char **error);

// Reads whole seconds, 1 to a day. Returns false when it is not that.
bool parse_timeout(const char *text, int *seconds);

// Reads "VVVV:PPPP" (hexadecimal, 1 to 4 digits each). Returns false when it is not that.
bool parse_usb_id(const char *text, std::uint16_t *vendor_id, std::uint16_t *product_id);
