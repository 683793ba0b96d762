// The names of the temporary files a whole-file replacement writes beside its target
// ("<target>.tmp-XXXXXX", six letters or digits), shared by both implementations of the platform
// layer so that each recognises the leftovers of an interrupted replacement the same way.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace qap::platform::detail {

inline constexpr std::string_view temporary_infix = ".tmp-";
inline constexpr std::size_t temporary_suffix = 6;  // the characters mkostemp fills in

inline bool is_temporary_of(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + temporary_infix.size() + temporary_suffix) return false;
    if (name.substr(0, base.size()) != base) return false;
    if (name.substr(base.size(), temporary_infix.size()) != temporary_infix) return false;
    for (char c : name.substr(base.size() + temporary_infix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace qap::platform::detail
