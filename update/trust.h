#pragma once
// Which updates this launcher takes: a build setting. Without a public key every update the host
// serves is taken as it always was; with one, only what its owner signed. The worker gets the build's
// value; tests hand in their own.
#include <cstdint>
#include <optional>
#include <string>

#include "common/file_names.h"
#include "update/statement.h"

struct UpdateTrust {
  std::optional<PublicKey> key;  // RAVENMOOR_UPDATE_PUBLIC_KEY; none: no statement is asked for
  std::string channel;           // RAVENMOOR_UPDATE_CHANNEL: the only channel whose statements are taken
  bool require_https = false;    // RAVENMOOR_REQUIRE_HTTPS: only https hosts, only https redirects
};

UpdateTrust build_update_trust();

// The newest signed update this game folder accepted (its version and the SHA-256 of its Patch.txt),
// kept beside launcher.cfg so that a host can bring back neither an older one nor another content
// under the same version. Version 0 when none was.
AcceptedUpdate accepted_signed_update();
void store_signed_update(const AcceptedUpdate& accepted);
