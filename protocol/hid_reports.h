// What the agent on the device and a host on the station must agree on byte for byte: the
// USB identity of the gadget, and the request and reply reports.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The gadget's ids as the device's gadget set-up script gives them by default; a product that
// sets its own there passes the same to the host tool.
inline constexpr std::uint16_t DEFAULT_USB_VENDOR_ID = 0x1d6b;
inline constexpr std::uint16_t DEFAULT_USB_PRODUCT_ID = 0x0104;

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
