// hid_host: the station's side of the agent's protocol, over the kernel's hidraw driver. One
// action per call; the exit status tells a station script what happened.
#include "hid_reports.h"
#include "hidraw_find.h"
#include "host_args.h"
#include "host_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr const char *VERSION_TEXT = "hid_host 1.0";

static void print_help() {
    // The arguments must keep the order of the conversions in the text: the key limit, the two
    // ids, then the timeout for uuid before the one for store-key.
    std::printf(
        "usage: hid_host [OPTIONS] COMMAND\n"
        "\n"
        "  list              every hidraw device with the agent's USB ids: path, ids, name\n"
        "  uuid              print the chip's unique id, as the agent sends it\n"
        "  store-key FILE    store FILE's bytes (at most %d; \"-\": standard input) as the key\n"
        "\n"
        "  -d PATH           the hidraw device to use; without it, the one device with the\n"
        "                    USB ids below (none or several: an error)\n"
        "  --usb-id VVVV:PPPP  the agent's USB vendor and product ids (default %04x:%04x)\n"
        "  --timeout SECONDS how long to wait for the reply (default %d for uuid; %d for\n"
        "                    store-key, enough for a store that erases and writes every block\n"
        "                    of a 1 MiB key partition of 4 KiB blocks on slow NOR flash)\n"
        "  --help, --version\n"
        "\n"
        "exit status: 0 done; 1 the agent did not store the key; 2 any other failure\n",
        KEY_PAYLOAD_MAX, DEFAULT_USB_VENDOR_ID, DEFAULT_USB_PRODUCT_ID, UUID_TIMEOUT_S,
        STORE_TIMEOUT_S);
}

static int list_devices(const HostArgs *args) {
    HidrawList list;
    // Finding no device is not a failure here: nothing is printed and the status is HOST_DONE.
    // Only a listing that can't be read gives HOST_FAILED.
    if (find_hidraw_devices(args->vendor_id, args->product_id, &list) != 0)
        return HOST_FAILED;
    for (int i = 0; i < list.count && i < MAX_CANDIDATES; ++i) {
        const HidrawDevice *device = &list.devices[i];
        std::printf("%s %04x:%04x %s\n", device->path, device->identity.vendor_id,
                    device->identity.product_id, device->identity.name);
    }
    return HOST_DONE;
}

// Reads the key into the request's payload, up to one byte more than fits so that a longer
// key is seen. Returns its length, or -1 (printed).
static int read_key(const char *file, HidRequest *request) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "hid_host: can't open key file %s: %s\n", file, std::strerror(errno));
        return -1;
    }
    // The extra byte tells a key of exactly KEY_PAYLOAD_MAX bytes from a longer one without
    // reading the rest of the file.
    unsigned char key[KEY_PAYLOAD_MAX + 1];
    std::size_t length = 0;
    ssize_t n = 0;
    // A pipe may deliver the key in pieces, so reads add up until the end of input (n is 0), a
    // full buffer or an error. An interrupted read is simply tried again.
    while (length < sizeof key && (n = read(fd, key + length, sizeof key - length)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    // Saved before close, which may change errno, for the message below.
    int error = errno;
    if (!from_stdin)
        close(fd);
    int result = -1;
    // Negative only when the loop broke off on a real error. This is tested before the length, so
    // a key read in part is never taken for a short one.
    if (n < 0)
        std::fprintf(stderr, "hid_host: can't read key file %s: %s\n", file, std::strerror(error));
    else if (length > KEY_PAYLOAD_MAX)
        std::fprintf(stderr, "hid_host: key refused: more than %d bytes\n", KEY_PAYLOAD_MAX);
    else if (length == 0)
        std::fprintf(stderr, "hid_host: key refused: the key file is empty\n");
    else {
        // The payload is touched only after every check has passed, so a refused key leaves the
        // request as it was.
        std::memcpy(request->payload, key, length);
        result = static_cast<int>(length);
    }
    // Reached on success and refusal alike. Unlike a plain memset before a return, explicit_bzero
    // is not optimised away.
    explicit_bzero(key, sizeof key);
    return result;
}

// Sends the uuid or store-key request and reports the reply.
static int run_request(const HostArgs *args) {
    // Starts all zero, so the payload bytes after a short key are zero when the request is handed
    // on.
    HidRequest request = {};
    int key_length = 0;
    // A key that can't be sent whole is refused before anything goes out.
    if (args->command == HostCommand::STORE_KEY &&
        (key_length = read_key(args->key_file, &request)) < 0)
        return HOST_FAILED;
    int timeout_s = args->timeout_s != 0                      ? args->timeout_s
                    : args->command == HostCommand::STORE_KEY ? STORE_TIMEOUT_S
                                                              : UUID_TIMEOUT_S;
    char path[DEVICE_PATH_SIZE];
    int fd =
        choose_hidraw_device(args->device, args->vendor_id, args->product_id, path, sizeof path)
            ? open_hidraw(path)
            : -1;
    // Stands when no device was chosen or it could not be opened, as both branches below need a
    // valid descriptor.
    int status = HOST_FAILED;
    char chip_id[CHIP_ID_SIZE];
    if (fd >= 0 && args->command == HostCommand::STORE_KEY) {
        // The status is passed on unchanged, so that a script can tell a key the agent did not
        // store (1) from any other failure (2).
        status = request_key_store(fd, path, &request, key_length, timeout_s);
        if (status == HOST_DONE)
            std::printf("key stored and verified (%d bytes)\n", key_length);
    } else if (fd >= 0) {
        status = request_chip_id(fd, path, timeout_s, chip_id);
        if (status == HOST_DONE)
            std::printf("%s\n", chip_id);
    }
    if (fd >= 0)
        close(fd);
    // The exchange wipes the request only once it is written. This covers the ways out before
    // that, such as a device that would not open, when the key is still in the payload.
    explicit_bzero(&request, sizeof request);
    return status;
}

int main(int argc, char **argv) {
    HostArgs args;
    const char *error = nullptr;
    if (parse_host_args(argc, argv, &args, &error) != 0) {
        std::fprintf(stderr, "hid_host: %s (see hid_host --help)\n", error);
        return HOST_FAILED;
    }
    switch (args.command) {
    case HostCommand::HELP:
        print_help();
        return HOST_DONE;
    case HostCommand::VERSION:
        std::puts(VERSION_TEXT);
        return HOST_DONE;
    case HostCommand::LIST:
        return list_devices(&args);
    // Takes uuid and store-key; NONE does not get here, because parsing fails without a command
    // word. A command added to HostCommand without its own case would be run as a uuid request.
    default:
        return run_request(&args);
    }
}
