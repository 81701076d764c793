/*
 * Finds hidraw devices by USB id from what the kernel shows in sysfs, without opening the devices
 * themselves. A scan lists the hidraw class directory, takes the number out of each entry's name,
 * reads that device's uevent text and parses it into an identity. Matches go into the caller's
 * list, which is sorted once the directory is read. Choosing a device either takes the named path
 * without a scan, or runs the scan and accepts exactly one match. Nothing is kept between calls.
 */
#include "hidraw_find.h"
#include "host_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// Includes the terminator, so at most 1023 bytes of the text are read; a property beyond that
// counts as absent.
static constexpr int UEVENT_SIZE = 1024;

// The value of "KEY=" on its own line of text, copied into out (cut to fit). False if absent.
static bool uevent_value(const char *text, const char *key, char *out, std::size_t size) {
    std::size_t key_length = std::strlen(key);
    for (const char *line = text; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        // The length test comes first, so line[key_length] still lies within this line. Requiring
        // '=' there stops a key from matching a longer name that begins with it.
        if (length > key_length && std::strncmp(line, key, key_length) == 0 &&
            line[key_length] == '=') {
            // For "HID_NAME=Foo" the line length is 12 and the key length 8, which leaves 3 for
            // the value. The size must be at least 1, or size - 1 below would wrap round.
            std::size_t value_length = length - key_length - 1;
            if (value_length >= size)
                value_length = size - 1;
            std::memcpy(out, line + key_length + 1, value_length);
            out[value_length] = '\0';
            return true;
        }
        // Steps over the newline only if there was one, so a last line without it ends exactly on
        // the terminator and stops the loop.
        line += length + (end != nullptr ? 1 : 0);
    }
    return false;
}

// Hexadecimal digits making a value of at most 16 bits; leading zeros allowed.
static bool hex_field(const char *text, std::size_t length, std::uint16_t *value) {
    // Eight digits fill 32 bits, which unsigned long always holds, so the shifts below lose
    // nothing.
    if (length == 0 || length > 8)
        return false;
    unsigned long result = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return false;
        result = result << 4 | static_cast<unsigned long>(digit);
    }
    // "00001D6B" passes as 0x1d6b, while "00010000" has eight digits too but is refused here
    // rather than cut to 0.
    if (result > 0xffff)
        return false;
    *value = static_cast<std::uint16_t>(result);
    return true;
}

bool parse_hid_uevent(const char *text, HidIdentity *identity) {
    std::memset(identity, 0, sizeof *identity);
    char id[64];
    if (!uevent_value(text, "HID_ID", id, sizeof id))
        return false;
    const char *first = std::strchr(id, ':');
    const char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    // The null test must stay first, as the lengths are computed from both colons. With
    // "0003:00001D6B:00000104" the three fields are 4, 8 and 8 digits long.
    if (second == nullptr || !hex_field(id, static_cast<std::size_t>(first - id), &identity->bus) ||
        !hex_field(first + 1, static_cast<std::size_t>(second - first - 1), &identity->vendor_id) ||
        !hex_field(second + 1, std::strlen(second + 1), &identity->product_id)) {
        // An earlier field may already be stored when a later one fails, so the record is cleared
        // again and a failure never leaves half an identity.
        std::memset(identity, 0, sizeof *identity);
        return false;
    }
    // The result is ignored on purpose: without HID_NAME the name stays empty from the memset, and
    // the ids are still good.
    uevent_value(text, "HID_NAME", identity->name, sizeof identity->name);
    return true;
}

bool matches_usb_id(const HidIdentity *identity, std::uint16_t vendor_id,
                    std::uint16_t product_id) {
    return identity->bus == HID_BUS_USB && identity->vendor_id == vendor_id &&
           identity->product_id == product_id;
}

// The number in "hidrawN", or -1 for any other name.
static int hidraw_number(const char *name) {
    if (std::strncmp(name, "hidraw", 6) != 0 || name[6] == '\0')
        return -1;
    char *end = nullptr;
    long number = std::strtol(name + 6, &end, 10);
    // "hidraw3x" fails because end stops at the 'x', and "hidraw-1" because the number is
    // negative. The upper bound keeps the cast to int exact and the number at five digits at most.
    return *end == '\0' && number >= 0 && number < 100000 ? static_cast<int>(number) : -1;
}

