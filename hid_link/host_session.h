// One request and its reply over a hidraw device.
#pragma once

#include "hid_reports.h"

#include <cstddef>

// What a request came to, as the host tools' exit statuses give it.
enum HostStatus { HOST_DONE = 0, HOST_NOT_STORED = 1, HOST_FAILED = 2 };

inline constexpr int CHIP_ID_SIZE = 17; // 16 hexadecimal digits and the end

// How long a host waits for a reply by default. A chip id comes at once; a key store may erase
// and write every block of the key partition, which on slow NOR flash (a 1 MiB partition of
// 4 KiB blocks, up to 0.4 s an erase) takes about 100 s.
inline constexpr int UUID_TIMEOUT_S = 10;
inline constexpr int STORE_TIMEOUT_S = 120;

// A descriptor that, once readable, cuts every wait for a reply short: the waiting request fails
// with "stopped before the device answered". -1 (the default): none. Set before any exchange
// starts; one for the whole process.
void set_stop_fd(int fd);

// Opens a hidraw device for the exchange. Returns the descriptor, or -1 (printed).
int open_hidraw(const char *path);

// Drops input reports already waiting, writes the request (one report) and waits up to
// timeout_s for the reply that answers it: head 7 and the request's command. Replies to other
// commands are passed over. The request is wiped once written, as it may hold a key. Returns 0
// with the reply in *reply, or -1 (printed).
int exchange_report(int fd, const char *path, HidRequest *request, HidReply *reply, int timeout_s);

// Asks for the chip's unique id and copies its text into id. Returns HOST_DONE, or HOST_FAILED
// (printed) for no answer, a reply that is no id, or the id 0, which the agent sends when the
// chip could not tell.
int request_chip_id(int fd, const char *path, int timeout_s, char id[CHIP_ID_SIZE]);

// Sends the key request already holding key_length key bytes (wiped once written) and returns
// HOST_DONE when the agent stored and verified it, HOST_NOT_STORED when it says it did not, or
// HOST_FAILED (printed).
int request_key_store(int fd, const char *path, HidRequest *request, int key_length, int timeout_s);
