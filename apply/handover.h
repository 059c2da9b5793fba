#pragma once
// The note a new launcher leaves when it could not take the old one's place. Without it the old
// launcher, started again, would fetch the same new launcher, restart into it, fail the same way and
// start the old one again, without end. The note is plain text, the same from every build: its first
// line is the new launcher's hash, its second the reason.
#include <optional>
#include <string>

inline constexpr const char* handover_failed_file = "ravenmoor.launcher_2.failed";

// Written by the new launcher when it could not take the old one's place. The note is made anew:
// whatever stood under its name (a link too) is replaced, never written through.
void remember_failed_handover(const std::string& launcher_hash, const std::string& reason);
// Reads and removes the note. The reason text when the note names this launcher hash, else nothing.
std::optional<std::string> take_failed_handover(const std::string& launcher_hash);
