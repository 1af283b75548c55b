// Test fixture: a fresh simulated card behind "ovexd" and the virtual clock;
// with RONDEL_TEST_CARD=socket, the same card reached over VARO_CARD.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

#include "model/card.h"
#include "socket_card.h"

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::card().reset();
        sim::clock() = sim::Clock{};
        sim::clock().virtual_time = true;
        sim::set_interposer(true);
        if (SocketCard::wanted()) {
            setenv("VARO_CARD", ("unix:" + SocketCard::instance().path()).c_str(), 1);
            // The library keeps its connection to a card socket open: made
            // here, it is there before a test counts its descriptors.
            VERSION_NUM version{};
            Varo_GetDriverVersion(&version);
            sim::card().reset();
        }
    }
    /// Whether the card is reached over the socket in this run: tests of the
    /// ioctl itself (or of the interposer's absence) say so and skip.
    static bool over_socket() { return SocketCard::wanted(); }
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
