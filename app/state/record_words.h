// The words of a card-state record's lines, each written one way and read
// back exactly: names escaped into one word, times, numbers, the lock words
// and the bit error rate, and the checks of the card's identity words. Used
// by the record's format (record_format.cpp) and its host facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rondel::state::words {

/// A name as one word of one line: blanks, controls, '%' and bytes above 0x7e
/// as %XX; the empty name as a lone "%".
std::string escape(const std::string &text);
/// The name an escaped word stands for; nothing for a bad escape.
std::optional<std::string> unescape(const std::string &word);

/// The shortest text that reads back as the same double.
std::string real_text(double value);
/// A finite double, the whole word; nothing otherwise.
std::optional<double> real(const std::string &word);

/// "locked" or "unlocked".
const char *lock_text(bool locked);
std::optional<bool> lock_word(const std::string &word);
/// "1" or "0".
const char *flag_text(bool set);
std::optional<bool> flag(const std::string &word);

/// A boot id as /proc/sys/kernel/random/boot_id gives it: 1 to 64 of 0-9, a-f and '-'.
bool boot_id_ok(const std::string &word);
/// A MAC address as the record writes it: lower case, colons.
bool mac_ok(const std::string &word);
/// A driver version like "2.10": 0 to 255, a dot, two digits.
bool version_ok(const std::string &word);

/// The blank-separated words of a line.
std::vector<std::string> split(const std::string &line);

} // namespace rondel::state::words
