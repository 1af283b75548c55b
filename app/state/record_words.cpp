// The words of a card-state record's lines (record_words.h), and the record's
// time text (card_state.h).
#include "record_words.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <rondel/addresses.h>
#include <rondel/numbers.h>

#include "card_state.h"

namespace rondel::state {

namespace words {

// Bytes up to the space, the percent sign and bytes from 0x7f on become % and two upper-case hex
// digits, so the result holds no blank and split() keeps it as one word: "a b%" gives "a%20b%25".
std::string escape(const std::string &text) {
    std::string out;
    // Unsigned, because a negative char would reach %02X as a sign-extended int and print eight
    // digits, cut short by the buffer.
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "%" : out; // a lone % is the empty name
}

namespace {

// Lower-case digits are refused, as escape() writes upper case only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> unescape(const std::string &word) {
    if (word == "%") return std::string();
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Both digits must lie inside the word: "%41" passes (0 + 2 < 3), "a%4" does not (1 + 2 =
        // 3).
        if (i + 2 >= word.size()) return std::nullopt;
        const int high = hex_digit(word[i + 1]), low = hex_digit(word[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// to_chars gives the shortest text that real() reads back to the same double, whatever the locale;
// it adds no NUL, so the end comes from result.ptr.
std::string real_text(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::optional<double> real(const std::string &word) {
    double value = 0;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first character that does not fit and accepts "inf" and "nan", so
    // the end of the word and finiteness are checked too.
    if (result.ec != std::errc() || result.ptr != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

const char *lock_text(bool locked) { return locked ? "locked" : "unlocked"; }

std::optional<bool> lock_word(const std::string &word) {
    if (word == "locked") return true;
    if (word == "unlocked") return false;
    return std::nullopt;
}

const char *flag_text(bool set) { return set ? "1" : "0"; }

// An empty result means a refused word, while false is a value properly read.
std::optional<bool> flag(const std::string &word) {
    if (word == "1") return true;
    if (word == "0") return false;
    return std::nullopt;
}

bool boot_id_ok(const std::string &w) {
    return !w.empty() && w.size() <= 64 && std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

bool mac_ok(const std::string &w) {
    const auto mac = parse_mac(w);
    // stale_reasons() compares addresses as text, so a second spelling would look like another
    // card.
    return mac && mac_text(*mac) == w; // the one spelling the record writes
}

// The part after the first dot must be exactly two digits: "2.10" leaves 4 - 1 - 1 = 2, "2.1"
// leaves 1 and is refused.
bool version_ok(const std::string &w) {
    const auto dot = w.find('.');
    return dot != std::string::npos && dot <= 10 && digits_number<unsigned>(w.substr(0, dot), 0, 255) &&
           w.size() - dot - 1 == 2 && digits_number<unsigned>(w.substr(dot + 1), 0, 99);
}

// Runs of blanks count as one separator; a blank line gives no words, which parse() refuses.
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

} // namespace words

std::string time_text(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<std::time_t> parse_time(const std::string &text) {
    // YYYY-MM-DDTHH:MM:SSZ exactly.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t size, int low, int high) {
        return digits_number<int>(std::string_view(text).substr(at, size), low, high);
    };
    // Second 60 passes this range, but timegm() carries it into the next minute, so the comparison
    // with time_text() refuses it.
    const auto year = field(0, 4, 1970, 9999), month = field(5, 2, 1, 12), day = field(8, 2, 1, 31),
               hour = field(11, 2, 0, 23), minute = field(14, 2, 0, 59), second = field(17, 2, 0, 60);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm tm{};
    // tm counts years from 1900 and months from 0: December 2026 is 126 and 11.
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const std::time_t t = timegm(&tm);
    if (time_text(t) != text) return std::nullopt; // 31 February and the like
    return t;
}

} // namespace rondel::state
