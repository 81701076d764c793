// The line's totals and stations in Prometheus' text format, as serve answers /metrics for a
// factory's monitoring to scrape (the names are in the README).
#pragma once

#include "record/pool/line_status.h"

#include <string>

std::string metrics_text(const LineStatus &status, const LineTotals &totals);
