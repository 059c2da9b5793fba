#pragma once
// The places where tests bend the launcher's own behaviour. The product offers no way to change
// these; this library, which only test programs link, is the one writer.
#include "net/transfers.h"

namespace seams {

// The knobs every transfer of the process reads. A test that changes them puts back what it found
// before it ends (tests of one program run one after the other).
TransferSettings& transfer_settings();

}  // namespace seams
