#pragma once
// Which updates this launcher takes: a build setting. Without a public key every update the host
// serves is taken as it always was; with one, only what its owner signed. The worker gets the build's
// value; tests hand in their own.
#include <cstdint>
#include <optional>

#include "common/file_names.h"
#include "update/statement.h"

struct UpdateTrust {
  std::optional<PublicKey> key;  // RAVENMOOR_UPDATE_PUBLIC_KEY; none: no statement is asked for
  bool require_https = false;    // RAVENMOOR_REQUIRE_HTTPS: only https hosts, only https redirects
};

UpdateTrust build_update_trust();

// The highest signed version this game folder accepted, kept beside launcher.cfg so that a host
// cannot bring back an older signed update. 0 when none was.
std::int32_t accepted_signed_version();
void store_signed_version(std::int32_t version);
