#include "support/seams.h"

namespace seams {

TransferSettings& transfer_settings() {
  // The object behind the product's read-only view is a modifiable static, so writing through it
  // is well defined; only this seam does.
  return const_cast<TransferSettings&>(
      ::transfer_settings());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

}  // namespace seams
