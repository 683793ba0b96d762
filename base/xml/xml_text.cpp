// Which texts a document can hold (module "xml"): a text is storable when it is valid UTF-8 of
// characters that XML 1.0 allows, so that it reads back from a saved document unchanged.
#include <cstddef>
#include <string_view>

#include "base/xml/xml.h"

namespace qap {

namespace {

// The code point of the UTF-8 sequence at `at`, moving `at` past it; -1 for an ill-formed
// sequence (overlong forms, surrogate halves and values past U+10FFFF included).
long next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    long value = 0;
    long minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - at < length) return -1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return -1;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    return value;
}

bool is_xml_char(long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

bool xml_storable(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!is_xml_char(next_code_point(text, at))) return false;
    }
    return true;
}

}  // namespace qap
