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

enum HostStatus { HOST_DONE = 0, HOST_NOT_STORED = 1, HOST_FAILED = 2 };

static constexpr const char *VERSION_TEXT = "hid_host 1.0";
// A chip id comes at once; a key store may erase and write every block of the key partition,
// which on slow NOR flash (a 1 MiB partition of 4 KiB blocks, up to 0.4 s an erase) takes
// about 100 s.
static constexpr int UUID_TIMEOUT_S = 10;
static constexpr int STORE_TIMEOUT_S = 120;

static void print_help() {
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
    if (find_hidraw_devices(args->vendor_id, args->product_id, &list) != 0)
        return HOST_FAILED;
    for (int i = 0; i < list.count && i < MAX_CANDIDATES; ++i) {
        const HidrawDevice *device = &list.devices[i];
        std::printf("%s %04x:%04x %s\n", device->path, device->identity.vendor_id,
                    device->identity.product_id, device->identity.name);
    }
    return HOST_DONE;
}

// The device named with -d, or the only one with the USB ids. Returns false (printed) when
// there is none or more than one.
static bool choose_device(const HostArgs *args, char *path, std::size_t size) {
    if (args->device != nullptr) {
        std::snprintf(path, size, "%s", args->device);
        return true;
    }
    HidrawList list;
    if (find_hidraw_devices(args->vendor_id, args->product_id, &list) != 0)
        return false;
    if (list.count == 1) {
        std::snprintf(path, size, "%s", list.devices[0].path);
        return true;
    }
    if (list.count == 0) {
        std::fprintf(stderr, "hid_host: no device with USB id %04x:%04x\n", args->vendor_id,
                     args->product_id);
        return false;
    }
    std::fprintf(stderr, "hid_host: %d devices with USB id %04x:%04x:", list.count, args->vendor_id,
                 args->product_id);
    for (int i = 0; i < list.count && i < MAX_CANDIDATES; ++i)
        std::fprintf(stderr, " %s", list.devices[i].path);
    std::fprintf(stderr, "; name one with -d\n");
    return false;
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
    unsigned char key[KEY_PAYLOAD_MAX + 1];
    std::size_t length = 0;
    ssize_t n = 0;
    while (length < sizeof key && (n = read(fd, key + length, sizeof key - length)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    int error = errno;
    if (!from_stdin)
        close(fd);
    int result = -1;
    if (n < 0)
        std::fprintf(stderr, "hid_host: can't read key file %s: %s\n", file, std::strerror(error));
    else if (length > KEY_PAYLOAD_MAX)
        std::fprintf(stderr, "hid_host: key refused: more than %d bytes\n", KEY_PAYLOAD_MAX);
    else if (length == 0)
        std::fprintf(stderr, "hid_host: key refused: the key file is empty\n");
    else {
        std::memcpy(request->payload, key, length);
        result = static_cast<int>(length);
    }
    explicit_bzero(key, sizeof key);
    return result;
}

// Prints the chip id the agent sent. The agent sends "0" when the chip could not tell.
static int show_uuid(const HidReply *reply) {
    const char *text = reinterpret_cast<const char *>(reply->data);
    std::size_t length = strnlen(text, HID_REPORT_SIZE - offsetof(HidReply, data));
    if (length == 0 || length > 16 || std::strspn(text, "0123456789abcdef") != length) {
        std::fprintf(stderr, "hid_host: the reply does not answer the request (no chip id)\n");
        return HOST_FAILED;
    }
    if (length == 1 && text[0] == '0') {
        std::fprintf(stderr, "hid_host: the chip's id is unknown (the agent sent 0)\n");
        return HOST_FAILED;
    }
    std::printf("%.*s\n", static_cast<int>(length), text);
    return HOST_DONE;
}

static int show_store(const HidReply *reply, int key_length) {
    if (reply->len != 1 || reply->data[0] > 1) {
        std::fprintf(stderr, "hid_host: the reply does not answer the request\n");
        return HOST_FAILED;
    }
    if (reply->data[0] == 0) {
        std::fprintf(stderr, "hid_host: the agent did not store the key\n");
        return HOST_NOT_STORED;
    }
    std::printf("key stored and verified (%d bytes)\n", key_length);
    return HOST_DONE;
}

// Sends the uuid or store-key request and reports the reply.
static int run_request(const HostArgs *args) {
    HidRequest request = {};
    int key_length = 0;
    if (args->command == HostCommand::STORE_KEY) {
        // A key that can't be sent whole is refused before anything goes out.
        key_length = read_key(args->key_file, &request);
        if (key_length < 0)
            return HOST_FAILED;
        request.cmd = HID_CMD_BURN_KEY;
        request.len[0] = static_cast<std::uint8_t>(key_length & 0xff);
        request.len[1] = static_cast<std::uint8_t>(key_length >> 8);
    } else {
        request.cmd = HID_CMD_READ_UUID;
    }
    int timeout_s = args->timeout_s != 0                      ? args->timeout_s
                    : args->command == HostCommand::STORE_KEY ? STORE_TIMEOUT_S
                                                              : UUID_TIMEOUT_S;
    char path[HIDRAW_PATH_SIZE + 192];
    int fd = choose_device(args, path, sizeof path) ? open_hidraw(path) : -1;
    HidReply reply;
    int status = HOST_FAILED;
    if (fd >= 0 && exchange_report(fd, path, &request, &reply, timeout_s) == 0)
        status = args->command == HostCommand::STORE_KEY ? show_store(&reply, key_length)
                                                         : show_uuid(&reply);
    if (fd >= 0)
        close(fd);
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
    default:
        return run_request(&args);
    }
}
