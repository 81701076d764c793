// Files that hold a secret (the pool's secret key, its form wrapped by a token, a token's PIN)
// are taken only as OpenSSH takes a private key: a regular file of the user that runs the
// station, that no one else may read or write. A fifo or a device is refused before it is read
// (it could block for ever, or hand out anything), and so is a symbolic link (it could point
// anywhere).
#pragma once

// Opens the file at path for reading, after those checks. what names it in messages ("the
// pool's secret key"). Returns the descriptor, or -1 (printed, naming the file and what is wrong
// with it).
int secret_file_open(const char *path, const char *what);

// Makes the file at path for writing, readable by its owner only; never overwrites a file.
// Returns the descriptor, -2 when a file (or anything) is there already, or -1 (printed).
int secret_file_create(const char *path, const char *what);
