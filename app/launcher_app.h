#pragma once
// Start-up of the launcher: choosing the game folder, finishing a pending self-update, cleaning
// leftovers, the compatibility value for the Solstice client, the Windows XP runtime check, sockets,
// then the window.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/controls.h"
#include "app/launcher_dlg.h"
#include "apply/zip_archive.h"
#include "common/file_names.h"
#include "platform/system_info.h"

// A window system the launcher can run its window in.
class Frontend : public Controls {
 public:
  // Shows the window, delivers OnCreate, timers and commands to dlg until it closes.
  virtual void run_modal(LauncherDlg& dlg) = 0;
};

inline constexpr const char* solstice_layers_key =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr const char* solstice_layers_value =
    "DWM8And16BitMitigation 16BITCOLOR Layer_ForceDirectDrawEmulation";

// Copies from over to, trying again for as long as patience while to cannot be replaced (a program
// that is still running); false when it never could, with the system's words for the last failure
// in error_text when given.
[[nodiscard]] bool replace_file_when_free(const std::string& from, const std::string& to,
                                          std::chrono::milliseconds patience,
                                          std::string* error_text = nullptr);

// The longest game folder the launcher works in (as path_length counts characters): every file it
// writes there by extraction has a path of at most zip_max_path characters, and its own successor
// must fit.
inline constexpr std::size_t longest_game_folder =
    zip_max_path - 1 - std::string_view(launcher_update_file).size();
// The player's message refusing a game folder longer than longest_game_folder; nothing for one that
// fits.
std::optional<std::string> game_folder_too_long(const FilePath& folder);

// The game folder is the launcher's: when the current folder holds no "ravenmoor.launcher.exe" but
// folder does (the launcher was started by its path from elsewhere, a terminal for
// example), folder becomes the current folder. True when the current folder was changed.
bool enter_launcher_folder(const FilePath& folder);

// The new launcher's part of a self-update, for a launcher started as "ravenmoor.launcher_2.exe":
// takes the old launcher's place and starts it. When the place cannot be taken within patience, the
// old launcher is not started (it would fetch this one again and again): the player is told why,
// the note of apply/handover.h is left for the old launcher's next start, and the answer is false.
[[nodiscard]] bool take_old_launchers_place(Frontend& frontend, std::chrono::milliseconds patience);

class CLauncherApp {
 public:
  // start_sockets starts the system's sockets and says whether they work; a test hands in one that
  // fails. setup points the window's runs (the build's hosts and trust unless a test says otherwise).
  explicit CLauncherApp(bool (*start_sockets)() = platform::init_sockets, WorkerSetup setup = {})
      : start_sockets_(start_sockets), setup_(std::move(setup)) {}

  // Runs the launcher in the frontend; returns the process's exit status.
  int InitInstance(Frontend& frontend);
  // False when the program is to end at once, without a window.
  bool startup_checks(Frontend& frontend);

 private:
  bool (*start_sockets_)();
  WorkerSetup setup_;
  // The process's exit status when startup_checks ends the program without a window.
  int startup_status_ = exit_ready;
  // The previous start's manifest, read before startup_checks removes it; handed to the window's run.
  std::unique_ptr<PreparedManifest> prepared_manifest_;
  // Whether the start-up walk of the game folder passed a partial download of an archive.
  bool partial_downloads_seen_ = false;
};
