#include "common/hex.h"

int decode_hex(const char *hex, std::size_t length, std::uint8_t *out, int max) {
    if (length % 2 != 0 || max < 0 || length / 2 > static_cast<std::size_t>(max))
        return -1;
    for (std::size_t at = 0; at < length; at += 2) {
        unsigned value = 0;
        for (std::size_t half = 0; half < 2; ++half) {
            unsigned c = static_cast<unsigned char>(hex[at + half]);
            // 0xff when c is '0'..'9' (its value in number), else 0; the same for a letter 'a'..'f'
            // or 'A'..'F' (its value in alpha): masks made by borrowing, not by comparing.
            unsigned number = c ^ 48U;
            unsigned is_number = ((number - 10U) >> 8) & 0xffU;
            unsigned alpha = ((c & ~32U) - 55U) & 0xffU;
            unsigned is_alpha = (((alpha - 10U) ^ (alpha - 16U)) >> 8) & 0xffU;
            if ((is_number | is_alpha) == 0U)
                return -1;
            value = value << 4 | ((is_number & number) | (is_alpha & alpha));
        }
        out[at / 2] = static_cast<std::uint8_t>(value);
    }
    return static_cast<int>(length / 2);
}

bool encode_hex(const std::uint8_t *bytes, std::size_t size, char *hex, std::size_t hex_size) {
    if (hex_size <= 2 * size)
        return false;
    for (std::size_t at = 0; at < size; ++at) {
        unsigned low = bytes[at] & 0xfU;
        unsigned high = bytes[at] >> 4;
        // 87 + n is 'a' + n - 10; under 10 the borrow's mask takes 39 off it, giving '0' + n.
        hex[2 * at] = static_cast<char>(87U + high + (((high - 10U) >> 8) & ~38U));
        hex[2 * at + 1] = static_cast<char>(87U + low + (((low - 10U) >> 8) & ~38U));
    }
    hex[2 * size] = '\0';
    return true;
}
