// The host's side of the card's data (varo net check, varo net setup): what
// stops datagrams on the data interface from reaching applications, judged
// on a snapshot of the host's state, and the files that make it right. Pure
// functions over values, one file per job: wanted (what is asked for),
// host_state (the snapshot), firewall, checks and files. host_probe.cpp
// reads the live state and setup.cpp changes it.
#pragma once

#include "net/checks.h"
#include "net/files.h"
#include "net/firewall.h"
#include "net/host_state.h"
#include "net/live.h"
#include "net/wanted.h"
