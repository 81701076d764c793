#include "hidraw_find.h"

#include "messages.h"
#include "shared_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libudev.h>

bool parse_hid_id(const char *hid_id, const char *hid_name, HidIdentity *identity) {
    std::memset(identity, 0, sizeof *identity);
    const char *first = hid_id != nullptr ? std::strchr(hid_id, ':') : nullptr;
    const char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr ||
        !parse_hex16(hid_id, static_cast<std::size_t>(first - hid_id), &identity->bus) ||
        !parse_hex16(first + 1, static_cast<std::size_t>(second - first - 1),
                     &identity->vendor_id) ||
        !parse_hex16(second + 1, std::strlen(second + 1), &identity->product_id)) {
        std::memset(identity, 0, sizeof *identity);
        return false;
    }
    if (hid_name != nullptr)
        std::snprintf(identity->name, sizeof identity->name, "%s", hid_name);
    return true;
}

bool matches_usb_id(const HidIdentity *identity, std::uint16_t vendor_id,
                    std::uint16_t product_id) {
    return identity->bus == HID_BUS_USB && identity->vendor_id == vendor_id &&
           identity->product_id == product_id;
}

// The number in "hidrawN", or -1 for any other name.
static int hidraw_number(const char *name) {
    if (name == nullptr || std::strncmp(name, "hidraw", 6) != 0 || name[6] == '\0')
        return -1;
    char *end = nullptr;
    long number = std::strtol(name + 6, &end, 10);
    return *end == '\0' && number >= 0 && number < 100000 ? static_cast<int>(number) : -1;
}

// Copies text whole into out; false when it does not fit (a name cut short would be another).
static bool copy_whole(const char *text, char *out, std::size_t size) {
    if (text == nullptr || std::strlen(text) >= size)
        return false;
    std::memcpy(out, text, std::strlen(text) + 1);
    return true;
}

bool describe_hidraw(udev_device *device, HidrawDevice *out) {
    std::memset(out, 0, sizeof *out);
    out->number = hidraw_number(udev_device_get_sysname(device));
    // The parents are the device's own: they go with it.
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    // Not on USB (the ids then say it is another device): named by its own name instead.
    const char *slot = usb != nullptr ? udev_device_get_sysname(usb) : nullptr;
    return out->number >= 0 && hid != nullptr &&
           copy_whole(udev_device_get_devnode(device), out->path, sizeof out->path) &&
           copy_whole(udev_device_get_syspath(device), out->syspath, sizeof out->syspath) &&
           copy_whole(slot != nullptr ? slot : udev_device_get_sysname(device), out->slot,
                      sizeof out->slot) &&
           parse_hid_id(udev_device_get_property_value(hid, "HID_ID"),
                        udev_device_get_property_value(hid, "HID_NAME"), &out->identity);
}

// Keeps the device if there is room; counts it either way.
static void add_device(HidrawList *list, const HidrawDevice *device) {
    if (list->count < MAX_CANDIDATES)
        list->devices[list->count] = *device;
    ++list->count;
}

// Enumeration order is no order: by number, so that the list reads the same every time.
static void sort_by_number(HidrawList *list) {
    int kept = list->count < MAX_CANDIDATES ? list->count : MAX_CANDIDATES;
    for (int i = 1; i < kept; ++i)
        for (int j = i; j > 0 && list->devices[j - 1].number > list->devices[j].number; --j) {
            HidrawDevice swap = list->devices[j];
            list->devices[j] = list->devices[j - 1];
            list->devices[j - 1] = swap;
        }
}

// Adds each listed device that is one of ours.
static void add_matching(udev *context, udev_enumerate *found, std::uint16_t vendor_id,
                         std::uint16_t product_id, HidrawList *list) {
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(found)) {
        // A device may go between the listing and this look: then it is not there.
        udev_device *device =
            udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        HidrawDevice described;
        if (device != nullptr && describe_hidraw(device, &described) &&
            matches_usb_id(&described.identity, vendor_id, product_id))
            add_device(list, &described);
        udev_device_unref(device);
    }
}

int find_hidraw_devices(std::uint16_t vendor_id, std::uint16_t product_id, HidrawList *list) {
    std::memset(list, 0, sizeof *list);
    udev *context = udev_new();
    udev_enumerate *found = context != nullptr ? udev_enumerate_new(context) : nullptr;
    int status = found != nullptr ? udev_enumerate_add_match_subsystem(found, "hidraw") : -ENOMEM;
    if (status >= 0)
        status = udev_enumerate_scan_devices(found);
    if (status >= 0)
        add_matching(context, found, vendor_id, product_id, list);
    else
        print_error("can't list the hidraw devices: %s", std::strerror(-status));
    udev_enumerate_unref(found);
    udev_unref(context);
    sort_by_number(list);
    return status >= 0 ? 0 : -1;
}

bool choose_hidraw_device(const char *named, std::uint16_t vendor_id, std::uint16_t product_id,
                          char *path, std::size_t size) {
    if (named != nullptr) {
        // A path cut short would name another file: refuse it instead.
        if (std::strlen(named) >= size) {
            print_error("device path too long (%zu characters)", std::strlen(named));
            return false;
        }
        std::snprintf(path, size, "%s", named);
        return true;
    }
    HidrawList list;
    if (find_hidraw_devices(vendor_id, product_id, &list) != 0)
        return false;
    if (list.count == 1) {
        std::snprintf(path, size, "%s", list.devices[0].path);
        return true;
    }
    if (list.count == 0) {
        print_error("no device with USB id %04x:%04x", vendor_id, product_id);
        return false;
    }
    char names[MAX_CANDIDATES * (HIDRAW_PATH_SIZE + 1)] = "";
    for (int i = 0; i < list.count && i < MAX_CANDIDATES; ++i) {
        std::strcat(names, " ");
        std::strcat(names, list.devices[i].path);
    }
    print_error("%d devices with USB id %04x:%04x:%s; name one with -d", list.count, vendor_id,
                product_id, names);
    return false;
}
