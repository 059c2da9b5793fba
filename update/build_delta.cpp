#include "ravenmoor_delta_config.h"
#include "update/delta_settings.h"

std::uint64_t delta_min_bytes() { return RAVENMOOR_DELTA_MIN_BYTES; }
