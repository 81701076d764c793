// A journal row as its station signs it, and the form that is signed. Every row a station writes
// has its place in that station's own chain: its sequence number (1, 2, 3, ... with no gaps), a
// hash that links it to the station's row before (prev), and the station's Ed25519 signature. A
// row edited, removed, moved or made up then shows, to anyone who holds the pool's signing key,
// with any Ed25519 library.
//
// The form signed is text: a first line naming the form, then one line for each field in this
// order: (form 2 only: pool,) station, seq, prev, at, event, slot, chip_id, key_number, batch,
// message. A line is the field's name, a space, and "-" when the field has no value, or else the
// value's length in bytes (decimal), a colon and the value's bytes (UTF-8); each line ends with
// a newline ("\n"). Numbers are written in decimal, hashes and keys in lowercase hexadecimal.
// For example, form 2:
//   hid_station journal row 2
//   pool 64:3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29
//   station 6:line-1
//   seq 1:7
//   prev 64:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
//   at 20:2026-12-17T08:00:00Z
//   event 6:stored
//   slot 5:1-1.2
//   chip_id 32:0123456789abcdef0123456789abcdef
//   key_number 2:42
//   batch -
//   message -
//
// Form 2 (written now) names the pool by its signing key, so a row signed for one pool is no
// row of another. Its prev is the SHA-256 of the row before's form followed by the line
// "signature 128:" and that row's signature in hexadecimal: the newest row's signature then
// proves the whole chain before it. A chain's first row of form 2 has as prev the SHA-256 of
//   hid_station chain start 2
//   pool 64:<the pool's signing key>
//   station <length>:<the station's name>
//   key 64:<the station's public key>
// Form 1 (written before): the first line "hid_station journal row 1", no pool line, prev the
// SHA-256 of the row before's form alone, 64 zeros for a chain's first row. Rows of form 1 keep
// their signatures; a chain may go on from form 1 to form 2, never back. A row's form follows
// from which hash the next row's prev is; for a chain's newest row, from which form its
// signature holds.
#pragma once

#include "keys/seal.h"

#include <optional>
#include <string>

inline constexpr int ROW_HASH_HEX_SIZE = 65;       // SHA-256 in hexadecimal, and the end
inline constexpr int ROW_SIGNATURE_HEX_SIZE = 129; // Ed25519 in hexadecimal, and the end
inline constexpr char CHAIN_START[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct JournalRow {
    std::string pool; // form 2: the pool's signing key (hexadecimal); "": form 1
    std::string station;
    long long seq = 0;
    std::string prev; // the hash of the station's row before
    std::string at;
    std::string event;
    std::optional<std::string> slot, chip_id;
    long long key_number = 0; // 0: none
    long long batch = 0;      // 0: none
    std::optional<std::string> message;
    std::string signature;
};

// The row's form as signed.
std::string chain_form(const JournalRow &row);

// The SHA-256 of the form, in hexadecimal: the next row's prev after a row of form 1.
void chain_hash(const std::string &form, char hex[ROW_HASH_HEX_SIZE]);

// The next row's prev after the row (its form as signed, and its signature): of form 2, the
// SHA-256 of the form and its signature; of form 1, chain_hash.
void chain_link(const JournalRow &row, const std::string &form, char hex[ROW_HASH_HEX_SIZE]);

// The prev of a chain's first row of form 2: the hash of the pool's signing key, the station's
// name and its public key (each in hexadecimal).
void chain_origin(const std::string &pool, const std::string &station,
                  const std::string &station_key, char hex[ROW_HASH_HEX_SIZE]);

// Signs the row's form with the station's key of secret into row->signature.
void chain_sign(const PoolSecret *secret, const std::string &form, JournalRow *row);

// Whether signature_hex is the signature of form by the station whose Ed25519 public key is
// public_key.
bool chain_signed_by(const std::uint8_t public_key[POOL_KEY_SIZE], const std::string &form,
                     const std::string &signature_hex);
