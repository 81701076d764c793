// A journal row as its station signs it, and the form that is signed. Every row a station writes
// has its place in that station's own chain: its sequence number (1, 2, 3, ... with no gaps), the
// SHA-256 of the station's row before it (64 zeros for its first), and the station's Ed25519
// signature. A row edited, removed, moved or made up then shows, to anyone who holds the
// stations' public keys, with any Ed25519 library.
//
// The form signed (and hashed) is text: the line "hid_station journal row 1", then one line for
// each field in this order: station, seq, prev, at, event, slot, chip_id, key_number, batch,
// message. A line is the field's name, a space, and "-" when the field has no value, or else the
// value's length in bytes (decimal), a colon and the value's bytes (UTF-8); each line ends with
// a newline ("\n"). Numbers are written in decimal, prev in lowercase hexadecimal. For example:
//   hid_station journal row 1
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
#pragma once

#include "keys/seal.h"

#include <optional>
#include <string>

inline constexpr int ROW_HASH_HEX_SIZE = 65;       // SHA-256 in hexadecimal, and the end
inline constexpr int ROW_SIGNATURE_HEX_SIZE = 129; // Ed25519 in hexadecimal, and the end
inline constexpr char CHAIN_START[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct JournalRow {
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

// The SHA-256 of the form, in hexadecimal: the next row's prev.
void chain_hash(const std::string &form, char hex[ROW_HASH_HEX_SIZE]);

// Signs the row's form with the station's key of secret into row->signature.
void chain_sign(const PoolSecret *secret, const std::string &form, JournalRow *row);

// Whether signature_hex is the signature of form by the station whose Ed25519 public key is
// public_key.
bool chain_signed_by(const std::uint8_t public_key[POOL_KEY_SIZE], const std::string &form,
                     const std::string &signature_hex);
