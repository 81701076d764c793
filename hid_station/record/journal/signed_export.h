// The signed export: the record as JSON lines (jansson), written from the database and read back
// to be checked offline, with no database code: the pool, each station with its public key,
// every signed row with its place in its station's chain and signature, and the rows from before
// signing as unsigned history.
#pragma once

#include "record/journal/chain_check.h"
#include "record/store.h"

#include <cstdio>

// One line of a signed export, as read.
enum class ExportKind { POOL, STATION, UNSIGNED, ROW };
struct ExportLine {
    ExportKind kind = ExportKind::ROW;
    std::string public_key; // POOL
    StationRecord station;  // STATION
    JournalRow row;         // UNSIGNED, ROW
};

// Reads one line of a signed export (without its end of line): every field there with the type
// an export gives it, and no other. Returns nullptr, or why it is not such a line.
const char *parse_export_line(const char *text, std::size_t size, ExportLine *line);

// Reads a signed export line by line: its stations into check (unless older) and its rows into
// check's slices, or, for older, into check->older. Returns 0, or -1 (printed).
int read_export(const char *path, Check *check, bool older);

// Each writes one line of the export: the pool, a station, a row (type "row"; "unsigned" for
// one from before signing). Returns 0, or an errno.
int export_pool(FILE *out, const char *public_key);
int export_station(FILE *out, const StationRecord &station);
int export_row(FILE *out, const char *type, const JournalRow &row);
