// One request and its reply over a hidraw device.
#pragma once

#include "hid_reports.h"

// Opens a hidraw device for the exchange. Returns the descriptor, or -1 (printed).
int open_hidraw(const char *path);

// Drops input reports already waiting, writes the request (one report) and waits up to
// timeout_s for the reply that answers it: head 7 and the request's command. Replies to other
// commands are passed over. The request is wiped once written, as it may hold a key. Returns 0
// with the reply in *reply, or -1 (printed).
int exchange_report(int fd, const char *path, HidRequest *request, HidReply *reply, int timeout_s);
