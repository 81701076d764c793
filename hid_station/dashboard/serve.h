// hid_station serve: the line's dashboard over HTTP, one page and the JSON it is drawn from,
// read from the stations' record.
#pragma once

#include "record/store.h"
#include "station_args.h"

#include <sys/socket.h>

// Reads "ADDRESS:PORT" (an IPv4 address, or an IPv6 one in brackets, and a port 0 to 65535)
// into address. Returns whether it was one.
bool parse_listen_address(const char *text, sockaddr_storage *address, socklen_t *length);

// Whether a request's Host header names this dashboard: an address (what a browser sends for a
// page reached by its address; a web page elsewhere can't make a browser send that), "localhost",
// or one of the names allowed, each with a port or without. Anything else is a page elsewhere
// reaching this one through a name it controls (DNS rebinding). No header at all (HTTP/1.0, no
// browser) is let through.
bool host_allowed(const char *host, const char *const *names, int count);

// Serves the dashboard on args->listen until SIGINT or SIGTERM. Returns the exit status.
int serve_dashboard(KeyStore *store, const StationArgs *args);
