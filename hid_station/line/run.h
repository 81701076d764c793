// hid_station run: an unattended station. Provisions each of the agent's devices present at the
// start and each one plugged in while it runs, all at once, each by a worker of its own, once per
// plug; stops taking devices on SIGINT or SIGTERM and ends when those in progress have finished.
#pragma once

#include "keys/seal.h"
#include "record/store.h"
#include "station_args.h"

// secret opens the keys (checked against the pool before). store is the station's own connection,
// the caller's to close after: the run's start and stop go on its journal, and its heartbeat on
// its record every 30 s while it runs. Returns STATION_DONE once stopped, or STATION_FAILED
// (printed) when it can't watch for devices.
// With a lease (args->buffer), store is the buffer (the devices are provisioned from it, every
// journal row goes there first), and central the pool (central_open: connected; else tried
// again; closed by the run): one thread of the run uploads the rows after each device and tops the
// lease up, and a clean stop gives the unused keys back.
int run_station(const StationArgs *args, const PoolSecret *secret, const char *station,
                KeyStore *store, KeyStore *central = nullptr, bool central_open = false);
