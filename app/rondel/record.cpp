// The daemon's writes to the card-state record, each a change applied under
// the record's lock; a failure is a warning on standard error.
#include "record.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include <rondel/addresses.h>
#include <rondel/encapsulation.h>

#include "card_state.h"
#include "tuner_reading.h"

namespace {

namespace st = rondel::state;

// This process as the record names it: its own name (the installed daemon is
// started by its full path, tests copy it) and id.
const std::string &me() {
    static const std::string name = [] {
        const std::string n = st::process_name(getpid());
        return n.empty() ? std::string("rondel") : n;
    }();
    return name;
}

std::string stamped_by() { return st::set_by(me(), getpid()); }

// Applies modify to the record; a failure is a line on standard error.
template <class Modify>
void change(Modify &&modify) {
    const std::string warning = st::change(st::directory(), [&](st::Record &r, const st::Loaded &loaded) {
        if (loaded.kind == st::Loaded::damaged || loaded.kind == st::Loaded::unreadable)
            std::fprintf(stderr, "rondel: warning: %s; starting a new card-state record\n", loaded.message.c_str());
        modify(r);
    });
    if (!warning.empty()) std::fprintf(stderr, "rondel: warning: %s\n", warning.c_str());
}

std::string version_text(const VERSION_NUM &v) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", unsigned(v.HighVersion), unsigned(v.LowVersion));
    return text;
}

// Drops what a record of another boot or card lists: the card does not hold it.
void drop_if_stale(st::Record &r, const st::Now &now) {
    if (!st::stale_reasons(r, now).empty()) r.clear_items();
}

} // namespace

void DaemonRecord::owner(const VERSION_NUM &driver) {
    change([&](st::Record &r) {
        st::Now now = st::host_now();
        now.driver_version = version_text(driver);
        drop_if_stale(r, now);
        r.driver_version = *now.driver_version;
        r.owner = st::Owner{me(), getpid()};
    });
}

void DaemonRecord::tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    change([&](st::Record &r) {
        st::Tuning t = st::tuning_sent(lnb, transponder);
        t.stamp = {stamped_by(), std::time(nullptr)};
        r.tuning = t;
    });
}

void DaemonRecord::address(const MAC_ADDRESS &mac, const IP_ADDRESS &a) {
    const std::string card_mac = rondel::mac_text(
        {mac.Macaddress1, mac.Macaddress2, mac.Macaddress3, mac.Macaddress4, mac.Macaddress5, mac.Macaddress6});
    change([&](st::Record &r) {
        st::Now now;
        now.mac_address = card_mac;
        if (!st::stale_reasons(r, now).empty()) {
            // Another card: only what this run told it is true.
            st::Record fresh;
            fresh.driver_version = r.driver_version;
            fresh.owner = r.owner;
            fresh.tuning = r.tuning;
            r = fresh;
        }
        r.mac_address = card_mac;
        r.ip_address = st::Address{rondel::ipv4_text({a.Ipaddress1, a.Ipaddress2, a.Ipaddress3, a.Ipaddress4}),
                                   {stamped_by(), std::time(nullptr)}};
    });
}

void DaemonRecord::filter(IP_OR_MAC_FILTERING filtering) {
    change([&](st::Record &r) { r.filter = st::Filter{filtering ? "mac" : "ip", {stamped_by(), std::time(nullptr)}}; });
}

void DaemonRecord::pids(const SETDATA_STRUCTURE *registration, int count) {
    change([&](st::Record &r) {
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < count; ++i) {
            const char *word = rondel::encapsulation_word(registration[i].Encapsulation);
            r.data_pids.push_back(st::DataPid{registration[i].DataPID, word ? word : "mpe", {stamped_by(), now}});
        }
    });
    recorded_pids_ = true;
}

void DaemonRecord::release(const SETDATA_STRUCTURE *registration, int count) {
    change([&](st::Record &r) {
        if (recorded_pids_) {
            // The card matches a release by the PID alone: its first entry goes.
            for (int i = 0; i < count; ++i) r.release_pid(registration[i].DataPID);
        }
        if (r.owner && r.owner->pid == getpid()) r.owner.reset();
    });
}

void DaemonRecord::lock(const LockWatch &watch) {
    const TUNER_RESULT &t = watch.last();
    st::Reading g;
    g.time = watch.last_time();
    g.locked = watch.locked();
    g.tuner_lock = t.TunerLock != 0;
    g.qpsk_lock = t.QpskLock != 0;
    g.viterbi_lock = t.ViterbiLock != 0;
    g.frame_lock = t.FrameLock != 0;
    g.agc = t.AGCValue;
    g.bit_error_rate = st::bit_error_rate_figure(t, g.locked);
    st::LockHistory h;
    h.losses = watch.losses();
    h.unlocked_seconds = watch.unlocked_seconds();
    h.last_change = watch.last_change();
    h.changes.assign(watch.changes().begin(), watch.changes().end());
    change([&](st::Record &r) {
        r.reading = g;
        r.lock_history = h;
    });
}
