// Reassembly of private sections carried on one PID: sections start where
// a packet with payload_unit_start says (pointer_field), may span packets,
// follow each other in one packet, and end at stuffing (0xFF). A lost or
// repeated packet is found by the continuity counter; a section broken by a
// lost packet is dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/ts.h"

namespace sim::data {

/// The longest private section: a 12-bit section_length of at most 4093.
constexpr std::size_t max_section_size = 4096;

struct AssemblerCounts {
    std::uint64_t continuity_errors = 0; ///< gaps: packets missing before this one
    std::uint64_t duplicates = 0;        ///< repeated packets, ignored
    std::uint64_t broken = 0;            ///< sections begun but never completed, dropped
    std::uint64_t bad_packets = 0;       ///< transport error, scrambled, or a bad header or pointer
    std::uint64_t transport_errors = 0;  ///< of bad_packets: transport_error_indicator set
    std::uint64_t scrambled = 0;         ///< of bad_packets: transport_scrambling_control set
    /// Of broken: a section_length past the longest section, or a section
    /// still short of its length where the next one starts.
    std::uint64_t bad_lengths = 0;
};

class SectionAssembler {
  public:
    /// Takes one packet of this PID; calls on_section(const uint8_t *, size_t)
    /// for every section it completes (table_id to the end of section_length).
    template <class F>
    void push(const PacketHeader &header, const std::uint8_t *packet, F &&on_section);
    const AssemblerCounts &counts() const { return counts_; }
    /// Forgets the section under way and the continuity counter.
    void reset();

  private:
    template <class F>
    void append(const std::uint8_t *data, std::size_t length, F &&on_section);
    void drop_partial();

    std::vector<std::uint8_t> buffer_; // bytes of the section under way
    bool in_section_ = false;          // the next payload byte continues the stream of sections
    int last_continuity_ = -1;
    AssemblerCounts counts_;
};

inline void SectionAssembler::reset() {
    buffer_.clear();
    in_section_ = false;
    last_continuity_ = -1;
}

inline void SectionAssembler::drop_partial() {
    if (!buffer_.empty()) ++counts_.broken;
    buffer_.clear();
    in_section_ = false;
}

template <class F>
void SectionAssembler::append(const std::uint8_t *data, std::size_t length, F &&on_section) {
    std::size_t i = 0;
    while (i < length) {
        if (buffer_.empty()) {
            // Sections that lie whole in this payload are handed on in place.
            if (data[i] == 0xFF) { // stuffing: nothing more starts in this packet
                in_section_ = false;
                return;
            }
            if (length - i >= 3) {
                const std::size_t size = 3 + ((data[i + 1] & 0x0Fu) << 8 | data[i + 2]);
                if (size > max_section_size) {
                    ++counts_.broken;
                    ++counts_.bad_lengths;
                    in_section_ = false;
                    return;
                }
                if (length - i >= size) {
                    on_section(data + i, size);
                    i += size;
                    continue;
                }
            }
        }
        // The section continues past this payload, or its length is not yet known.
        std::size_t want = 3;
        if (buffer_.size() >= 3) want = 3 + ((buffer_[1] & 0x0Fu) << 8 | buffer_[2]);
        else if (buffer_.size() + (length - i) >= 3) {
            std::uint8_t head[3];
            std::size_t k = 0;
            for (; k < buffer_.size(); ++k) head[k] = buffer_[k];
            for (std::size_t j = i; k < 3; ++k, ++j) head[k] = data[j];
            want = 3 + ((head[1] & 0x0Fu) << 8 | head[2]);
            if (head[0] == 0xFF) { // stuffing right after a section split across packets
                buffer_.clear();
                in_section_ = false;
                return;
            }
            if (want > max_section_size) {
                buffer_.clear();
                in_section_ = false;
                ++counts_.broken;
                ++counts_.bad_lengths;
                return;
            }
        }
        const std::size_t take = std::min(want - buffer_.size(), length - i);
        buffer_.insert(buffer_.end(), data + i, data + i + take);
        i += take;
        if (buffer_.size() == want && want >= 3) {
            on_section(buffer_.data(), buffer_.size());
            buffer_.clear();
        }
    }
}

template <class F>
void SectionAssembler::push(const PacketHeader &header, const std::uint8_t *packet, F &&on_section) {
    if (header.transport_error || !header.valid || header.scrambling != 0) {
        ++counts_.bad_packets;
        if (header.transport_error) ++counts_.transport_errors;
        else if (header.scrambling != 0) ++counts_.scrambled;
        drop_partial();
        last_continuity_ = -1;
        return;
    }
    if (!header.has_payload) return; // the counter does not advance without payload
    if (last_continuity_ >= 0 && !header.discontinuity) {
        if (header.continuity == last_continuity_) {
            ++counts_.duplicates;
            return;
        }
        if (header.continuity != ((last_continuity_ + 1) & 0x0F)) {
            ++counts_.continuity_errors;
            drop_partial();
        }
    }
    last_continuity_ = header.continuity;

    const std::uint8_t *payload = packet + header.payload_offset;
    std::size_t length = packet_size - header.payload_offset;
    if (!header.unit_start) {
        if (in_section_) append(payload, length, on_section);
        return;
    }
    const std::size_t pointer = payload[0];
    if (pointer + 1 > length) { // points past the packet
        ++counts_.bad_packets;
        drop_partial();
        return;
    }
    // The bytes before the pointer end the section under way, if there is one.
    if (in_section_ && !buffer_.empty()) append(payload + 1, pointer, on_section);
    if (!buffer_.empty()) ++counts_.bad_lengths; // still open where the next one starts: broken
    drop_partial();
    in_section_ = true;
    append(payload + 1 + pointer, length - 1 - pointer, on_section);
}

} // namespace sim::data
