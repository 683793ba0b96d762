// The masked form of a request text.
#include "masked_request.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace {

bool is_letter(unsigned value) {
    return (value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z');
}

// The position of the first "\uXXXX" escape of a letter, npos when there is none.
std::size_t first_escaped_letter(std::string_view text) {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
         at = text.find("\\u", at + 1)) {
        const std::string_view digits = text.substr(at + 2, 4);
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec == std::errc() && end == digits.data() + 4 && is_letter(value)) return at;
    }
    return std::string_view::npos;
}

}  // namespace

namespace qap::host {

std::string masked_request(std::string_view text) {
    static constexpr std::string_view word = "password";
    static constexpr std::string_view mask = "password\":\"***\"}}";
    // A JSON parser reads "passw\u006frd" as the same key, so a text that spells a letter as an
    // escape (no browser does) is cut there as well.
    const std::size_t cut = std::min(text.find(word), first_escaped_letter(text));
    if (cut == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, cut));
    out += mask;
    return out;
}

}  // namespace qap::host
