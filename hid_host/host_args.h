// The host tool's command line, read into one plain record.
#pragma once

#include "hid_reports.h"
#include "shared_options.h"

#include <cstdint>

enum class HostCommand { NONE, LIST, UUID, STORE_KEY, HELP, VERSION };

struct HostArgs {
    HostCommand command = HostCommand::NONE;
    const char *device = nullptr;   // -d PATH; none: found by its USB ids
    const char *key_file = nullptr; // store-key FILE; "-" for standard input
    std::uint16_t vendor_id = DEFAULT_USB_VENDOR_ID;
    std::uint16_t product_id = DEFAULT_USB_PRODUCT_ID;
    int timeout_s = 0; // 0: the command's default
};

// Reads argv into args. Returns 0, or -1 with the reason in *error (a static text).
int parse_host_args(int argc, char **argv, HostArgs *args, const char **error);
