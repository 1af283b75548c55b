// Enumeration fields of the public records may hold any 32-bit value: a C
// caller or a hand-edited file stores what it likes, and loading a value
// outside the enumeration through the C++ enum type is undefined. Such fields
// are read, written, compared and copied as the 32-bit values they are.
#pragma once

#include <cstdint>
#include <cstring>

template <class Enum>
std::uint32_t enum_bits(const Enum &field) {
    static_assert(sizeof(Enum) == sizeof(std::uint32_t));
    std::uint32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

template <class Enum>
void set_enum_bits(Enum &field, std::uint32_t value) {
    static_assert(sizeof(Enum) == sizeof(std::uint32_t));
    std::memcpy(&field, &value, sizeof value);
}

template <class Enum>
void copy_enum_bits(Enum &to, const Enum &from) {
    set_enum_bits(to, enum_bits(from));
}
