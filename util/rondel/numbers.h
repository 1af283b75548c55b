// Decimal numbers written as digits alone: no sign, blank, prefix or point.
// The one reader of such numbers in this tree (records, addresses, command
// words), over std::from_chars so that no locale or errno is involved.
#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace rondel {

/// Whether "07" may stand for 7. Text that people and programs exchange
/// (addresses, prefix lengths) refuses it; fixed-width fields need it.
enum class LeadingZeros { allowed, refused };

/// True when text is one or more of the digits 0 to 9 and nothing else.
constexpr bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

/// The value of text when it is digits alone, fits T and lies in [low, high];
/// nothing otherwise. With LeadingZeros::refused a number of two or more
/// digits may not start with 0.
template <class T>
std::optional<T> digits_number(std::string_view text, T low = std::numeric_limits<T>::min(),
                               T high = std::numeric_limits<T>::max(), LeadingZeros zeros = LeadingZeros::allowed) {
    if (!all_digits(text)) return std::nullopt;
    if (zeros == LeadingZeros::refused && text.size() > 1 && text[0] == '0') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt; // too large for T
    if (value < low || value > high) return std::nullopt;
    return value;
}

} // namespace rondel
