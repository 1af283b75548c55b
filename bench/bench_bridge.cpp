// rondel-adapter's own costs, each against a floor in the same run.
//
// The data path: MPE sections read from a section filter, through the bridge's
// decoder and IP filter, and the datagrams written to a descriptor, in Mbit/s
// of the transport stream that carried them, on one core. The floor reads the
// same sections from the same device and writes each one whole to the same
// descriptor, decoding nothing. A TUN interface needs root and a network
// namespace, so both write to /dev/null: the write system call stays, the
// network stack behind a TUN does not. Goal: at most 1.5 times the floor's time.
//
// Tune to lock: the card's tuner setting through the bridge, then its status
// until the status first says locked, against the emulated frontend's own
// time from FE_SET_PROPERTY ... DTV_TUNE to FE_READ_STATUS saying FE_HAS_LOCK,
// both on the emulator's frontend model in this process, both asking for the
// status as fast as they can. The argument is the frontend's lock time in
// microseconds. At 2000 (a quick real frontend) the times are wall-clock
// times to the lock, and the goal is at most 1.1 times the frontend's own.
// At 0 the model locks within the DTV_TUNE call, and the comparison is the
// CPU of the two ways to the same lock: the bridge's LNB settings (tone,
// voltage), its properties and its statistics read for the card's status
// record, against the frontend's bare LNB settings, tuning and status read,
// and against the same with the statistics the status record carries read
// beside each status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include <rondel/byte_order.h>
#include <rondel/unique_fd.h>

#include "bridge.h"
#include "data/ip.h"
#include "data/mpe.h"
#include "model/dvb.h"
#include "mux/packetiser.h"

namespace {

using namespace rondel::adapter;
using Bytes = std::vector<std::uint8_t>;

const data::Ipv4 card_ip{10, 77, 0, 2};
const data::Mac card_mac{0x02, 0x52, 0x4F, 0x00, 0x00, 0x00};
constexpr std::uint16_t data_pid = 0x100;

// A device with nothing behind it but one section filter that serves the
// given sections in turn from memory, then says none is waiting.
class MemoryDevice : public Device {
  public:
    explicit MemoryDevice(const std::vector<Bytes> &sections) : sections_(sections) {}
    void rewind() { next_ = 0; }

    int open_frontend() override { return 0; }
    void close_frontend() override {}
    int set_voltage(fe_sec_voltage_t) override { return 0; }
    int set_tone(fe_sec_tone_mode_t) override { return 0; }
    int send_diseqc(const dvb_diseqc_master_cmd &) override { return 0; }
    int send_burst(fe_sec_mini_cmd_t) override { return 0; }
    int set_properties(std::vector<dtv_property> &) override { return 0; }
    int get_properties(std::vector<dtv_property> &) override { return 0; }
    int read_status(fe_status_t &s) override {
        s = fe_status_t(0x1F);
        return 0;
    }
    int read_signal_strength(std::uint16_t &) override { return -EOPNOTSUPP; }
    int read_snr(std::uint16_t &) override { return -EOPNOTSUPP; }
    int read_ber(std::uint32_t &) override { return -EOPNOTSUPP; }
    int read_uncorrected_blocks(std::uint32_t &) override { return -EOPNOTSUPP; }
    int open_section_filter(std::uint16_t, std::uint8_t) override { return 3; }
    long read_section(int, std::uint8_t *buffer, std::size_t size) override {
        if (next_ == sections_.size()) return -EAGAIN;
        const Bytes &s = sections_[next_++];
        const std::size_t n = std::min(size, s.size());
        std::memcpy(buffer, s.data(), n);
        return long(n);
    }
    int poll_descriptor(int) const override { return -1; }
    void close_filter(int) override {}

