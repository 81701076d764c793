// The secret key file: one random seed, kept as a secret is (secret_file.h), or wrapped by a
// token's key when a token is in use (token.h).
#pragma once

#include "keys/seal.h"

#include <cstdint>

// Reads the seed from the file. Returns 0, or -1 (printed).
int seed_file_read(const char *path, std::uint8_t seed[POOL_KEY_SIZE]);

// Makes the file with a new seed. Returns 1 made, 0 when a file is there already, or -1
// (printed).
int seed_file_make(const char *path, std::uint8_t seed[POOL_KEY_SIZE]);
