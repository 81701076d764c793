// Finding the agent's gadget among the PC's hidraw devices, by its USB ids, through libudev: the
// devices present now, and each one the kernel announces (for a program that watches for them).
#pragma once

#include <cstddef>
#include <cstdint>

struct udev_device;

inline constexpr int HIDRAW_PATH_SIZE = 64;   // "/dev/hidrawN"
inline constexpr int DEVICE_PATH_SIZE = 4096; // a device named by its user (-d)
inline constexpr int HIDRAW_NAME_SIZE = 128;
inline constexpr int SLOT_SIZE = 64;     // "1-1.4": a bus and up to seven hub ports, with room
inline constexpr int SYSPATH_SIZE = 512; // where sysfs has the device
inline constexpr int MAX_CANDIDATES = 32;

// What the kernel tells of one HID device in its properties.
struct HidIdentity {
    std::uint16_t bus;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    char name[HIDRAW_NAME_SIZE]; // manufacturer and product strings
};

struct HidrawDevice {
    int number;                  // N of hidrawN
    char path[HIDRAW_PATH_SIZE]; // "/dev/hidraw0"
    // The USB port path of the USB device above it, as the kernel names that device ("1-1.4"):
    // the same for one port of a hub at every plug, unlike the hidraw number.
    char slot[SLOT_SIZE];
    char syspath[SYSPATH_SIZE]; // different at each plug
    HidIdentity identity;
};

struct HidrawList {
    int count; // devices found, which may be more than fit
    HidrawDevice devices[MAX_CANDIDATES];
};

inline constexpr std::uint16_t HID_BUS_USB = 0x0003;

// Reads the HID device's HID_ID property ("0003:00001D6B:00000104") and its HID_NAME (either may
// be null). Returns false when HID_ID is missing or not well formed.
bool parse_hid_id(const char *hid_id, const char *hid_name, HidIdentity *identity);

// True when the device is on USB and has these ids.
bool matches_usb_id(const HidIdentity *identity, std::uint16_t vendor_id, std::uint16_t product_id);

// Reads what libudev tells of a hidraw device: its node, slot and identity. Returns false when
// it is no hidraw device of a HID device. Reads sysfs.
bool describe_hidraw(udev_device *device, HidrawDevice *out);

// Every hidraw device with these ids present now, in the order of their numbers. Returns 0, or
// -1 when the devices can't be listed (printed).
int find_hidraw_devices(std::uint16_t vendor_id, std::uint16_t product_id, HidrawList *list);

// The device to talk to: the one named (taken as given), or else the only one with these ids,
// its path copied into path. Returns false (printed, with the candidates) when there is none or
// more than one.
bool choose_hidraw_device(const char *named, std::uint16_t vendor_id, std::uint16_t product_id,
                          char *path, std::size_t size);
