#pragma once
#include "net/run_state.h"

// Probes every host of the run at once; the first that answers with the manifest becomes base_url.
// False when none answered: first_error (if empty) and offline are then set.
bool race_hosts(RunState& run);