// Reads the identity of hidraw device number. False when the kernel tells none.
static bool read_identity(int number, HidIdentity *identity) {
    // The longest path takes 43 characters and the terminator, well within these 96 bytes.
    char path[HIDRAW_PATH_SIZE + 32];
    std::snprintf(path, sizeof path, "%s/hidraw%d/device/uevent", HIDRAW_CLASS_DIR, number);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A device unplugged since the directory was listed ends up here and is just passed over.
    if (fd < 0)
        return false;
    char text[UEVENT_SIZE];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return parse_hid_uevent(text, identity);
}

// Keeps the device if there is room; counts it either way.
static void add_device(HidrawList *list, int number, const HidIdentity *identity) {
    if (list->count < MAX_CANDIDATES) {
        HidrawDevice *device = &list->devices[list->count];
        device->number = number;
        std::snprintf(device->path, sizeof device->path, "/dev/hidraw%d", number);
        device->identity = *identity;
    }
    // The count may exceed the array: with 18 matches it is 18 while 16 are stored. Whoever walks
    // the list must also stop at MAX_CANDIDATES.
    ++list->count;
}

// Directory order is no order: by number, so that the list reads the same every time.
static void sort_by_number(HidrawList *list) {
    // Sorts just the filled entries. When there were too many, these are the first ones the
    // directory gave, not the lowest numbers.
    int kept = list->count < MAX_CANDIDATES ? list->count : MAX_CANDIDATES;
    for (int i = 1; i < kept; ++i)
        for (int j = i; j > 0 && list->devices[j - 1].number > list->devices[j].number; --j) {
            HidrawDevice swap = list->devices[j];
            list->devices[j] = list->devices[j - 1];
            list->devices[j - 1] = swap;
        }
}

int find_hidraw_devices(std::uint16_t vendor_id, std::uint16_t product_id, HidrawList *list) {
    // Sets the count to 0, so that the early return below for a missing directory hands back a
    // valid empty list.
    std::memset(list, 0, sizeof *list);
    DIR *dir = opendir(HIDRAW_CLASS_DIR);
    if (dir == nullptr) {
        // No HID device has ever appeared (or hidraw is not in the kernel): none to find.
        if (errno == ENOENT)
            return 0;
        std::fprintf(stderr, "%s: can't list %s: %s\n", host_program, HIDRAW_CLASS_DIR,
                     std::strerror(errno));
        return -1;
    }
    while (dirent *entry = readdir(dir)) {
        int number = hidraw_number(entry->d_name);
        HidIdentity identity;
        // The order matters: identity is uninitialised until read_identity succeeds. Entries such
        // as "." and ".." already drop out on their number of -1.
        if (number >= 0 && read_identity(number, &identity) &&
            matches_usb_id(&identity, vendor_id, product_id))
            add_device(list, number, &identity);
    }
    closedir(dir);
    sort_by_number(list);
    return 0;
}

bool choose_hidraw_device(const char *named, std::uint16_t vendor_id, std::uint16_t product_id,
                          char *path, std::size_t size) {
    // A named device is not checked against the ids, so they have no effect here.
    if (named != nullptr) {
        // A path cut short would name another file: refuse it instead.
        if (std::strlen(named) >= size) {
            std::fprintf(stderr, "%s: device path too long (%zu characters)\n", host_program,
                         std::strlen(named));
            return false;
        }
        std::snprintf(path, size, "%s", named);
        return true;
    }
    HidrawList list;
    // The reason has already been printed by the scan.
    if (find_hidraw_devices(vendor_id, product_id, &list) != 0)
        return false;
    if (list.count == 1) {
        std::snprintf(path, size, "%s", list.devices[0].path);
        return true;
    }
    if (list.count == 0) {
        std::fprintf(stderr, "%s: no device with USB id %04x:%04x\n", host_program, vendor_id,
                     product_id);
        return false;
    }
    std::fprintf(stderr, "%s: %d devices with USB id %04x:%04x:", host_program, list.count,
                 vendor_id, product_id);
    for (int i = 0; i < list.count && i < MAX_CANDIDATES; ++i)
        std::fprintf(stderr, " %s", list.devices[i].path);
    std::fprintf(stderr, "; name one with -d\n");
    return false;
}
