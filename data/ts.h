// MPEG-2 transport stream packets: the 4-byte header, the adaptation field's
// extent, and a reader that finds 188-byte packets in a byte stream, skipping
// garbage and resynchronising on the sync byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::data {

constexpr std::size_t packet_size = 188;
constexpr std::uint8_t sync_byte = 0x47;
constexpr std::uint16_t null_pid = 0x1FFF;

/// What the header and adaptation field of one packet say.
struct PacketHeader {
    bool transport_error = false;
    bool unit_start = false; ///< payload_unit_start_indicator
    std::uint16_t pid = 0;
    std::uint8_t scrambling = 0; ///< transport_scrambling_control
    bool has_payload = false;
    std::uint8_t continuity = 0;
    bool discontinuity = false; ///< discontinuity_indicator of the adaptation field
    /// Offset of the payload in the packet (188 when there is none).
    std::size_t payload_offset = packet_size;
    /// false: adaptation_field_control 00, or an adaptation field longer than the packet.
    bool valid = false;
};

/// Parses the header of one 188-byte packet (its first byte is not checked).
PacketHeader parse_header(const std::uint8_t *packet);

/// Finds whole packets in a stream fed in chunks of any size, with the same
/// result whatever the chunks. Out of sync (at the start and after garbage)
/// a sync byte counts as a packet start only when the bytes 188 and 376
/// further on are sync bytes too; in sync, a packet is taken when it starts
/// with a sync byte and the next one does too. Every byte not in a packet is
/// skipped and counted.
class PacketReader {
  public:
    /// Calls on_packet(const uint8_t *packet) for each whole packet found.
    template <class F>
    void feed(const std::uint8_t *data, std::size_t length, F &&on_packet);
    /// End of the input: takes a last packet that no further sync byte can
    /// confirm, drops a partial one, and starts the next input out of sync.
    template <class F>
    void finish(F &&on_packet);
    std::uint64_t skipped_bytes() const { return skipped_; }
    std::uint64_t packets() const { return packets_; }

  private:
    template <class F>
    void drain(F &&on_packet, bool final);

    std::vector<std::uint8_t> pending_; // bytes not yet decided, at most a few packets
    bool locked_ = false;
    std::uint64_t skipped_ = 0;
    std::uint64_t packets_ = 0;
};

template <class F>
void PacketReader::feed(const std::uint8_t *data, std::size_t length, F &&on_packet) {
    constexpr std::size_t window = 4 * packet_size;
    std::size_t i = 0;
    while (i < length) {
        if (locked_ && !pending_.empty() && pending_.size() <= packet_size) {
            // The rest of a packet begun in the last chunk, and the next sync byte.
            const std::size_t need = packet_size - pending_.size();
            if (length - i <= need) {
                pending_.insert(pending_.end(), data + i, data + length);
                return;
            }
            pending_.insert(pending_.end(), data + i, data + i + need);
            i += need;
            if (pending_[0] == sync_byte && data[i] == sync_byte) {
                ++packets_;
                on_packet(pending_.data());
                pending_.clear();
            } else {
                locked_ = false;
            }
            continue;
        }
        if (!pending_.empty() || !locked_) {
            const std::size_t take = std::min(length - i, window - pending_.size());
            pending_.insert(pending_.end(), data + i, data + i + take);
            i += take;
            drain(on_packet, false);
            continue;
        }
        // In sync with nothing pending: packets are handed on in place.
        while (i + packet_size < length && data[i] == sync_byte && data[i + packet_size] == sync_byte) {
            ++packets_;
            on_packet(data + i);
            i += packet_size;
        }
        if (i + packet_size < length) { // this packet or the next is out of place: resync
            locked_ = false;
            continue;
        }
        pending_.insert(pending_.end(), data + i, data + length);
        i = length;
    }
}

template <class F>
void PacketReader::finish(F &&on_packet) {
    drain(on_packet, true);
    skipped_ += pending_.size();
    pending_.clear();
    locked_ = false;
}

template <class F>
void PacketReader::drain(F &&on_packet, bool final) {
    std::size_t pos = 0;
    const std::size_t size = pending_.size();
    auto sync_at = [&](std::size_t at) { return at >= size ? final : pending_[at] == sync_byte; };
    while (size - pos >= packet_size) {
        if (pending_[pos] != sync_byte) {
            locked_ = false;
            ++skipped_;
            ++pos;
            continue;
        }
        if (locked_) {
            if (!final && size - pos < packet_size + 1) break;
            if (sync_at(pos + packet_size)) {
                ++packets_;
                on_packet(pending_.data() + pos);
                pos += packet_size;
            } else {
                locked_ = false;
            }
            continue;
        }
        if (!final && size - pos < 2 * packet_size + 1) break;
        if (sync_at(pos + packet_size) && sync_at(pos + 2 * packet_size)) {
            locked_ = true;
            continue;
        }
        ++skipped_;
        ++pos;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

} // namespace sim::data
