// printf-style formatting into a string of whatever length the text needs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace rondel {

/// The text format and args make; empty when the format is refused.
inline std::string vformat(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

} // namespace rondel
