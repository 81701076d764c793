// The line's status as the JSON object /api/status answers, and the forms status --json and
// stations --json print (their fields are in the README).
#pragma once

#include "record/pool/line_status.h"

#include <string>

std::string status_json(const LineStatus &status);

// status --json: the pool's counts, each batch, each station's lease and each conflict.
std::string pool_json(const PoolStatus &status, const std::vector<BatchStatus> &batches,
                      const std::vector<LeaseHolding> &leases,
                      const std::vector<LeaseConflict> &conflicts);

// stations --json: each station on record, online as the dashboard counts it at now.
std::string stations_json(const std::vector<StationRecord> &stations, std::time_t now);
