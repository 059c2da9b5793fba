#include "ravenmoor_trust_config.h"
#include "update/trust.h"

UpdateTrust build_update_trust() {
  UpdateTrust trust;
  // CMake has checked the key's form; an empty setting leaves signing off.
  trust.key = public_key_from_text(RAVENMOOR_UPDATE_PUBLIC_KEY);
  trust.channel = RAVENMOOR_UPDATE_CHANNEL;
  trust.require_https = RAVENMOOR_REQUIRE_HTTPS != 0;
  return trust;
}
