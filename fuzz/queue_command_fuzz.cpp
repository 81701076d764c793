// queue_send's argument conversion and message building, on arbitrary arguments: the code must
// match an independent reading of the hex number, the size handed to msgsnd must be what the
// receiver expects, and nothing may be written past the message (ASan watches the heap copy).
#include "queue_command.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Hexadecimal as the device's strtol reads it, clamped to 32 bits, written out independently.
static std::int32_t reference_code(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    auto digit = [&](std::size_t at) -> int {
        if (at >= text.size())
            return -1;
        char c = text[at];
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit(i + 2) >= 0)
        i += 2;
    std::uint64_t magnitude = 0;
    for (; digit(i) >= 0; ++i)
        if (magnitude <= (1ULL << 33))
            magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit(i));
    if (negative)
        return magnitude >= (1ULL << 31) ? INT32_MIN : -static_cast<std::int32_t>(magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // CMD, then TEXT (absent when there is no separator), split at the first zero byte.
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t split = input.find('\0');
    std::string cmd = input.substr(0, split);
    bool has_text = split != std::string::npos;
    std::string text = has_text ? input.substr(split + 1) : "";
    text = text.substr(0, text.find('\0')); // an argument ends at its zero byte

    std::int32_t code = parse_command_code(cmd.c_str());
    if (code != reference_code(cmd))
        std::abort();

    auto *msg = static_cast<QueueCommand *>(std::malloc(sizeof(QueueCommand)));
    int sent = build_queue_command(msg, code, has_text ? text.c_str() : nullptr);
    if (text.size() > QUEUE_TEXT_MAX) {
        if (sent != -1)
            std::abort();
    } else {
        std::size_t len = text.size();
        if (sent != static_cast<int>(8 + len) || msg->mtype != 1 || msg->cmd != code ||
            msg->len != static_cast<std::int32_t>(len) || std::memcmp(msg->text, text.data(), len))
            std::abort();
        for (std::size_t i = len; i < QUEUE_TEXT_MAX; ++i)
            if (msg->text[i] != 0)
                std::abort();
    }
    std::free(msg);
    return 0;
}
