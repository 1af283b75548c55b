// Test fixture: a fresh simulated card behind "ovexd" and the virtual clock.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "model/card.h"

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::card().reset();
        sim::clock() = sim::Clock{};
        sim::clock().virtual_time = true;
        sim::set_interposer(true);
    }
    void TearDown() override {
        sim::set_interposer(true);
        sim::clock().virtual_time = false;
    }

    sim::Card &card() { return sim::card(); }
    sim::Clock &clock() { return sim::clock(); }

    /// The codes the card received, in order.
    std::vector<std::uint16_t> codes() const {
        std::vector<std::uint16_t> out;
        for (const auto &r : sim::card().log) out.push_back(r.code);
        return out;
    }
};

/// Descriptors this process holds open (to show none is left behind).
inline int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

/// The bytes of a record, for comparing with what the card received.
template <class T>
std::vector<std::uint8_t> bytes_of(const T &value) {
    std::vector<std::uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}
