/*
 * Builds throwaway devices in temporary directories and runs the product's programs against them
 * with the simulated device library preloaded. A SimDevice collects flash images and settings
 * lines; each start writes the settings to a file whose path the program gets in DEVSIM_CONFIG, so
 * settings must be added before the start that needs them. The agent gets one end of a socket pair
 * as its gadget and the test keeps the other, while station programs get the test's descriptors as
 * hidraw devices and a sysfs tree made for them. Logs and images are read back from the device's
 * directory, so that must happen before remove_device.
 */
#include "device.h"

#include "station_sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty text, so callers cannot tell a missing log from
    // an empty one.
    if (file == nullptr)
        return text;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return text;
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    // A failure is recorded and ends this function only; the caller carries on.
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

namespace {

std::string image_path(const SimDevice &device, int index) {
    return device.dir + "/mtd" + std::to_string(index) + ".img";
}

// Writes the device's settings; the agent's end of the gadget is descriptor hidg_fd, or none.
// Each run starts a new log.
std::string write_config(const SimDevice &device, int hidg_fd) {
    // An old log left here could satisfy expect_device_loaded for a program that never loaded the
    // library.
    unlink((device.dir + "/device.log").c_str());
    std::string text = "log " + device.dir + "/device.log\n";
    // The number is the one this process uses, so the program must inherit the descriptor under
    // the same number.
    if (device.hidg && hidg_fd >= 0)
        text += "hidg_fd " + std::to_string(hidg_fd) + "\n";
    if (device.listing) {
        write_file(device.dir + "/proc_mtd", *device.listing);
        text += "proc_mtd " + device.dir + "/proc_mtd\n";
    }
    for (const std::string &line : device.config)
        text += line + "\n";
    std::string path = device.dir + "/device.conf";
    write_file(path, text);
    return path;
}

// A product binary run with the simulated device preloaded, its settings in config.
Launch sim_launch(const std::string &program, const std::vector<std::string> &args,
                  const std::string &config, const std::vector<std::string> &runner = {}) {
    // A runner goes in front and becomes the program started: the runner {"a", "b"} gives "a" with
    // the arguments "b", the product's binary and then args. Without one the binary itself is the
    // first word.
    std::vector<std::string> words = runner;
    words.push_back(bin_dir() + "/" + program);
    words.insert(words.end(), args.begin(), args.end());
    return Launch{words.front(),
                  std::vector<std::string>(words.begin() + 1, words.end()),
                  {"DEVSIM_CONFIG=" + config, "LD_PRELOAD=" + lib_dir() + "/libdevice_sim.so",
                   "LD_LIBRARY_PATH=" + lib_dir(),
                   // A sanitizer build lets the device library be preloaded before it.
                   "ASAN_OPTIONS=verify_asan_link_order=0"}};
}

Launch agent_launch(const SimDevice &device, const std::vector<std::string> &args,
                    const std::string &config, const std::vector<std::string> &runner = {}) {
    Launch launch = sim_launch("hid_agent", args, config, runner);
    if (!device.uuid.empty())
        launch.env.push_back("SIM_CHIP_UUID=" + device.uuid);
    return launch;
}

// No test may pass on a program that ran without the simulated device.
void expect_device_loaded(const SimDevice &device) {
    std::vector<std::string> log = device_log(device);
    // Only the first line counts, and rfind with position 0 matches only at its start.
    EXPECT_TRUE(!log.empty() && log.front().rfind("loaded", 0) == 0)
        << "the simulated device was not loaded into hid_agent";
}

} // namespace

SimDevice make_device() {
    // mkdtemp writes the chosen name over the X's, so this must be an array that can be changed
    // and not a pointer to a literal.
    char dir[] = "/tmp/hid_agent_test.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    SimDevice device;
    device.dir = dir;
    return device;
}

SimDevice make_chip_device(const std::string &uuid) {
    SimDevice chip = make_device();
    chip.uuid = uuid;
    // The listing's hex figures are typed by hand, 0x4000 for the size and 0x1000 for the block,
    // so a change of CHIP_BLOCK needs a change here too.
    chip.listing = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
    add_flash(chip, 0, 4 * CHIP_BLOCK, CHIP_BLOCK, 0x5a);
    return chip;
}

