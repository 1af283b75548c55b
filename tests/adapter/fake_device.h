// A DVB adapter in memory: every call is written down as a line ("voltage 18",
// "set DELIVERY_SYSTEM=6 FREQUENCY=1175000 ..."), the frontend's answers
// are played back, and the adapter can vanish (every call -ENODEV) and
// return.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace rondel::adapter {

// Plays a DVB adapter for the bridge tests: a test sets the public fields, which are the
// frontend's state and answers, and reads back the log of calls. Requests to the open frontend go
// through one private helper, which logs the line first and then answers -ENODEV unless the
// adapter is present and open. So open_frontend has to succeed before tuning or reading works, and
// again after a close. A section filter is a handle that leads to a PID, and the sections for that
// PID come from a queue the test has filled.
class FakeDevice : public Device {
  public:
    std::vector<std::string> calls;
    /// Whether the adapter is there now (the daemon's test follows a file).
    std::function<bool()> presence = [] { return true; };
    /// Seen with each call's line as it is made.
    std::function<void(const std::string &)> on_call;
    int open_error = 0; ///< what opening the frontend answers while present (-EBUSY)
    /// Properties FE_SET_PROPERTY refuses when it is asked for this delivery system.
    std::optional<std::uint32_t> refused_system;

    fe_status_t status = fe_status_t(0);
    std::uint8_t fec = FEC_3_4;
    // The major version is in the high byte and the minor in the low one: 0x050B is 5.11, which
    // the bridge's firmware version request gives back as the bytes 5 and 11.
    std::uint32_t api_version = 0x050B;
    // DVBv5 statistics: each absent unless set.
    std::optional<dtv_stats> strength, cnr, pre_errors, pre_total, post_errors, post_total, error_blocks;
    // Version 3 readings: -EOPNOTSUPP unless set.
    std::optional<std::uint16_t> v3_strength, v3_snr;
    std::optional<std::uint32_t> v3_ber, v3_blocks;
    /// Sections waiting on each PID's filter.
    std::map<std::uint16_t, std::deque<std::vector<std::uint8_t>>> sections;
    bool frontend_open = false;

    // The attempt is logged even when it fails, so a test sees each try. Absence is answered
    // before open_error, and on either failure frontend_open keeps the value it had.
    int open_frontend() override {
        record("open frontend");
        if (!presence()) return -ENODEV;
        if (open_error) return open_error;
        frontend_open = true;
        return 0;
    }
    // Filters go with the frontend and leave no "close filter" lines of their own, so after the
    // adapter has vanished the log shows "close frontend" alone. next_handle_ is kept, so an old
    // handle can't name a newer filter.
    void close_frontend() override {
        record("close frontend");
        frontend_open = false;
        filters_.clear();
    }
    int set_voltage(fe_sec_voltage_t v) override {
        return call(std::string("voltage ") + (v == SEC_VOLTAGE_13 ? "13" : v == SEC_VOLTAGE_18 ? "18" : "off"));
    }
    int set_tone(fe_sec_tone_mode_t t) override {
        return call(std::string("tone ") + (t == SEC_TONE_ON ? "on" : "off"));
    }
    int send_diseqc(const dvb_diseqc_master_cmd &c) override {
        std::string line = "diseqc";
        for (int i = 0; i < c.msg_len; ++i) line += ' ' + hex(c.msg[i]);
        return call(line);
    }
    int send_burst(fe_sec_mini_cmd_t b) override { return call(std::string("burst ") + (b == SEC_MINI_A ? "A" : "B")); }
    // The whole list becomes one line, in the order given, so a test fixes the order of the
    // properties too. A refused delivery system still leaves its line, which is how DVB-S2
    // followed by DVB-S shows as two "set" lines. -ENODEV comes before the refusal.
    int set_properties(std::vector<dtv_property> &props) override {
        std::string line = "set";
        bool refused = false;
        for (const dtv_property &p : props) {
            line += ' ' + property_name(p.cmd);
            if (has_value(p.cmd)) line += '=' + std::to_string(p.u.data);
            if (p.cmd == DTV_DELIVERY_SYSTEM && refused_system && p.u.data == *refused_system) refused = true;
        }
        const int r = call(line);
        return r != 0 ? r : refused ? -EINVAL : 0;
    }
    // The log gets the number of properties, as in "get 8", and not their names. A command without
    // a case here keeps the u.data the caller had put there.
    int get_properties(std::vector<dtv_property> &props) override {
        if (int r = call("get " + std::to_string(props.size())); r != 0) return r;
        for (dtv_property &p : props) {
            switch (p.cmd) {
            case DTV_API_VERSION: p.u.data = api_version; break;
            case DTV_INNER_FEC: p.u.data = fec; break;
            case DTV_STAT_SIGNAL_STRENGTH: put(p, strength); break;
            case DTV_STAT_CNR: put(p, cnr); break;
            case DTV_STAT_PRE_ERROR_BIT_COUNT: put(p, pre_errors); break;
            case DTV_STAT_PRE_TOTAL_BIT_COUNT: put(p, pre_total); break;
            case DTV_STAT_POST_ERROR_BIT_COUNT: put(p, post_errors); break;
            case DTV_STAT_POST_TOTAL_BIT_COUNT: put(p, post_total); break;
            case DTV_STAT_ERROR_BLOCK_COUNT: put(p, error_blocks); break;
            default: break;
            }
        }
        return 0;
    }
    int read_status(fe_status_t &s) override {
        if (int r = call("read status"); r != 0) return r;
        s = status;
        return 0;
    }
    int read_signal_strength(std::uint16_t &v) override { return v3("read signal strength", v3_strength, v); }
    int read_snr(std::uint16_t &v) override { return v3("read snr", v3_snr, v); }
    int read_ber(std::uint32_t &v) override { return v3("read ber", v3_ber, v); }
    int read_uncorrected_blocks(std::uint32_t &v) override { return v3("read uncorrected blocks", v3_blocks, v); }