  private:
    const std::vector<Bytes> &sections_;
    std::size_t next_ = 0;
};

// About 8 MB of stream: 1400-byte UDP payloads to the card, one in eight to
// another host (filtered out), as MPE sections and as the packets carrying them.
struct Stream {
    std::vector<Bytes> sections;
    std::size_t ts_bytes = 0;
};
const Stream &stream() {
    static const Stream s = [] {
        Stream out;
        for (int n = 0; n < 5600; ++n) {
            const data::Ipv4 to = n % 8 == 7 ? data::Ipv4{10, 77, 0, 9} : card_ip;
            const auto d =
                data::udp_datagram({10, 77, 0, 1}, 4000, to, 5000, Bytes(1400, std::uint8_t(n)), std::uint16_t(n));
            out.sections.push_back(
                data::encode_datagram_section(d.data(), d.size(), card_mac, false, data::ethertype_ipv4));
        }
        out.ts_bytes = sim::data::packetise(data_pid, out.sections).size();
        return out;
    }();
    return s;
}

rondel::unique_fd null_sink() {
    rondel::unique_fd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return fd;
}

void throughput(benchmark::State &state, std::size_t ts_bytes) {
    state.SetBytesProcessed(std::int64_t(state.iterations() * ts_bytes));
    state.counters["Mbit/s"] =
        benchmark::Counter(double(state.iterations() * ts_bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
}

void BridgeDataPath(benchmark::State &state) {
    const Stream &s = stream();
    MemoryDevice device(s.sections);
    const rondel::unique_fd sink = null_sink();
    std::uint64_t written = 0;
    Bridge::Options options;
    options.mac = card_mac;
    Bridge bridge(device, options, [&](const std::uint8_t *d, std::size_t n) {
        if (::write(sink.get(), d, n) == ssize_t(n)) ++written;
    });
    Bytes pid(10, 0), ip(card_ip.begin(), card_ip.end());
    rondel::put_le16(pid.data(), data_pid);
    rondel::put_le16(pid.data() + 2, data::encapsulation_mpe);
    if (bridge.request(0x730C, 10, pid.data()) != 0 || bridge.request(0x730F, 4, ip.data()) != 0) {
        state.SkipWithError("the bridge refused the data PID or the address");
        return;
    }
    for (auto _ : state) {
        device.rewind();
        bridge.pump(data_pid);
    }
    if (written != state.iterations() * (s.sections.size() - s.sections.size() / 8))
        state.SkipWithError("not every datagram for the card was written");
    throughput(state, s.ts_bytes);
    state.counters["datagrams"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
}
BENCHMARK(BridgeDataPath)->Unit(benchmark::kMillisecond);

void ReadWriteFloor(benchmark::State &state) {
    const Stream &s = stream();
    MemoryDevice device(s.sections);
    const rondel::unique_fd sink = null_sink();
    std::uint8_t section[4096];
    for (auto _ : state) {
        device.rewind();
        for (long n; (n = device.read_section(3, section, sizeof section)) > 0;)
            benchmark::DoNotOptimize(::write(sink.get(), section, std::size_t(n)));
    }
    throughput(state, s.ts_bytes);
}
BENCHMARK(ReadWriteFloor)->Unit(benchmark::kMillisecond);

// ---- tune to lock ---------------------------------------------------------------------

// The emulator's frontend model behind the bridge's device seam: each call
// the ioctl the real device makes, its argument as the model takes it.
class ModelDevice : public Device {
  public:
    explicit ModelDevice(sim::dvb::Frontend &frontend) : frontend_(frontend) {}

    int open_frontend() override { return 0; }
    void close_frontend() override {}
    int set_voltage(fe_sec_voltage_t v) override { return by_value(FE_SET_VOLTAGE, v); }
    int set_tone(fe_sec_tone_mode_t t) override { return by_value(FE_SET_TONE, t); }
    int send_diseqc(const dvb_diseqc_master_cmd &c) override {
        Bytes arg(sizeof c);
        std::memcpy(arg.data(), &c, sizeof c);
        return frontend_.ioctl(FE_DISEQC_SEND_MASTER_CMD, 0, arg, O_RDWR);
    }
    int send_burst(fe_sec_mini_cmd_t b) override { return by_value(FE_DISEQC_SEND_BURST, b); }
    int set_properties(std::vector<dtv_property> &p) override { return properties(FE_SET_PROPERTY, p); }
    int get_properties(std::vector<dtv_property> &p) override { return properties(FE_GET_PROPERTY, p); }
    int read_status(fe_status_t &s) override {
        arg_.assign(sizeof(std::uint32_t), 0);
        const int r = frontend_.ioctl(FE_READ_STATUS, 0, arg_, O_RDWR);
        s = fe_status_t(rondel::get_le32(arg_.data()));
        return r;
    }
    int read_signal_strength(std::uint16_t &v) override { return read(FE_READ_SIGNAL_STRENGTH, v); }
    int read_snr(std::uint16_t &v) override { return read(FE_READ_SNR, v); }
    int read_ber(std::uint32_t &v) override { return read(FE_READ_BER, v); }
    int read_uncorrected_blocks(std::uint32_t &v) override { return read(FE_READ_UNCORRECTED_BLOCKS, v); }
    int open_section_filter(std::uint16_t, std::uint8_t) override { return -ENOTSUP; }
    long read_section(int, std::uint8_t *, std::size_t) override { return -EAGAIN; }
    int poll_descriptor(int) const override { return -1; }
    void close_filter(int) override {}

  private:
    int by_value(unsigned long request, std::uint64_t value) {
        arg_.clear();
        return frontend_.ioctl(request, value, arg_, O_RDWR);
    }
    template <class T>
    int read(unsigned long request, T &v) {
        arg_.assign(sizeof v, 0);
        const int r = frontend_.ioctl(request, 0, arg_, O_RDWR);
        std::memcpy(&v, arg_.data(), sizeof v);
        return r;
    }
    // The count as a __u32, then the array, as the model takes struct dtv_properties.
    int properties(unsigned long request, std::vector<dtv_property> &p) {
        arg_.assign(sizeof(std::uint32_t) + p.size() * sizeof(dtv_property), 0);
        rondel::put_le32(arg_.data(), std::uint32_t(p.size()));
        std::memcpy(arg_.data() + 4, p.data(), p.size() * sizeof(dtv_property));
        const int r = frontend_.ioctl(request, 0, arg_, O_RDWR);
        std::memcpy(p.data(), arg_.data() + 4, p.size() * sizeof(dtv_property));
        return r;
    }

    sim::dvb::Frontend &frontend_;
    Bytes arg_;
};

// 11 778 MHz vertical, 27 500 kSym/s, DVB-S: in the high band of a universal LNB.
sim::Transponder transponder() {
    sim::Transponder t;
    t.downlink_frequency = 11778000;
    t.symbol_rate = 27500;
    t.vertical = true;
    return t;
}

// The card's tuner setting for it, and an unlocking one (the other polarization).
Bytes tuner_setting(std::uint8_t polarization) {
    Bytes b(20, 0);
    rondel::put_le32(b.data(), 10600000);
    rondel::put_le32(b.data() + 4, 11778000);
    rondel::put_le32(b.data() + 8, 27500);
    b[12] = polarization;
    b[13] = 1; // high band
    b[14] = 1; // LNB power
    return b;
}

void BridgeTuneToLock(benchmark::State &state) {
    sim::dvb::Frontend frontend({transponder()});
    frontend.lock_time = std::chrono::microseconds(state.range(0));
    ModelDevice device(frontend);
    Bridge::Options options;
    options.delivery = Delivery::dvbs;
    Bridge bridge(device, options, [](const std::uint8_t *, std::size_t) {});
    Bytes locked = tuner_setting(1), away = tuner_setting(2), status(8);
    std::uint64_t statuses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bridge.request(0x7307, 20, away.data()); // start each time unlocked
        state.ResumeTiming();
        if (bridge.request(0x7307, 20, locked.data()) != 0) {
            state.SkipWithError("the bridge refused the tuner setting");
            return;
        }
        do {
            ++statuses;
            if (bridge.request(0x7308, 8, status.data()) != 0) {
                state.SkipWithError("the bridge refused the status");
                return;
            }
        } while (status[3] != 1);
    }
    state.counters["statuses_per_lock"] = double(statuses) / double(state.iterations());
}
BENCHMARK(BridgeTuneToLock)->Unit(benchmark::kMicrosecond)->Arg(0);
BENCHMARK(BridgeTuneToLock)->Unit(benchmark::kMicrosecond)->Arg(2000)->UseRealTime();

// The frontend's own way to the lock; with statistics, each status read also
// reads the figures the card's status record carries (FEC, strength, C/N,
// bit and block counts), as the bridge must.
void frontend_tune_to_lock(benchmark::State &state, bool statistics) {
    sim::dvb::Frontend frontend({transponder()});
    frontend.lock_time = std::chrono::microseconds(state.range(0));
    ModelDevice device(frontend);
    auto tune = [&](fe_sec_voltage_t voltage) {
        std::vector<dtv_property> props(8);
        const std::uint32_t cmds[] = {DTV_CLEAR,     DTV_DELIVERY_SYSTEM, DTV_FREQUENCY,  DTV_SYMBOL_RATE,
                                      DTV_INNER_FEC, DTV_INVERSION,       DTV_MODULATION, DTV_TUNE};
        const std::uint32_t values[] = {0, SYS_DVBS, 1178000, 27500000, FEC_AUTO, INVERSION_AUTO, QPSK, 0};
        for (std::size_t i = 0; i < props.size(); ++i) {
            props[i].cmd = cmds[i];
            props[i].u.data = values[i];
        }
        return device.set_tone(SEC_TONE_ON) == 0 && device.set_voltage(voltage) == 0 &&
               device.set_properties(props) == 0;
    };
    fe_status_t status{};
    std::uint64_t reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tune(SEC_VOLTAGE_18);
        state.ResumeTiming();
        if (!tune(SEC_VOLTAGE_13)) {
            state.SkipWithError("the frontend refused the tuning");
            return;
        }
        do {
            ++reads;
            device.read_status(status);
            if (statistics) {
                std::vector<dtv_property> stats(8);
                const std::uint32_t cmds[] = {DTV_INNER_FEC,
                                              DTV_STAT_SIGNAL_STRENGTH,
                                              DTV_STAT_CNR,
                                              DTV_STAT_PRE_ERROR_BIT_COUNT,
                                              DTV_STAT_PRE_TOTAL_BIT_COUNT,
                                              DTV_STAT_POST_ERROR_BIT_COUNT,
                                              DTV_STAT_POST_TOTAL_BIT_COUNT,
                                              DTV_STAT_ERROR_BLOCK_COUNT};
                for (std::size_t i = 0; i < stats.size(); ++i) stats[i].cmd = cmds[i];
                benchmark::DoNotOptimize(device.get_properties(stats));
            }
        } while (!(status & FE_HAS_LOCK));
    }
    state.counters["statuses_per_lock"] = double(reads) / double(state.iterations());
}

void FrontendTuneToLock(benchmark::State &state) { frontend_tune_to_lock(state, false); }
BENCHMARK(FrontendTuneToLock)->Unit(benchmark::kMicrosecond)->Arg(0);
BENCHMARK(FrontendTuneToLock)->Unit(benchmark::kMicrosecond)->Arg(2000)->UseRealTime();
void FrontendTuneToLockWithStatistics(benchmark::State &state) { frontend_tune_to_lock(state, true); }
BENCHMARK(FrontendTuneToLockWithStatistics)->Unit(benchmark::kMicrosecond)->Arg(0);

} // namespace

BENCHMARK_MAIN();
