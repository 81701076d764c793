// Finding the agent's gadget among the station's hidraw devices, by its USB ids.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *HIDRAW_CLASS_DIR = "/sys/class/hidraw";
inline constexpr int HIDRAW_PATH_SIZE = 64;   // "/dev/hidrawN"
inline constexpr int DEVICE_PATH_SIZE = 4096; // a device named by its user (-d)
inline constexpr int HIDRAW_NAME_SIZE = 128;
inline constexpr int MAX_CANDIDATES = 16;

// What the kernel tells of one HID device in its uevent text.
struct HidIdentity {
    std::uint16_t bus;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    char name[HIDRAW_NAME_SIZE]; // manufacturer and product strings
};

struct HidrawDevice {
    int number;                  // N of hidrawN
    char path[HIDRAW_PATH_SIZE]; // "/dev/hidraw0"
    HidIdentity identity;
};

struct HidrawList {
    int count; // devices found, which may be more than fit
    HidrawDevice devices[MAX_CANDIDATES];
};

inline constexpr std::uint16_t HID_BUS_USB = 0x0003;

// Reads HID_ID ("0003:00001D6B:00000104") and HID_NAME from a uevent text. Returns false when
// there is no well-formed HID_ID.
bool parse_hid_uevent(const char *text, HidIdentity *identity);

// True when the device is on USB and has these ids.
bool matches_usb_id(const HidIdentity *identity, std::uint16_t vendor_id, std::uint16_t product_id);

// Every hidraw device with these ids, in the order of their numbers. Returns 0, or -1 when the
// hidraw devices can't be listed (printed).
int find_hidraw_devices(std::uint16_t vendor_id, std::uint16_t product_id, HidrawList *list);

// The device to talk to: the one named (taken as given), or else the only one with these ids,
// its path copied into path. Returns false (printed, with the candidates) when there is none or
// more than one.
bool choose_hidraw_device(const char *named, std::uint16_t vendor_id, std::uint16_t product_id,
                          char *path, std::size_t size);
