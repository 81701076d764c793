// The agent's request handling on arbitrary request bytes, against simulated NOR or NAND flash
// in memory (tmpfs). The first input byte picks the flash's condition; the rest is the request.
// After each input: a reply starts with 7 and names the command, nothing outside the key
// partition changed, a reported store is really on flash, and for a key request the console
// is the same when only the key's bytes differ.
#include "hid_agent.h"
#include "key_partition.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

int hidg_fd = -1;

extern "C" void devsim_load(const char *config_path);

namespace {

constexpr std::uint32_t BLOCK = 0x400;
constexpr std::uint32_t KEY_SIZE = 3 * BLOCK;
constexpr std::uint32_t OTHER_SIZE = 2 * BLOCK;

// The flash's conditions: NOR without and with one fault each, NAND (256-byte pages) without
// and with a bad block.
struct Condition {
    bool nand;
    const char *fault;
};
const Condition CONDITIONS[] = {{false, ""},
                                {false, "fault readback 2 0"},
                                {false, "fault erase 2 1"},
                                {false, "fault write 2"},
                                {false, "fault read 2"},
                                {false, "fault getinfo 2"},
                                {false, "fault readback 2 1"},
                                {true, ""},
                                {true, "fault bad 2 0"}};
constexpr int CONDITION_COUNT = sizeof CONDITIONS / sizeof CONDITIONS[0];

std::string dir;
std::string configs[CONDITION_COUNT];
int console_fd = -1;

std::string image_path(int index) {
    return dir + "/mtd" + std::to_string(index) + ".img";
}

void write_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    close(fd);
}

std::string read_file(const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

void reset_flash() {
    write_file(image_path(1), std::string(OTHER_SIZE, '\xa1'));
    write_file(image_path(2), std::string(KEY_SIZE, '\x5a'));
    write_file(image_path(3), std::string(OTHER_SIZE, '\xa3'));
}

struct Outcome {
    bool replied;
    std::string reply;
    std::string console;
};

Outcome handle(const HidRequest &request, int count) {
    std::fflush(stdout);
    ftruncate(console_fd, 0);
    lseek(console_fd, 0, SEEK_SET);
    Outcome outcome;
    outcome.replied = handle_hid_request(&request, count);
    outcome.reply.assign(reinterpret_cast<const char *>(&hid_data), HID_REPORT_SIZE);
    std::fflush(stdout);
    outcome.console = read_file("/proc/self/fd/" + std::to_string(console_fd));
    return outcome;
}

void remove_files() {
    for (const char *name : {"mtd", "mtd1.img", "mtd2.img", "mtd3.img"})
        unlink((dir + "/" + name).c_str());
    for (const std::string &config : configs)
        unlink(config.c_str());
    rmdir(dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char templ[] = "/dev/shm/request_fuzz.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        std::abort();
    dir = templ;
    std::atexit(remove_files);
    write_file(dir + "/mtd", "dev:    size   erasesize  name\n"
                             "mtd1: 00000800 00000400 \"KEY_CUST2\"\n"
                             "mtd2: 00000c00 00000400 \"KEY_CUST\"\n"
                             "mtd3: 00000800 00000400 \"data\"\n");
    for (int i = 0; i < CONDITION_COUNT; ++i) {
        std::string text = "proc_mtd " + dir + "/mtd\n";
        for (int index = 1; index <= 3; ++index)
            text += (index == 2 && CONDITIONS[i].nand
                         ? "nand 2 " + image_path(2) + " 1024 256\n"
                         : "mtd " + std::to_string(index) + " " + image_path(index) + " 1024\n");
        text += std::string(CONDITIONS[i].fault) + "\n";
        configs[i] = dir + "/device" + std::to_string(i) + ".conf";
        write_file(configs[i], text);
    }
    setenv("SIM_CHIP_UUID", "1d2c3b4a59687706", 1);
    // The console goes to memory, to be compared between inputs.
    console_fd = memfd_create("console", 0);
    std::fflush(stdout);
    dup2(console_fd, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2 || size > 1 + sizeof(HidRequest))
        return 0;
    int condition = data[0] % CONDITION_COUNT;
    HidRequest request{};
    int count = static_cast<int>(size - 1);
    std::memcpy(&request, data + 1, size - 1);

    devsim_load(configs[condition].c_str());
    reset_flash();
    Outcome first = handle(request, count);

    if (first.replied) {
        if (first.reply[0] != HID_REPLY_HEAD || first.reply[1] != static_cast<char>(request.cmd))
            std::abort();
    } else if (request.cmd == HID_CMD_READ_UUID || request.cmd == HID_CMD_BURN_KEY) {
        std::abort();
    }
    if (read_file(image_path(1)) != std::string(OTHER_SIZE, '\xa1') ||
        read_file(image_path(3)) != std::string(OTHER_SIZE, '\xa3') ||
        read_file(image_path(2)).size() != KEY_SIZE)
        std::abort(); // written outside the key partition

    if (request.cmd != HID_CMD_BURN_KEY)
        return 0;

    // A reported store is on flash: the record at the start of some erase block.
    int len = request_len(&request);
    if (first.reply[4] == 1) {
        std::string record = std::string(reinterpret_cast<const char *>(request.len), 2) +
                             std::string(reinterpret_cast<const char *>(request.payload),
                                         static_cast<std::size_t>(len));
        std::string flash = read_file(image_path(2));
        bool found = false;
        for (std::uint32_t at = 0; at < KEY_SIZE && !found; at += BLOCK)
            found = flash.compare(at, record.size(), record) == 0;
        if (!found || len > KEY_PAYLOAD_MAX)
            std::abort();
    }

    // The same request with other key bytes prints the same and gets the same reply.
    HidRequest other = request;
    for (int i = 0; i < KEY_PAYLOAD_MAX; ++i)
        other.payload[i] = static_cast<std::uint8_t>(other.payload[i] ^ 0xa5);
    devsim_load(configs[condition].c_str());
    reset_flash();
    Outcome second = handle(other, count);
    if (second.console != first.console || second.reply != first.reply)
        std::abort();
    return 0;
}
