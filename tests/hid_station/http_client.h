// A plain HTTP/1.1 client for the dashboard's tests and benchmark: one request on a connection
// of its own to 127.0.0.1, read to its end.
#pragma once

#include <string>

struct Http {
    int status = 0;   // 0: no answer
    std::string head; // the status line and the headers
    std::string body;
};

Http http_request(int port, const std::string &method, const std::string &path,
                  const std::string &body = "", const std::string &host = "127.0.0.1",
                  int timeout_ms = 20000);

// A header's value ("" when it is not there).
std::string header(const Http &response, std::string name);
