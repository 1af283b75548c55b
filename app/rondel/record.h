// What the daemon writes in the card-state record: that it holds the card and
// what it told the card, as it goes; its clean-up removes the data PIDs it
// registered and its hold. A record that cannot be written costs a warning on
// standard error, never the daemon's work: standard output stays the report.
#pragma once

#include <varo/lib.h>

#include "watch.h"

/// rondel holds the card (after Varo_StartSystem). A record of another boot or
/// of another driver version is stale: what it lists is dropped.
void record_owner(const VERSION_NUM &driver);
/// The tuning the lock test sent, locked or not.
void record_tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder);
/// The card's MAC address (a record of another card is dropped) and the IP
/// address set on it.
void record_address(const MAC_ADDRESS &mac, const IP_ADDRESS &address);
void record_filter(IP_OR_MAC_FILTERING filtering);
/// The first count data PIDs of registration, registered.
void record_pids(const SETDATA_STRUCTURE *registration, int count);
/// Clean-up: the first count data PIDs of registration (those this daemon
/// recorded) and the daemon's hold leave the record.
void record_release(const SETDATA_STRUCTURE *registration, int count);
/// The monitor's last reading and the lock history of this run.
void record_lock(const LockWatch &watch);
