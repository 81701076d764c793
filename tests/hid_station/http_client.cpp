/*
 * Sends one request over loopback, gathers the answer until the server closes, and splits it at
 * the first blank line into head and body. A failed connect or send leaves both empty and the
 * status 0. Header look-ups then work on the stored head.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Http http_request(int port, const std::string &method, const std::string &path,
                  const std::string &body, const std::string &host, int timeout_ms) {
    Http response;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // "Connection: close" is what ends the read loop below, which does not look at the answer's
    // Content-Length.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd ready = {fd, POLLIN, 0};
        char chunk[65536];
        // The timeout applies to each wait, not to the whole answer; when it runs out, what has
        // arrived is kept.
        for (ssize_t n = 1; n > 0 && poll(&ready, 1, timeout_ms) == 1;) {
            n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0)
                all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    std::size_t end = all.find("\r\n\r\n");
    response.head = all.substr(0, end);
    response.body = end == std::string::npos ? "" : all.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at position 9.
    if (all.rfind("HTTP/1.1 ", 0) == 0)
        response.status = std::stoi(all.substr(9, 3));
    return response;
}

std::string header(const Http &response, std::string name) {
    std::string head = response.head;
    for (std::string *text : {&head, &name})
        for (char &c : *text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break makes the name match only at the start of a line, so "length" does
    // not find "Content-Length". Lowering the case keeps positions, so the value can be cut from
    // the original head.
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    // The last header has no line break after it; the count is then huge and substr stops at the
    // end.
    return response.head.substr(at, response.head.find("\r\n", at) - at);
}
