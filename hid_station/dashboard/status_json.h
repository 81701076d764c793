// The line's status as the JSON object /api/status answers (its fields are in the README).
#pragma once

#include "record/line_status.h"

#include <string>

std::string status_json(const LineStatus &status);
