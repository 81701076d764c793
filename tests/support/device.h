// The simulated device for end-to-end tests of the real hid_agent: a gadget socket the test
// plays the host on, an MTD listing, flash images, fault settings and the device's log.
#pragma once

#include "process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SimDevice {
    std::string dir;                    // this device's files
    bool hidg = true;                   // whether /dev/hidg0 exists
    std::string uuid;                   // the chip id (hex), "fail", or "" for none
    std::optional<std::string> listing; // /proc/mtd; none: the file can't be opened
    std::vector<std::string> config;    // further device settings, such as "fault erase 2 1"
};

// A file's bytes ("" when it can't be read).
std::string read_file(const std::string &path);
// Writes the bytes into a new file (a failure fails the test).
void write_file(const std::string &path, const std::string &bytes);

// A fresh device with its own directory (removed by remove_device).
SimDevice make_device();

// The erase block of a station test's chip.
inline constexpr std::uint32_t CHIP_BLOCK = 0x1000;
// A device as a station meets it: a chip of this id, whose only partition is KEY_CUST, four
// erase blocks filled with 0x5a (removed by remove_device).
SimDevice make_chip_device(const std::string &uuid);
void remove_device(SimDevice &device);

// Adds /dev/mtdN: size bytes of flash in erase blocks of erasesize, every byte set to fill.
void add_flash(SimDevice &device, int index, std::uint32_t size, std::uint32_t erasesize,
               std::uint8_t fill = 0xff);
// Adds /dev/mtdN as erased NAND flash, written in whole pages of pagesize.
void add_nand(SimDevice &device, int index, std::uint32_t size, std::uint32_t erasesize,
              std::uint32_t pagesize);
std::string flash_image(const SimDevice &device, int index);
void set_flash_image(const SimDevice &device, int index, const std::string &bytes);

// The device's log: one line per operation ("open mtd2 O_RDWR|O_SYNC", "erase mtd2 0x0 0x1000").
std::vector<std::string> device_log(const SimDevice &device);
// The same, only what touched the listing or the flash.
std::vector<std::string> flash_log(const SimDevice &device);

struct Agent {
    Running proc;
    int host_fd = -1; // the host's end of the gadget
};

// Starts hid_agent with args on the device and waits for its first line. A runner (such as
// valgrind and its options) runs the agent when given.
Agent start_agent(SimDevice &device, const std::vector<std::string> &args,
                  const std::vector<std::string> &runner = {});
bool send_request(Agent &agent, const std::string &report);
// The next reply report, or nothing within timeout_ms.
std::optional<std::string> receive_reply(Agent &agent, int timeout_ms = 15000);
// Ends the serving agent (it ends only by a signal) and returns what it printed.
Finished stop_agent(Agent &agent);

// Starts hid_agent with args on the device, its gadget the socket end gadget_fd, which the caller
// keeps (a hub's fixture serves one board after another on it); does not wait for it.
Running launch_agent_on(SimDevice &device, int gadget_fd, const std::vector<std::string> &args,
                        const std::vector<std::string> &runner = {});

// Runs hid_agent with args to its end (usage list, readkey, failures).
Finished run_agent(SimDevice &device, const std::vector<std::string> &args);
// The same, without the check that the simulated device took its settings.
Finished run_agent_unchecked(SimDevice &device, const std::vector<std::string> &args);

// A request report: command, little-endian length, payload.
std::string key_request(const std::string &payload);
std::string key_request_with_len(unsigned len, const std::string &payload);

// --- the station: hid_host on the simulated device's other side ---

// One of the station's hidraw devices: /dev/hidrawN is a duplicate of fd (a socket end: the
// host side of an agent's gadget, or one the test plays the device on), found by libudev in the
// station's sysfs (its own, in a mount namespace of its own) at a USB port (the slot), its HID
// device with this uevent text. An fd of -1 leaves the number unused.
struct StationHidraw {
    int fd;
    std::string uevent;
    std::string slot = "";  // the USB port path; "": 1-(N+1)
    bool plugged_in = true; // there from the start; else plugged in by plug_hidraw
};

// The uevent text of the agent's gadget with its default USB ids.
std::string agent_uevent();

// Starts a station program (hid_host, hid_station) with args on a station with these hidraw
// devices (the n-th is hidrawN), its standard input read from stdin_path, with these NAME=VALUE
// set for it (a library in LD_PRELOAD is preloaded after the simulated device's).
Running start_on_station(const std::string &program, const SimDevice &device,
                         const std::vector<StationHidraw> &hidraws,
                         const std::vector<std::string> &args,
                         const std::string &stdin_path = "/dev/null",
                         const std::vector<std::string> &env = {});
// Starts hid_host with args on a station with these hidraw devices (the n-th is hidrawN).
Running start_host(const SimDevice &device, const std::vector<StationHidraw> &hidraws,
                   const std::vector<std::string> &args);
// The same, to its end.
Finished run_host(const SimDevice &device, const std::vector<StationHidraw> &hidraws,
                  const std::vector<std::string> &args);
// While a station program runs: plugs its hidraw device number in (its sysfs entries, then udev's
// "add" event; only the event when it is there already, as after "udevadm trigger"), or pulls it
// out (the entries go, then udev's "remove" event). False when the event could not be sent. The
// test process must have called private_udev_events() first.
bool plug_hidraw(const SimDevice &device, const std::vector<StationHidraw> &hidraws, int number);
bool unplug_hidraw(const SimDevice &device, int number);

// For a test that plays the other end of a gadget or hidraw socket: the next report written to
// it, or "" when none came within timeout_ms; and one report sent back.
std::string next_report(int fd, int timeout_ms = 20000);
bool send_report(int fd, const std::string &report);

// The station's log ("open hidraw0", "hidraw write 513").
std::vector<std::string> host_log(const SimDevice &device);
