// The HID provisioning agent: the reports it exchanges with the host, the reply record it
// keeps, and the functions its source units offer one another.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr const char *HIDG_DEVICE_PATH = "/dev/hidg0";

inline constexpr int HID_REPORT_SIZE = 513; // bytes asked for by each read, sent by each reply
inline constexpr std::uint8_t HID_CMD_READ_UUID = 0xB0;
inline constexpr std::uint8_t HID_CMD_BURN_KEY = 0xB1;
inline constexpr std::uint8_t HID_REPLY_HEAD = 7;
inline constexpr int KEY_PAYLOAD_MAX = 510;
inline constexpr int UUID_REPLY_LEN = 16; // the 0xB0 reply's len, whatever the text's length

// Both ends of every report, and the key record on flash, are little-endian; so is the device.
static_assert(std::endian::native == std::endian::little);

// A request report as the host sends it.
struct HidRequest {
    std::uint8_t cmd;
    std::uint8_t len[2]; // payload length, little-endian (0xB1 only)
    std::uint8_t payload[KEY_PAYLOAD_MAX];
};
static_assert(sizeof(HidRequest) == HID_REPORT_SIZE);
static_assert(offsetof(HidRequest, payload) == 3);

inline int request_len(const HidRequest *request) {
    return request->len[0] | request->len[1] << 8;
}

// The reply record. Its first HID_REPORT_SIZE bytes are the reply report; from len on it is also
// the key record as it is written to flash (length, then payload).
struct HidReply {
    std::uint8_t head;
    std::uint8_t cmd;
    std::uint16_t len;
    std::uint8_t data[KEY_PAYLOAD_MAX];
};
static_assert(offsetof(HidReply, cmd) == 1);
static_assert(offsetof(HidReply, len) == 2);
static_assert(offsetof(HidReply, data) == 4);
static_assert(sizeof(HidReply) == HID_REPORT_SIZE + 1);

inline constexpr int KEY_RECORD_HEAD = sizeof(HidReply::len);

// The gadget device, opened once at start and kept for the life of the process.
extern int hidg_fd;

// The reply being built; the burn stages the key record in it first.
extern HidReply hid_data;

// Serves the host's requests on hidg_fd for ever.
[[noreturn]] void serve_hid_reports();

// Traces one request and leaves the reply in hid_data. Returns true when there is a reply to send.
bool handle_hid_request(const HidRequest *r_buff, int count);

// Builds the 0xB0 reply with the chip's unique id.
void read_chip_uuid();

// Prints count bytes in hex under a header line naming label and count.
void dump_hex(const char *label, const void *bytes, int count);

// Prints only dump_hex's header line: where the bytes themselves must not reach the console.
void dump_hex_header(const char *label, int count);

// Handles 0xB1: stores the request's key record in the key partition, verified, and leaves the
// reply (1 stored, 0 not) in hid_data.
void burn_key_record(const HidRequest *r_buff);

// Prints the first 4096 bytes of the key partition as text. Returns 0, or -1 when there was
// nothing to print.
int dump_key_partition();
