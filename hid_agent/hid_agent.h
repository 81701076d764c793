// The HID provisioning agent: the reports it exchanges with the host, the reply record it
// keeps, and the functions its source units offer one another.
#pragma once

#include "hid_reports.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char *HIDG_DEVICE_PATH = "/dev/hidg0";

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
