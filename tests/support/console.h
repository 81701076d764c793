// Captures what a function of the product prints on standard output.
#pragma once

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

template <typename Fn> std::string console_of(Fn &&fn) {
    // Flushed before the switch, so that text buffered earlier stays out of the capture, and again
    // before the switch back, so that fn's last text is in it.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int capture = memfd_create("console", 0);
    dup2(capture, STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char chunk[4096];
    ssize_t n;
    // Writing left the offset at the end.
    lseek(capture, 0, SEEK_SET);
    while ((n = read(capture, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    close(capture);
    return text;
}
