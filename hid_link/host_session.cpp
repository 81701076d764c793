/*
 * Carries one request to the agent's gadget and brings back the reply that answers it. A caller
 * opens the device, then asks for the chip id or sends a key; both fill in a HidRequest and pass
 * it to exchange_report, which drains stale input, writes the request and waits. The two callers
 * then check the reply's data themselves, since the exchange matches only its head and command.
 * The one shared state is stop_fd, which every wait polls beside the device.
 */
#include "host_session.h"

#include "messages.h"
#include "monotonic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static int stop_fd = -1;

void set_stop_fd(int fd) {
    stop_fd = fd;
}

// More than a device could have queued for us; a device that sends for ever is still left.
static constexpr int MAX_DRAINED = 64;

int open_hidraw(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        print_error("can't open %s: %s", path, std::strerror(errno));
    return fd;
}

// Reads and drops what the device sent before this request: a reply to an earlier one that
// nobody read must not be taken for ours.
static void drain_input(int fd) {
    // A zero timeout makes poll return at once when nothing is queued, so an idle device costs no
    // wait. POLLIN is tested as well because poll also returns above 0 for an error or a hang-up
    // alone.
    pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
    unsigned char report[HID_REPORT_SIZE + 1];
    for (int i = 0; i < MAX_DRAINED && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN); ++i)
        if (read(fd, report, sizeof report) <= 0)
            break;
}

static int send_request(int fd, const char *path, HidRequest *request) {
    ssize_t sent = write(fd, request, sizeof *request);
    // Saved at once: the calls that follow may change errno before the message is chosen.
    int error = errno;
    // Wiped whether or not the write succeeded, and with explicit_bzero, which the compiler may
    // not drop as a dead store.
    explicit_bzero(request, sizeof *request);
    if (sent == static_cast<ssize_t>(sizeof *request))
        return 0;
    // usbhid gives up after a few seconds when the gadget takes no more reports.
    if (sent < 0 && error == ETIMEDOUT)
        print_error("the device does not answer (write to %s: %s)", path, std::strerror(error));
    else if (sent < 0)
        print_error("write to %s failed: %s", path, std::strerror(error));
    else
        print_error("write to %s sent %zd of %zu bytes", path, sent, sizeof *request);
    return -1;
}

// The count must reach up to the data, so that head and command were really received; the data
// itself may be short.
static bool answers(const HidReply *reply, ssize_t count, std::uint8_t command) {
    return count >= static_cast<ssize_t>(offsetof(HidReply, data)) &&
           reply->head == HID_REPLY_HEAD && reply->cmd == command;
}

// Waits for the reply to command until timeout_s has passed. Returns 0 or -1 (printed).
static int await_reply(int fd, const char *path, std::uint8_t command, HidReply *reply,
                       int timeout_s) {
    // A fixed deadline, so that interrupted polls and other commands' replies use up the same time
    // instead of starting the wait again.
    long long deadline = monotonic_ms() + static_cast<long long>(timeout_s) * 1000;
    for (;;) {
        long long left = deadline - monotonic_ms();
        // With no stop descriptor the second entry holds -1, which poll skips, leaving its revents
        // 0.
        pollfd ready[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                           {.fd = stop_fd, .events = POLLIN, .revents = 0}};
        int polled = left > 0 ? poll(ready, 2, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0) {
            print_error("waiting on %s failed: %s", path, std::strerror(errno));
            return -1;
        }
        if (polled == 0) {
            print_error("the device does not answer (no reply within %d s)", timeout_s);
            return -1;
        }
        // Tested before the device, so a stop wins even when a reply is ready too.
        if (ready[1].revents & POLLIN) {
            print_error("stopped before the device answered");
            return -1;
        }
        if (!(ready[0].revents & POLLIN)) {
            print_error("%s went away", path);
            return -1;
        }
        // Cleared on every pass, so a short report leaves zeros after its end and not bytes of a
        // reply passed over before.
        std::memset(reply, 0, sizeof *reply);
        ssize_t count = read(fd, reply, sizeof *reply);
        if (count < 0) {
            print_error("read from %s failed: %s", path, std::strerror(errno));
            return -1;
        }
        if (count == 0) {
            print_error("%s went away", path);
            return -1;
        }
        if (answers(reply, count, command))
            return 0;
        // Someone else's reply, or noise: ours may still come.
    }
}

int exchange_report(int fd, const char *path, HidRequest *request, HidReply *reply, int timeout_s) {
    // Copied first: send_request wipes the request, and the reply is matched against this command.
    std::uint8_t command = request->cmd;
    drain_input(fd);
    if (send_request(fd, path, request) != 0)
        return -1;
    return await_reply(fd, path, command, reply, timeout_s);
}

int request_chip_id(int fd, const char *path, int timeout_s, char id[CHIP_ID_SIZE]) {
    // Emptied first, so that every failure below leaves an empty string.
    id[0] = '\0';
    HidRequest request = {};
    request.cmd = HID_CMD_READ_UUID;
    HidReply reply;
    if (exchange_report(fd, path, &request, &reply, timeout_s) != 0)
        return HOST_FAILED;
    const char *text = reinterpret_cast<const char *>(reply.data);
    std::size_t length = strnlen(text, HID_REPORT_SIZE - offsetof(HidReply, data));
    // A length below CHIP_ID_SIZE leaves room for the end mark. Only lower-case digits count: for
    // "1f3A" strspn stops at 3 while the length is 4, and the reply is refused.
    if (length == 0 || length >= CHIP_ID_SIZE || std::strspn(text, "0123456789abcdef") != length) {
        print_error("the reply does not answer the request (no chip id)");
        return HOST_FAILED;
    }
    if (length == 1 && text[0] == '0') {
        print_error("the chip's id is unknown (the agent sent 0)");
        return HOST_FAILED;
    }
    std::memcpy(id, text, length);
    id[length] = '\0';
    return HOST_DONE;
}

int request_key_store(int fd, const char *path, HidRequest *request, int key_length,
                      int timeout_s) {
    request->cmd = HID_CMD_BURN_KEY;
    // Low byte first: a length of 300 (0x012c) is sent as 0x2c, 0x01.
    request->len[0] = static_cast<std::uint8_t>(key_length & 0xff);
    request->len[1] = static_cast<std::uint8_t>(key_length >> 8);
    HidReply reply;
    // A failure here can come after the request was written, so HOST_FAILED does not tell that no
    // key was stored; only an explicit 0 from the agent gives HOST_NOT_STORED.
    if (exchange_report(fd, path, request, &reply, timeout_s) != 0)
        return HOST_FAILED;
    if (reply.len != 1 || reply.data[0] > 1) {
        print_error("the reply does not answer the request");
        return HOST_FAILED;
    }
    if (reply.data[0] == 0) {
        print_error("the agent did not store the key");
        return HOST_NOT_STORED;
    }
    return HOST_DONE;
}
