/*
 * Formats an error once, then sends it to standard error or to the buffer the calling thread
 * registered; the buffer is thread-local, so other threads' messages are unaffected.
 */
#include "messages.h"

#include <cstdarg>
#include <cstdio>

const char *program_name = "hid_host";

static thread_local char *kept_message = nullptr;
static thread_local std::size_t kept_size = 0;

void keep_messages(char *buffer, std::size_t size) {
    if (buffer != nullptr)
        buffer[0] = '\0';
    kept_message = buffer;
    kept_size = size;
}

void print_error(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A kept buffer whose first byte is set already has its message.
    if (kept_message == nullptr)
        std::fprintf(stderr, "%s: %s\n", program_name, text);
    else if (kept_message[0] == '\0')
        std::snprintf(kept_message, kept_size, "%s", text);
}
