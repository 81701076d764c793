// The command message that queue_send posts to the receiving application's SysV queue, and the
// pure steps that build it. Kept apart from main() so they can be checked without a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The receiving application created its queue from this key; both ends must agree on it.
inline constexpr const char *QUEUE_KEY_PATH = "/tmp/Rovix_Recv";
inline constexpr int QUEUE_PROJECT_ID = 274; // ftok keeps only the low 8 bits (0x12)
inline constexpr int QUEUE_PERMISSIONS = 0660;
inline constexpr std::size_t QUEUE_TEXT_MAX = 128;
inline constexpr int QUEUE_MTYPE = 1;

// What the receiver reads: the system's message type, then the body in native byte order.
struct QueueCommand {
    long mtype;
    std::int32_t cmd;
    std::int32_t len;
    char text[QUEUE_TEXT_MAX];
};

// msgsnd counts the body only: cmd and len, then the used part of text.
inline constexpr std::size_t QUEUE_BODY_HEAD = offsetof(QueueCommand, text) - sizeof(long);
static_assert(offsetof(QueueCommand, cmd) == sizeof(long));
static_assert(offsetof(QueueCommand, len) == sizeof(long) + 4);
static_assert(QUEUE_BODY_HEAD == 8);
static_assert(sizeof(QueueCommand) == sizeof(long) + QUEUE_BODY_HEAD + QUEUE_TEXT_MAX);

// CMD as the receiver has always seen it from the device, where long is 32 bits: hexadecimal,
// optional blanks, sign and 0x, stopping at the first non-digit, clamped to the signed 32-bit
// range (so the PC build sends the same code as the device).
inline std::int32_t parse_command_code(const char *arg) {
    long long value = std::strtoll(arg, nullptr, 16);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// Fills msg for cmd and the optional text (nullptr when absent). Returns the size to hand to
// msgsnd, or -1 when the text does not fit, in which case msg must not be sent.
inline int build_queue_command(QueueCommand *msg, std::int32_t cmd, const char *text) {
    std::size_t len = text ? std::strlen(text) : 0;
    if (len > QUEUE_TEXT_MAX)
        return -1;
    std::memset(msg, 0, sizeof *msg);
    msg->mtype = QUEUE_MTYPE;
    msg->cmd = cmd;
    msg->len = static_cast<std::int32_t>(len);
    if (len > 0)
        std::memcpy(msg->text, text, len);
    return static_cast<int>(QUEUE_BODY_HEAD + len);
}
