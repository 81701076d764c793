// hid_station serve: the line's dashboard over HTTP, one page and the JSON it is drawn from,
// read from the stations' record.
#pragma once

#include "record/store.h"

#include <sys/socket.h>

// Reads "ADDRESS:PORT" (an IPv4 address, or an IPv6 one in brackets, and a port 0 to 65535)
// into address. Returns whether it was one.
bool parse_listen_address(const char *text, sockaddr_storage *address, socklen_t *length);

// Serves the dashboard on listen until SIGINT or SIGTERM. Returns the exit status.
int serve_dashboard(KeyStore *store, const char *listen);
