// The station's USB hidraw devices as libudev finds them, for the real station programs run in a
// mount namespace of their own (tests/station_ns.cpp): a small sysfs tree, and udev's event
// messages for the devices plugged in and pulled out while a program runs.
#pragma once

#include <string>

// The command that runs a station program with sys_dir as its /sys (Launch::wrapper).
std::string station_ns_command();

// Adds hidraw device number to the sysfs tree in sys_dir, as the kernel has it for a device at
// this USB port path (slot): the USB device, its interface, the HID device (whose uevent text
// this is; its instance counts the plugs, as the kernel's does) and the hidraw device. Returns
// its devpath (the path under /sys).
std::string add_hidraw_entry(const std::string &sys_dir, int number, const std::string &slot,
                             const std::string &uevent);
// The devpath of hidraw device number in the tree, or "" when it is not there.
std::string hidraw_devpath(const std::string &sys_dir, int number);
// Takes hidraw device number out of the tree again. Returns the devpath it had, or "".
std::string remove_hidraw_entry(const std::string &sys_dir, int number);

// Gives this test process a network namespace of its own (once), so that the udev messages it
// sends reach its own programs only. Needs root.
void private_udev_events();
// Sends udev's message that hidraw device number at devpath was added or removed (action), to
// every program listening in this network namespace. False when it could not be sent.
bool send_udev_event(const std::string &action, const std::string &devpath, int number);
