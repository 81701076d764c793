// The request/reply loop on the HID gadget, the chip id reply, and the console hex trace.
#include "hid_agent.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// From the SoC vendor's libmi_sys: 0 and the chip's unique id in *uuid, or non-zero on failure.
extern "C" int MI_SYS_ReadUuid(unsigned int dev, unsigned long long *uuid);

// libmi_sys refers to this text, the version of the vendor module the agent was built for. Its
// name and value come from the vendor's headers, through the build (see README).
static_assert(sizeof(MI_MODULE_VERSION_TEXT) == 25, "the module version text is 24 characters");
extern "C" const char MI_MODULE_VERSION_NAME[sizeof(MI_MODULE_VERSION_TEXT)]
    __attribute__((weak, visibility("default"))) = MI_MODULE_VERSION_TEXT;

HidReply hid_data;

// The host waits for each reply before it sends again; after a reply the agent stays away from
// the gadget for 1.1 s, as hosts in the field have always been given.
static constexpr useconds_t REPLY_PAUSE_US = 1000000;
static constexpr useconds_t REPLY_PAUSE_EXTRA_US = 100000;
static constexpr useconds_t EMPTY_READ_PAUSE_US = 1000;
static constexpr int HEX_PER_LINE = 16;

void dump_hex_header(const char *label, int count) {
    std::printf("%s len %d \r\n", label, count);
}

void dump_hex(const char *label, const void *bytes, int count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto *byte = static_cast<const unsigned char *>(bytes);
    dump_hex_header(label, count);
    // One line per 16 bytes, each line opened by "\r\n": "xx xx ... "
    char line[2 + HEX_PER_LINE * 3 + 1];
    for (int start = 0; start < count; start += HEX_PER_LINE) {
        char *out = line;
        *out++ = '\r';
        *out++ = '\n';
        for (int i = start; i < count && i < start + HEX_PER_LINE; ++i) {
            *out++ = DIGITS[byte[i] >> 4];
            *out++ = DIGITS[byte[i] & 0xf];
            *out++ = ' ';
        }
        *out = '\0';
        std::fputs(line, stdout);
    }
    std::fputs("\r\n", stdout);
}

void read_chip_uuid() {
    unsigned long long uuid = 0;
    if (MI_SYS_ReadUuid(0, &uuid) != 0)
        std::puts("Get UUID Fail");
    else
        std::printf("UUID: %08llx\n", uuid);

    // The host gets a reply either way: the text of whatever the library left in uuid.
    std::memset(&hid_data, 0, sizeof hid_data);
    hid_data.head = HID_REPLY_HEAD;
    hid_data.cmd = HID_CMD_READ_UUID;
    hid_data.len = UUID_REPLY_LEN;
    std::snprintf(reinterpret_cast<char *>(hid_data.data), sizeof hid_data.data, "%llx", uuid);
}

bool handle_hid_request(const HidRequest *r_buff, int count) {
    // A key request is traced with its command and length only: the key stays off the console.
    int traced = r_buff->cmd == HID_CMD_BURN_KEY && count > 3 ? 3 : count;
    dump_hex("r_buff", r_buff, traced);

    switch (r_buff->cmd) {
    case HID_CMD_READ_UUID:
        read_chip_uuid();
        return true;
    case HID_CMD_BURN_KEY:
        burn_key_record(r_buff);
        return true;
    default:
        return false; // unknown commands get no reply
    }
}

void serve_hid_reports() {
    for (;;) {
        HidRequest r_buff{}; // bytes the read does not fill are zero
        ssize_t count = read(hidg_fd, &r_buff, sizeof r_buff);
        if (count <= 0) {
            usleep(EMPTY_READ_PAUSE_US);
            continue;
        }
        if (!handle_hid_request(&r_buff, static_cast<int>(count)))
            continue;
        // A reply the host did not take is not retried: the host asks again.
        [[maybe_unused]] ssize_t sent = write(hidg_fd, &hid_data, HID_REPORT_SIZE);
        usleep(REPLY_PAUSE_US);
        usleep(REPLY_PAUSE_EXTRA_US);
    }
}
