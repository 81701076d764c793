// Importing a file of keys into the pool: each line read and checked as the keys read it
// (keys/key_file.h), sealed or opened there, and streamed into the record's import.
#pragma once

#include "keys/key_file.h"
#include "keys/seal.h"
#include "record/store.h"

// Imports the file's keys into the pool as one batch (its number in *batch), all or none,
// sealing hexadecimal keys as they come in and opening sealed ones to check them; or, with check,
// makes every one of those checks and adds nothing. Returns the number of keys, or -1 (printed,
// naming the line) when the file can't be read, a line is no key, a key comes twice or is
// already in the pool.
// How far it is shows on standard error (common/progress.h; progress_asked: --progress).
long long import_key_file(KeyStore *store, const PoolSecret *secret, const char *path, KeyForm form,
                          bool check, bool progress_asked, const char *now, long long *batch);
