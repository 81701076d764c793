#include "key_forms.h"

#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace {

std::string spaced_hex(const std::string &bytes, const char *digits) {
    std::string text;
    for (unsigned char byte : bytes)
        text += {digits[byte >> 4], digits[byte & 0xf], ' '};
    if (!text.empty())
        text.pop_back();
    return text;
}

// The base64 digits that stand for the bytes alone when they begin `offset` bytes into a longer
// text: the digits at either end may mix in their neighbours' bits.
std::string base64_core(const std::string &bytes, int offset) {
    static constexpr char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data = std::string(static_cast<std::size_t>(offset), '\0') + bytes;
    data.append((3 - data.size() % 3) % 3, '\0');
    std::string text;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(data[i]) << 16 |
                         static_cast<unsigned char>(data[i + 1]) << 8 |
                         static_cast<unsigned char>(data[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            text += DIGITS[group >> shift & 0x3f];
    }
    std::size_t first = (8 * static_cast<std::size_t>(offset) + 5) / 6;
    std::size_t end = 8 * (static_cast<std::size_t>(offset) + bytes.size()) / 6;
    return text.substr(first, end - first);
}

// Each form of the key, with its name.
std::vector<std::pair<std::string, std::string>> forms_of(const std::string &key_hex) {
    std::string key = bytes_of(key_hex);
    std::string lower = spaced_hex(key, "0123456789abcdef");
    std::string upper = spaced_hex(key, "0123456789ABCDEF");
    std::vector<std::pair<std::string, std::string>> forms = {
        {"its bytes", key}, {"spaced hexadecimal", lower}, {"spaced hexadecimal", upper}};
    for (std::string spaced : {lower, upper}) {
        std::erase(spaced, ' ');
        forms.push_back({"hexadecimal", spaced});
    }
    for (int offset = 0; offset < 3; ++offset)
        forms.push_back({"base64", base64_core(key, offset)});
    return forms;
}

} // namespace

std::string bytes_of(const std::string &hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string hex_of(const std::string &bytes) {
    std::string text = spaced_hex(bytes, "0123456789abcdef");
    std::erase(text, ' ');
    return text;
}

std::string shown(const std::string &text, const std::vector<std::string> &keys) {
    // length, form: what it is
    std::map<std::size_t, std::map<std::string, std::string, std::less<>>> found_as;
    for (const std::string &key : keys)
        for (const auto &[name, form] : forms_of(key))
            if (!form.empty())
                found_as[form.size()][form] = "key " + key + " as " + name;
    // A few forms: each looked for with the C library's search, many times faster than a look-up
    // at every place (which counts under the device build's emulator, on megabytes of a
    // database's log). A pool of thousands: one pass.
    std::size_t forms = 0;
    for (const auto &[length, of_length] : found_as)
        forms += of_length.size();
    if (forms <= 256) {
        for (const auto &[length, of_length] : found_as)
            for (const auto &[form, what] : of_length)
                if (text.find(form) != std::string::npos)
                    return what;
        return "";
    }
    for (const auto &[length, of_length] : found_as)
        for (std::size_t at = 0; at + length <= text.size(); ++at) {
            auto found = of_length.find(std::string_view(text).substr(at, length));
            if (found != of_length.end())
                return found->second;
        }
    return "";
}
