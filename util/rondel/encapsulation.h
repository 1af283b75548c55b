// The card's encapsulation codes of a data PID (the Encapsulation field of
// DATAPROGRAM_STRUCTURE) and their two names: the word that records, the
// command line and the state documents use, and the report's name.
#pragma once

#include <string_view>

namespace rondel {

struct Encapsulation {
    unsigned code;    ///< 1 to 5, as the card takes it
    const char *word; ///< "mpe": one lower-case word
    const char *name; ///< "Multiprotocol Encapsulation": as the daemon's report prints it
};

inline constexpr Encapsulation encapsulations[] = {
    {1, "piping", "Data Piping"},
    {2, "streaming", "Data Streaming"},
    {3, "mpe", "Multiprotocol Encapsulation"},
    {4, "carousel", "Data Carousel"},
    {5, "sagem", "Sagem"},
};

/// The entry of a code, nullptr for a code the card does not know.
constexpr const Encapsulation *encapsulation_of(unsigned code) {
    for (const Encapsulation &e : encapsulations)
        if (e.code == code) return &e;
    return nullptr;
}

/// "mpe" for 3; nullptr for a code the card does not know.
constexpr const char *encapsulation_word(unsigned code) {
    const Encapsulation *e = encapsulation_of(code);
    return e ? e->word : nullptr;
}

/// "Multiprotocol Encapsulation" for 3; nullptr for a code the card does not know.
constexpr const char *encapsulation_name(unsigned code) {
    const Encapsulation *e = encapsulation_of(code);
    return e ? e->name : nullptr;
}

/// The code of a word ("mpe": 3), exactly as written; 0 for another word.
constexpr unsigned encapsulation_code(std::string_view word) {
    for (const Encapsulation &e : encapsulations)
        if (word == e.word) return e.code;
    return 0;
}

} // namespace rondel
