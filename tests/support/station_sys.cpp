/*
 * Builds a sysfs tree of folders, uevent files and symbolic links for hidraw devices, and
 * multicasts udev-style netlink messages about them. The link in /class/hidraw leads from a device
 * number to its devpath, which adding and removing a device both return so that the caller can
 * pass it on to send_udev_event. On removal the path is read before the tree is taken down, as the
 * event must name a device that is already gone. Counters for plugs and events live in function
 * statics and so run on for the whole test process.
 */
#include "station_sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STATION_NS
#error "STATION_NS must name the tests' station_ns tool"
#endif

namespace {

// The header of udev's messages: libudev takes an event from a listener of udev's group only
// with it (systemd's monitor_netlink_header; the magic and hashes in network byte order).
struct UdevHeader {
    char prefix[8]; // "libudev"
    unsigned magic;
    unsigned header_size;
    unsigned properties_off;
    unsigned properties_len;
    unsigned filter_subsystem_hash;
    unsigned filter_devtype_hash;
    unsigned filter_tag_bloom_hi;
    unsigned filter_tag_bloom_lo;
};
// Eight bytes of prefix and eight 4-byte fields make 40. The receiver reads the fields at fixed
// offsets, so padding would shift them.
static_assert(sizeof(UdevHeader) == 40);

constexpr unsigned UDEV_MONITOR_MAGIC = 0xfeedcafe;
constexpr unsigned UDEV_GROUP = 2; // the kernel's own events are group 1
constexpr int HIDRAW_MAJOR = 241;  // any: nothing opens the node by its number

// MurmurHash2, seed 0: the hash that the listener's socket filter compares for the subsystem.
unsigned murmur_hash2(const std::string &text) {
    const unsigned m = 0x5bd1e995;
    // The seed of 0 drops out of the usual seed ^ length, which leaves the length as the start
    // value.
    unsigned h = static_cast<unsigned>(text.size());
    std::size_t at = 0;
    for (; at + 4 <= text.size(); at += 4) {
        unsigned k;
        // memcpy reads the four bytes without needing them aligned, in the machine's own byte
        // order.
        std::memcpy(&k, text.data() + at, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    // One to three bytes can remain, and the cases fall through to the shared multiplication.
    // "hidraw" has 6 bytes: "hidr" goes through the loop, then "aw" enters at case 2.
    switch (text.size() - at) {
    case 3:
        h ^= static_cast<unsigned char>(text[at + 2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<unsigned char>(text[at + 1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= static_cast<unsigned char>(text[at]);
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    return h ^ h >> 15;
}

void make_dirs(const std::string &path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a" here and "/a/b" below. The results
    // of mkdir are ignored because most parents exist already; if a folder is really missing,
    // write_text aborts on it.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

void write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        std::abort();
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// A link to a folder of the tree (from /sys), relative, as sysfs has it.
void link_to(const std::string &sys_dir, const std::string &devpath, const std::string &name,
             const std::string &target) {
    // One "../" for each slash climbs from the link's folder to the root of the tree. A link in
    // "/class/hidraw" has two, giving "../../devices/...", so target must come without a leading
    // slash.
    std::string up;
    for (char c : devpath)
        if (c == '/')
            up += "../";
    std::string link = sys_dir + devpath + "/" + name;
    // symlink fails on an existing name, so a link left from an earlier plug at the same place
    // goes first.
    unlink(link.c_str());
    if (symlink((up + target).c_str(), link.c_str()) != 0)
        std::abort();
}

// The HID device's folder name, "0003:1D6B:0104.0001", from the uevent's HID_ID.
std::string hid_name(const std::string &uevent, int instance) {
    unsigned bus = 0, vendor = 0, product = 0;
    // "HID_ID=0003:00001D6B:00000104" with instance 1 gives "0003:1D6B:0104.0001": %x takes the
    // leading zeros and %04X prints at least four digits. Without a HID_ID the three numbers stay
    // 0.
    std::size_t at = uevent.find("HID_ID=");
    if (at != std::string::npos)
        std::sscanf(uevent.c_str() + at, "HID_ID=%x:%x:%x", &bus, &vendor, &product);
    char name[32];
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", bus, vendor, product, instance);
    return name;
}

} // namespace

std::string hidraw_devpath(const std::string &sys_dir, int number) {
    char target[1024];
    std::string link = sys_dir + "/class/hidraw/hidraw" + std::to_string(number);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length it returns bounds the string. A missing link
    // gives -1 and so "".
    if (n <= 0)
        return "";
    std::string path(target, static_cast<std::size_t>(n));
    // The link text is relative, "../../devices/platform/...", and cutting it at "/devices/"
    // leaves the devpath. This relies on the form in which add_hidraw_entry writes the link.
    return path.substr(path.find("/devices/"));
}

std::string station_ns_command() {
    return STATION_NS;
}

std::string add_hidraw_entry(const std::string &sys_dir, int number, const std::string &slot,
                             const std::string &uevent) {
    // Shared by all device numbers, so a device plugged in again gets a new HID folder name and
    // thus a new devpath.
    static int plugs = 0;
    // For slot "1-1" the levels below usb1 are "1-1", "1-1:1.0", the HID folder, "hidraw" and
    // "hidrawN". remove_hidraw_entry counts on the same prefix.
    std::string usb = "/devices/platform/dummy_hcd.0/usb1/" + slot;
    std::string interface = usb + "/" + slot + ":1.0";
    std::string hid = interface + "/" + hid_name(uevent, ++plugs);
    std::string name = "hidraw" + std::to_string(number);
    std::string hidraw = hid + "/hidraw/" + name;
    // Creates the folders of the upper levels on the way, so the uevent files below have a place
    // to go.
    make_dirs(sys_dir + hidraw);
    make_dirs(sys_dir + "/class/hidraw");
    write_text(sys_dir + usb + "/uevent", "DEVTYPE=usb_device\nDRIVER=usb\n");
    write_text(sys_dir + interface + "/uevent", "DEVTYPE=usb_interface\nDRIVER=usbhid\n");
    write_text(sys_dir + hid + "/uevent", uevent);
    write_text(sys_dir + hidraw + "/uevent", "MAJOR=" + std::to_string(HIDRAW_MAJOR) +
                                                 "\nMINOR=" + std::to_string(number) +
                                                 "\nDEVNAME=" + name + "\n");
    write_text(sys_dir + hidraw + "/dev",
               std::to_string(HIDRAW_MAJOR) + ":" + std::to_string(number) + "\n");
    // libudev takes a device's subsystem from the last part of this link's target, here "usb".
    link_to(sys_dir, usb, "subsystem", "bus/usb");
    link_to(sys_dir, interface, "subsystem", "bus/usb");
    link_to(sys_dir, hid, "subsystem", "bus/hid");
    link_to(sys_dir, hidraw, "subsystem", "class/hidraw");
    // Made last, so a program that scans /class/hidraw meanwhile finds a new device with its files
    // and links in place. substr(1) drops the leading slash, as link_to requires.
    link_to(sys_dir, "/class/hidraw", name, hidraw.substr(1));
    return hidraw;
}

std::string remove_hidraw_entry(const std::string &sys_dir, int number) {
    std::string devpath = hidraw_devpath(sys_dir, number);
    if (devpath.empty())
        return "";
    unlink((sys_dir + "/class/hidraw/hidraw" + std::to_string(number)).c_str());
    // The USB device goes with all below it.
    std::size_t slot_end = devpath.find('/', std::strlen("/devices/platform/dummy_hcd.0/usb1/"));
    // FTW_DEPTH visits the contents before their folder, since remove takes only empty folders.
    // FTW_PHYS keeps the walk from following the subsystem links out of this device.
    nftw((sys_dir + devpath.substr(0, slot_end)).c_str(),
         [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 8,
         FTW_DEPTH | FTW_PHYS);
    return devpath;
}

void private_udev_events() {
    static bool done = false;
    // A second unshare would move the process to yet another namespace, and programs started
    // before it would no longer get its messages.
    if (!done && unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    done = true;
}

bool send_udev_event(const std::string &action, const std::string &devpath, int number) {
    static unsigned long long sequence = 0;
    // The properties form one block of NAME=VALUE strings, each ended by a zero byte, the last one
    // too; properties_len counts those bytes.
    std::string properties;
    for (const std::string &property :
         {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=hidraw"),
          "DEVNAME=/dev/hidraw" + std::to_string(number), "MAJOR=" + std::to_string(HIDRAW_MAJOR),
          "MINOR=" + std::to_string(number), "SEQNUM=" + std::to_string(++sequence)})
        properties += property + '\0';
    UdevHeader header = {};
    // Eight bytes take in the terminating zero of "libudev".
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(UDEV_MONITOR_MAGIC);
    header.header_size = sizeof header;
    header.properties_off = sizeof header;
    header.properties_len = static_cast<unsigned>(properties.size());
    header.filter_subsystem_hash = htonl(murmur_hash2("hidraw"));
    // A socket belongs to the network namespace it is opened in, so private_udev_events has to
    // come before this call.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    // nl_groups is a bit mask; the value 2 is its second bit, which is group number 2.
    to.nl_groups = UDEV_GROUP;
    iovec parts[2] = {{&header, sizeof header}, {properties.data(), properties.size()}};
    // Both parts go out as one datagram, the properties directly behind the header, which is why
    // properties_off equals the header's size.
    msghdr message = {};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    bool sent = fd >= 0 &&
                sendmsg(fd, &message, 0) == static_cast<ssize_t>(sizeof header + properties.size());
    if (fd >= 0)
        close(fd);
    return sent;
}
