#pragma once
#include "net/run_state.h"

// Probes every host of the run at once; the first that answers with the manifest becomes base_url.
// False when none answered: first_error (if empty) and offline are then set.
bool race_hosts(RunState& run);
// The hosts a run races: all of them, or with https_only only those reached over https.
std::vector<UpdateHost> hosts_to_race(const std::vector<UpdateHost>& hosts, bool https_only);
