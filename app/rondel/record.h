// What the daemon writes in the card-state record: that it holds the card and
// what it told the card, as it goes; its clean-up removes the data PIDs it
// registered and its hold. A record that cannot be written costs a warning on
// standard error, never the daemon's work: standard output stays the report.
#pragma once

#include <functional>

#include <varo/lib.h>

#include "card_state.h"
#include "watch.h"

class DaemonRecord {
  public:
    /// rondel holds the card (after Varo_StartSystem). A record of another
    /// boot or of another driver version is stale: what it lists is dropped.
    void owner(const VERSION_NUM &driver);
    /// The tuning a lock test sent, locked or not.
    void tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder);
    /// The card's MAC address (a record of another card is dropped) and the
    /// IP address set on it.
    void address(const MAC_ADDRESS &mac, const IP_ADDRESS &address);
    void filter(IP_OR_MAC_FILTERING filtering);
    /// The first count data PIDs of registration, registered.
    void pids(const SETDATA_STRUCTURE *registration, int count);
    /// Clean-up: the count data PIDs of registration, those the card took the
    /// release of (when pids recorded them), and the daemon's hold leave the record.
    void release(const SETDATA_STRUCTURE *registration, int count);
    /// The monitor's last reading and the lock history of this run.
    void lock(const LockWatch &watch);

  private:
    /// Applies modify to the record under its lock; a failure is a line on
    /// standard error. Every write names the daemon as holder.
    void change(const std::function<void(rondel::state::Record &)> &modify);
    /// Puts what this run told the card into a record started afresh.
    void restore(rondel::state::Record &record) const;

    bool recorded_pids_ = false; ///< pids wrote this run's data PIDs
    bool wrote_ = false;         ///< a change of this run reached the record
    /// The daemon's own entries, as it last wrote them: a damaged or removed
    /// record gets them back at the next write.
    rondel::state::Record mine_;
};
