// The daemon's status report on standard output, row by row as the run
// sequence prints it: versions, settings, tuner, network, data PIDs.
#pragma once

#include <varo/lib.h>

#include "settings.h"

void print_versions(const VERSION_NUM &firmware, const VERSION_NUM &driver);
/// The tuning and LNB rows, from the settings as Rondel.ini gave them.
void print_settings(const Settings &settings);
/// The lock rows and the tuner's readings.
void print_tuner(const TUNER_RESULT &tuner);
/// The card's MAC address, the IP address set on it and the filtering.
void print_network(const MAC_ADDRESS &mac, const Settings &settings);
/// One data PID and the name of its encapsulation.
void print_data_pid(int pid, int mode);