static void remove_tree(const std::string &dir) {
    // FTW_DEPTH visits a directory after its contents, since remove only takes an empty one.
    // FTW_PHYS does not follow links, so the "sys" link is itself removed and not walked through.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

void remove_device(SimDevice &device) {
    remove_tree(device.dir);
}

void add_flash(SimDevice &device, int index, std::uint32_t size, std::uint32_t erasesize,
               std::uint8_t fill) {
    write_file(image_path(device, index), std::string(size, static_cast<char>(fill)));
    // The size is not in the line, only in the image's length, and numbers are decimal: index 2
    // with blocks of 0x1000 gives "mtd 2", the image's path and 4096.
    device.config.push_back("mtd " + std::to_string(index) + " " + image_path(device, index) + " " +
                            std::to_string(erasesize));
}

void add_nand(SimDevice &device, int index, std::uint32_t size, std::uint32_t erasesize,
              std::uint32_t pagesize) {
    // Erased NAND reads as 0xff throughout, so the device starts out blank.
    write_file(image_path(device, index), std::string(size, '\xff'));
    device.config.push_back("nand " + std::to_string(index) + " " + image_path(device, index) +
                            " " + std::to_string(erasesize) + " " + std::to_string(pagesize));
}

std::string flash_image(const SimDevice &device, int index) {
    return read_file(image_path(device, index));
}

void set_flash_image(const SimDevice &device, int index, const std::string &bytes) {
    write_file(image_path(device, index), bytes);
}

static std::vector<std::string> log_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    std::size_t start = 0;
    // Only text ended by a newline counts as a line, so one still being written is left out:
    // "a\nb" gives just "a".
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<std::string> device_log(const SimDevice &device) {
    return log_lines(device.dir + "/device.log");
}

std::vector<std::string> flash_log(const SimDevice &device) {
    std::vector<std::string> lines;
    for (const std::string &line : device_log(device))
        if (line.find("mtd") != std::string::npos)
            lines.push_back(line);
    return lines;
}

Running launch_agent_on(SimDevice &device, int gadget_fd, const std::vector<std::string> &args,
                        const std::vector<std::string> &runner) {
    // Written before the start, since the program is handed the file's path in its environment;
    // this also deletes the log of the run before.
    std::string config = write_config(device, gadget_fd);
    return start_program(agent_launch(device, args, config, runner), {gadget_fd});
}

// Starts the agent with the host's end of a fresh gadget socket.
static Agent launch_agent(SimDevice &device, const std::vector<std::string> &args,
                          const std::vector<std::string> &runner) {
    int ends[2];
    // SOCK_SEQPACKET keeps each report a record of its own, as a gadget does, so one send is one
    // receive. Close-on-exec keeps the host's end from leaking into programs started later, which
    // would hold it open.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    Agent agent;
    agent.proc = launch_agent_on(device, ends[1], args, runner);
    // The test's copy of the agent's end has to go, or receive_reply would not see the connection
    // close when the agent exits.
    close(ends[1]);
    agent.host_fd = ends[0];
    return agent;
}

Agent start_agent(SimDevice &device, const std::vector<std::string> &args,
                  const std::vector<std::string> &runner) {
    Agent agent = launch_agent(device, args, runner);
    // An EXPECT, so the agent is handed back even when it did not start, and the test can still
    // stop it.
    EXPECT_TRUE(wait_for_output(agent.proc, "start HID test \r\n", 20000))
        << "hid_agent did not start: " << agent.proc.out << agent.proc.err;
    expect_device_loaded(device);
    return agent;
}

bool send_request(Agent &agent, const std::string &report) {
    // MSG_NOSIGNAL turns a send to an agent that has gone into a false result; otherwise SIGPIPE
    // would kill the test program.
    return send(agent.host_fd, report.data(), report.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(report.size());
}

std::optional<std::string> receive_reply(Agent &agent, int timeout_ms) {
    pollfd ready = {agent.host_fd, POLLIN, 0};
    // Keep reading the agent's console meanwhile, so it never blocks on a full pipe.
    long long deadline = now_ms() + timeout_ms;
    // This poll only looks and does not wait; the pause is in read_output below. A closed
    // connection also ends the loop, and the recv then reports it.
    while (poll(&ready, 1, 0) == 0) {
        if (now_ms() >= deadline)
            return std::nullopt;
        read_output(agent.proc, 20);
    }
    char report[1024];
    ssize_t n = recv(agent.host_fd, report, sizeof report, 0);
    if (n <= 0) // the agent has gone: its end of the gadget closed
        return std::nullopt;
    return std::string(report, static_cast<std::size_t>(n));
}

Finished stop_agent(Agent &agent) {
    // The agent is finished first and the host's end closed afterwards, so it does not see its
    // gadget hang up while it is being stopped.
    Finished result = finish_program(agent.proc, SIGTERM, 10000);
    close(agent.host_fd);
    agent.host_fd = -1;
    return result;
}

Finished run_agent_unchecked(SimDevice &device, const std::vector<std::string> &args) {
    // There is no wait for the start line here, because these runs may end before the agent prints
    // it.
    Agent agent = launch_agent(device, args, {});
    Finished result = finish_program(agent.proc, 0, 20000);
    close(agent.host_fd);
    return result;
}

Finished run_agent(SimDevice &device, const std::vector<std::string> &args) {
    Finished result = run_agent_unchecked(device, args);
    expect_device_loaded(device);
    return result;
}

std::string key_request_with_len(unsigned len, const std::string &payload) {
    std::string report = "\xb1";
    // The length goes low byte first and need not match the payload, so tests can send a false
    // one: 0x0123 gives b1 23 01. Only its low 16 bits fit.
    report.push_back(static_cast<char>(len & 0xff));
    report.push_back(static_cast<char>(len >> 8));
    return report + payload;
}

std::string key_request(const std::string &payload) {
    return key_request_with_len(static_cast<unsigned>(payload.size()), payload);
}

std::string agent_uevent() {
    return "DRIVER=hid-generic\nHID_ID=0003:00001D6B:00000104\n"
           "HID_NAME=Rovix Rovix provisioning agent\nHID_PHYS=usb-dummy_hcd.0-1/input0\n";
}

static std::string station_sys(const SimDevice &device) {
    return device.dir + "/sys";
}

static std::string slot_of(const std::vector<StationHidraw> &hidraws, std::size_t number) {
    // Without a slot of its own a device gets one from its place in the list, counted from 1:
    // number 0 is "1-1", number 2 is "1-3".
    return hidraws[number].slot.empty() ? "1-" + std::to_string(number + 1) : hidraws[number].slot;
}

// Writes the station's settings: its hidraw devices, and the sysfs entries of those plugged in
// from the start. Each run starts a new log.
//
// Each start gets a sysfs tree and a settings file of its own, and "sys" is turned to the new
// tree by renaming a link over it: a station started a moment before, whose namespace is not made
// yet, still finds a whole tree at "sys" and reads whole settings, where removing and rebuilding
// one tree in place left it a moment with none.
static std::string write_host_config(const SimDevice &device,
                                     const std::vector<StationHidraw> &hidraws) {
    // Shared by every device in this test process, so no two starts use the same tree or settings
    // name.
    static int starts = 0;
    std::string name = "sys." + std::to_string(++starts);
    std::string tree = device.dir + "/" + name;
    std::string log = device.dir + "/host.log";
    unlink(log.c_str());
    mkdir(tree.c_str(), 0755);
    std::string text = "log " + log + "\n";
    for (std::size_t n = 0; n < hidraws.size(); ++n) {
        // A negative descriptor leaves a gap and the others keep their numbers: descriptors -1 and
        // 7 give only "hidraw 1 7".
        if (hidraws[n].fd < 0)
            continue;
        // A device not plugged in still gets its settings line below, so plug_hidraw can add the
        // entry later while the program runs.
        if (hidraws[n].plugged_in)
            add_hidraw_entry(tree, static_cast<int>(n), slot_of(hidraws, n), hidraws[n].uevent);
        text += "hidraw " + std::to_string(n) + " " + std::to_string(hidraws[n].fd) + "\n";
    }
    std::string link = tree + ".link";
    // The target is a bare name, resolved within the device's directory. symlink cannot replace an
    // existing link, hence the second name and the rename, which swaps it in one step.
    EXPECT_EQ(symlink(name.c_str(), link.c_str()), 0) << link;
    EXPECT_EQ(rename(link.c_str(), station_sys(device).c_str()), 0) << station_sys(device);
    std::string path = device.dir + "/host." + std::to_string(starts) + ".conf";
    write_file(path, text);
    return path;
}

Running start_on_station(const std::string &program, const SimDevice &device,
                         const std::vector<StationHidraw> &hidraws,
                         const std::vector<std::string> &args, const std::string &stdin_path,
                         const std::vector<std::string> &env) {
    std::vector<int> fds;
    for (const StationHidraw &hidraw : hidraws)
        if (hidraw.fd >= 0)
            fds.push_back(hidraw.fd);
    Launch launch = sim_launch(program, args, write_host_config(device, hidraws));
    for (const std::string &setting : env) {
        // A library preloaded after the device's.
        auto preload = std::find_if(launch.env.begin(), launch.env.end(), [](const std::string &s) {
            return s.rfind("LD_PRELOAD=", 0) == 0;
        });
        // Two LD_PRELOAD entries in one environment would compete, so the path is joined to the
        // one already there; 11 is the length of "LD_PRELOAD=".
        if (setting.rfind("LD_PRELOAD=", 0) == 0 && preload != launch.env.end())
            *preload += ":" + setting.substr(11);
        else
            launch.env.push_back(setting);
    }
    launch.stdin_path = stdin_path;
    // station_ns mounts the tree "sys" points to when it runs, so a later start that turns the
    // link does not change what this station sees.
    launch.wrapper = {station_ns_command(), station_sys(device)};
    // libudev reads only sysfs unless told otherwise; the station's is a folder of the test's.
    launch.env.push_back("SYSTEMD_DEVICE_VERIFY_SYSFS=0");
    return start_program(launch, fds);
}

bool plug_hidraw(const SimDevice &device, const std::vector<StationHidraw> &hidraws, int number) {
    std::size_t n = static_cast<std::size_t>(number);
    // Already there: udev tells of it again, as after "udevadm trigger".
    std::string devpath = hidraw_devpath(station_sys(device), number);
    // The entry goes in before the event is sent, as a program told of a device looks it up in
    // sysfs. It lands in the tree of the latest start, so a start must come first.
    if (devpath.empty())
        devpath =
            add_hidraw_entry(station_sys(device), number, slot_of(hidraws, n), hidraws[n].uevent);
    return send_udev_event("add", devpath, number);
}

bool unplug_hidraw(const SimDevice &device, int number) {
    std::string devpath = remove_hidraw_entry(station_sys(device), number);
    // A device with no entry gives an empty path, and then no event is sent and the result is
    // false.
    return !devpath.empty() && send_udev_event("remove", devpath, number);
}

Running start_host(const SimDevice &device, const std::vector<StationHidraw> &hidraws,
                   const std::vector<std::string> &args) {
    return start_on_station("hid_host", device, hidraws, args);
}

Finished run_host(const SimDevice &device, const std::vector<StationHidraw> &hidraws,
                  const std::vector<std::string> &args) {
    Running host = start_host(device, hidraws, args);
    return finish_program(host, 0, 30000);
}

std::string next_report(int fd, int timeout_ms) {
    pollfd ready = {fd, POLLIN, 0};
    // Timeout, closed connection and failed read all give an empty string. Unlike receive_reply,
    // this does not read a program's console while it waits.
    if (poll(&ready, 1, timeout_ms) != 1)
        return "";
    char report[1024];
    ssize_t n = recv(fd, report, sizeof report, 0);
    return n > 0 ? std::string(report, static_cast<std::size_t>(n)) : "";
}

bool send_report(int fd, const std::string &report) {
    return send(fd, report.data(), report.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(report.size());
}

std::vector<std::string> host_log(const SimDevice &device) {
    // Holds the latest start only, since write_host_config deletes the log each time.
    return log_lines(device.dir + "/host.log");
}
