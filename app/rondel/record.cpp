// The daemon's writes to the card-state record, each a change applied under
// the record's lock; a failure is a warning on standard error.
#include "record.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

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

std::string version_text(const VERSION_NUM &v) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", unsigned(v.HighVersion), unsigned(v.LowVersion));
    return text;
}

// Drops what a record of another boot or card lists: the card does not hold it.
void drop_if_stale(st::Record &r, const st::Now &now) {
    if (!st::stale_reasons(r, now).empty()) r.restart(std::time(nullptr));
}

} // namespace

void DaemonRecord::change(const std::function<void(st::Record &)> &modify) {
    const std::string warning = st::change(st::directory(), [&](st::Record &r, const st::Loaded &loaded) {
        if (loaded.kind == st::Loaded::damaged || loaded.kind == st::Loaded::unreadable)
            std::fprintf(stderr, "rondel: warning: %s; starting a new card-state record with what rondel set\n",
                         loaded.message.c_str());
        // A record removed under the daemon may have listed PIDs of others.
        if (loaded.kind == st::Loaded::absent && wrote_) r.restart(std::time(nullptr));
        // A record started afresh (damaged, or removed under the daemon) gets
        // back what this run told the card, and the daemon's name as holder.
        if (loaded.kind != st::Loaded::ok) restore(r);
        modify(r);
        if (mine_.owner) r.owner = mine_.owner;
    });
    if (warning.empty()) wrote_ = true;
    else std::fprintf(stderr, "rondel: warning: %s\n", warning.c_str());
}

void DaemonRecord::restore(st::Record &r) const {
    if (!mine_.driver_version.empty()) r.driver_version = mine_.driver_version;
    if (!mine_.mac_address.empty()) r.mac_address = mine_.mac_address;
    if (mine_.tuning) r.tuning = mine_.tuning;
    if (mine_.ip_address) r.ip_address = mine_.ip_address;
    if (mine_.filter) r.filter = mine_.filter;
    r.data_pids = mine_.data_pids;
    if (mine_.reading) r.reading = mine_.reading;
    if (mine_.lock_history) r.lock_history = mine_.lock_history;
}

void DaemonRecord::owner(const VERSION_NUM &driver) {
    mine_.driver_version = version_text(driver);
    mine_.owner = st::Owner{me(), getpid()};
    change([&](st::Record &r) {
        st::Now now = st::host_now();
        now.driver_version = mine_.driver_version;
        drop_if_stale(r, now);
        r.driver_version = mine_.driver_version;
    });
}

void DaemonRecord::tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    st::Tuning t = st::tuning_sent(lnb, transponder);
    t.stamp = {stamped_by(), std::time(nullptr)};
    mine_.tuning = t;
    change([&](st::Record &r) { r.tuning = t; });
}

void DaemonRecord::address(const MAC_ADDRESS &mac, const IP_ADDRESS &a) {
    const std::string card_mac = rondel::mac_text(
        {mac.Macaddress1, mac.Macaddress2, mac.Macaddress3, mac.Macaddress4, mac.Macaddress5, mac.Macaddress6});
    const st::Address set{rondel::ipv4_text({a.Ipaddress1, a.Ipaddress2, a.Ipaddress3, a.Ipaddress4}),
                          {stamped_by(), std::time(nullptr)}};
    mine_.mac_address = card_mac;
    mine_.ip_address = set;
    change([&](st::Record &r) {
        st::Now now;
        now.mac_address = card_mac;
        if (!st::stale_reasons(r, now).empty()) {
            // Another card: only what this run told it is true.
            st::Record fresh;
            fresh.restart(std::time(nullptr));
            fresh.driver_version = r.driver_version;
            fresh.owner = r.owner;
            fresh.tuning = r.tuning;
            r = fresh;
        }
        r.mac_address = card_mac;
        r.ip_address = set;
    });
}

void DaemonRecord::filter(IP_OR_MAC_FILTERING filtering) {
    mine_.filter = st::Filter{filtering ? "mac" : "ip", {stamped_by(), std::time(nullptr)}};
    change([&](st::Record &r) { r.filter = mine_.filter; });
}

void DaemonRecord::pids(const SETDATA_STRUCTURE *registration, int count) {
    const std::time_t now = std::time(nullptr);
    std::vector<st::DataPid> added;
    for (int i = 0; i < count; ++i) {
        const char *word = rondel::encapsulation_word(registration[i].Encapsulation);
        added.push_back(st::DataPid{registration[i].DataPID, word ? word : "mpe", {stamped_by(), now}});
    }
    mine_.data_pids.insert(mine_.data_pids.end(), added.begin(), added.end());
    change([&](st::Record &r) { r.data_pids.insert(r.data_pids.end(), added.begin(), added.end()); });
    recorded_pids_ = true;
}

void DaemonRecord::release(const SETDATA_STRUCTURE *registration, int count) {
    // The hold ends with the clean-up: no write from here names the daemon.
    mine_.owner.reset();
    mine_.data_pids.clear();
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
    mine_.reading = g;
    mine_.lock_history = h;
    change([&](st::Record &r) {
        r.reading = g;
        r.lock_history = h;
    });
}
