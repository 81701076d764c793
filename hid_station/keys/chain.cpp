/*
 * Turns a journal row into the exact text that is signed, hashes that text into the value the next
 * row carries as prev, and signs or checks it with libsodium. The form comes first: chain_form's
 * text goes to chain_sign, and the signature must be in the row before chain_link can hash a row
 * that names its pool. Nothing is kept between calls, so equal rows give equal text.
 */
#include "keys/chain.h"

#include "common/hex.h"

#include <sodium.h>

// Two digits a byte and the closing NUL: 2 * 32 + 1 = 65 for the hash, 2 * 64 + 1 = 129 for the
// signature.
static_assert(ROW_HASH_HEX_SIZE == 2 * crypto_hash_sha256_BYTES + 1);
static_assert(ROW_SIGNATURE_HEX_SIZE == 2 * crypto_sign_BYTES + 1);
static_assert(sizeof CHAIN_START == ROW_HASH_HEX_SIZE);

// The length in front lets a value hold newlines or text like another field's without two
// different rows sharing a form. A missing value (" -") also stays distinct from an empty one ("
// 0:").
static void add_field(std::string *form, const char *name,
                      const std::optional<std::string> &value) {
    *form += name;
    if (!value) {
        *form += " -\n";
        return;
    }
    *form += ' ';
    *form += std::to_string(value->size());
    *form += ':';
    *form += *value;
    *form += '\n';
}

static std::optional<std::string> number_field(long long number) {
    if (number == 0)
        return std::nullopt;
    return std::to_string(number);
}

std::string chain_form(const JournalRow &row) {
    std::string form;
    if (row.pool.empty()) {
        form = "hid_station journal row 1\n";
    } else {
        form = "hid_station journal row 2\n";
        add_field(&form, "pool", row.pool);
    }
    add_field(&form, "station", row.station);
    add_field(&form, "seq", std::to_string(row.seq));
    add_field(&form, "prev", row.prev);
    add_field(&form, "at", row.at);
    add_field(&form, "event", row.event);
    add_field(&form, "slot", row.slot);
    add_field(&form, "chip_id", row.chip_id);
    add_field(&form, "key_number", number_field(row.key_number));
    add_field(&form, "batch", number_field(row.batch));
    add_field(&form, "message", row.message);
    return form;
}

void chain_hash(const std::string &form, char hex[ROW_HASH_HEX_SIZE]) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(form.data()), form.size());
    encode_hex(hash, sizeof hash, hex, ROW_HASH_HEX_SIZE);
}

void chain_link(const JournalRow &row, const std::string &form, char hex[ROW_HASH_HEX_SIZE]) {
    if (row.pool.empty()) {
        chain_hash(form, hex);
        return;
    }
    std::string linked = form;
    // The signature must be set by now: an unsigned row would add "signature 0:" and hash to
    // another value.
    add_field(&linked, "signature", row.signature);
    chain_hash(linked, hex);
}

void chain_origin(const std::string &pool, const std::string &station,
                  const std::string &station_key, char hex[ROW_HASH_HEX_SIZE]) {
    std::string origin = "hid_station chain start 2\n";
    add_field(&origin, "pool", pool);
    add_field(&origin, "station", station);
    add_field(&origin, "key", station_key);
    chain_hash(origin, hex);
}

void chain_sign(const PoolSecret *secret, const std::string &form, JournalRow *row) {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(form.data()),
                         form.size(), secret->station_sign_secret);
    char hex[ROW_SIGNATURE_HEX_SIZE];
    encode_hex(signature, sizeof signature, hex, sizeof hex);
    row->signature = hex;
}

bool chain_signed_by(const std::uint8_t public_key[POOL_KEY_SIZE], const std::string &form,
                     const std::string &signature_hex) {
    unsigned char signature[crypto_sign_BYTES];
    // The length is tested first, so the decoded bytes fill the whole array that the verification
    // reads.
    if (signature_hex.size() != 2 * crypto_sign_BYTES ||
        decode_hex(signature_hex.data(), signature_hex.size(), signature, sizeof signature) !=
            crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(signature,
                                       reinterpret_cast<const unsigned char *>(form.data()),
                                       form.size(), public_key) == 0;
}