    int open_section_filter(std::uint16_t pid, std::uint8_t table_id) override {
        if (int r = call("filter " + std::to_string(pid) + " table " + hex(table_id)); r != 0) return r;
        const int handle = next_handle_++;
        filters_[handle] = pid;
        return handle;
    }
    // Nothing is logged here, so draining a filter leaves the list of calls as it was. The handle
    // leads to its PID and the PID to the queue, so two filters on one PID would share its
    // sections. An empty queue gives -EAGAIN, and a section longer than size is cut, its rest lost
    // with the pop.
    long read_section(int handle, std::uint8_t *buffer, std::size_t size) override {
        if (!presence()) return -ENODEV;
        auto f = filters_.find(handle);
        if (f == filters_.end()) return -EBADF;
        auto &queue = sections[f->second];
        if (queue.empty()) return -EAGAIN;
        std::vector<std::uint8_t> s = std::move(queue.front());
        queue.pop_front();
        const std::size_t n = std::min(size, s.size());
        std::memcpy(buffer, s.data(), n);
        return long(n);
    }
    int poll_descriptor(int) const override { return -1; }
    // This works without the adapter too. An unknown handle, such as one that close_frontend has
    // dropped, is ignored and leaves no line.
    void close_filter(int handle) override {
        auto f = filters_.find(handle);
        if (f == filters_.end()) return;
        record("close filter " + std::to_string(f->second));
        filters_.erase(f);
    }
    std::size_t open_filters() const { return filters_.size(); }

    // svalue and uvalue share storage, and the scale says which is meant: decibels are signed
    // thousandths, so -50000 is -50 dBm, while counters and relative values are unsigned.
    static dtv_stats stat(fecap_scale_params scale, std::int64_t value) {
        dtv_stats s{};
        s.scale = scale;
        if (scale == FE_SCALE_DECIBEL) s.svalue = value;
        else s.uvalue = std::uint64_t(value);
        return s;
    }

  private:
    void record(const std::string &line) {
        calls.push_back(line);
        if (on_call) on_call(line);
    }
    int call(const std::string &line) {
        record(line);
        if (!presence() || !frontend_open) return -ENODEV;
        return 0;
    }
    template <class T>
    int v3(const char *line, const std::optional<T> &value, T &out) {
        if (int r = call(line); r != 0) return r;
        if (!value) return -EOPNOTSUPP;
        out = *value;
        return 0;
    }
    // A length of 0 is how DVBv5 says that a statistic isn't available. stat[0] is then left as it
    // was, so a reader must look at len first.
    static void put(dtv_property &p, const std::optional<dtv_stats> &s) {
        p.u.st.len = s ? 1 : 0;
        if (s) p.u.st.stat[0] = *s;
    }
    static std::string hex(unsigned v) {
        char t[8];
        std::snprintf(t, sizeof t, "%02X", v);
        return t;
    }
    static bool has_value(std::uint32_t cmd) { return cmd != DTV_CLEAR && cmd != DTV_TUNE; }
    static std::string property_name(std::uint32_t cmd) {
        switch (cmd) {
        case DTV_CLEAR: return "CLEAR";
        case DTV_TUNE: return "TUNE";
        case DTV_DELIVERY_SYSTEM: return "DELIVERY_SYSTEM";
        case DTV_FREQUENCY: return "FREQUENCY";
        case DTV_SYMBOL_RATE: return "SYMBOL_RATE";
        case DTV_INNER_FEC: return "INNER_FEC";
        case DTV_INVERSION: return "INVERSION";
        case DTV_MODULATION: return "MODULATION";
        case DTV_ROLLOFF: return "ROLLOFF";
        case DTV_PILOT: return "PILOT";
        case DTV_STREAM_ID: return "STREAM_ID";
        case DTV_SCRAMBLING_SEQUENCE_INDEX: return "PLS";
        default: return "PROPERTY" + std::to_string(cmd);
        }
    }

    std::map<int, std::uint16_t> filters_;
    int next_handle_ = 3;
};

} // namespace rondel::adapter
