// The record proving itself: every station's chain of signed journal rows checked against the
// stations' public keys, in the database or in a signed export, offline; and that export.
#pragma once

#include "record/store.h"

#include <cstdio>

// Writes the signed record as JSON lines: the pool, each station with its public key, every
// signed row with its place in its station's chain and signature, and the rows from before
// signing as unsigned history. How far it is shows on standard error as common/progress.h says.
// Returns 0, or -1 (printed).
int store_export_signed(KeyStore *store, FILE *out, bool progress_asked);

// What verify found.
enum VerifyResult { RECORD_HOLDS = 0, RECORD_BROKEN = 4, VERIFY_FAILED = -1 };

// Checks every station's chain in the database, and with against (or nullptr), that every row of
// that older signed export is still there unchanged. Prints what it checked, and each bad row
// (its station and sequence number, and what is wrong) on standard output. Returns RECORD_HOLDS,
// RECORD_BROKEN, or VERIFY_FAILED (printed: the database or a file could not be read).
// Checked from pool_key (the pool's signing key in hexadecimal), or when nullptr, from the one the
// record itself names (said so). A record that holds is checked fast: a signature only where the
// chains do not prove it; one that does not is checked again, every row's signature, to name
// each bad row; with every_row, every row's signature is checked from the start (the check of
// before: a figure to compare, or an auditor's choice). How far it is shows on standard error as
// common/progress.h says.
VerifyResult verify_record(KeyStore *store, const char *against, const char *pool_key,
                           bool every_row, bool progress_asked);
// The same for the signed export at file, offline: no database code is reached.
VerifyResult verify_export(const char *file, const char *against, const char *pool_key,
                           bool every_row, bool progress_asked);
