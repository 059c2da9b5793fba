#pragma once
// Start-up of the launcher: finishing a pending self-update, cleaning leftovers, the compatibility
// value for the Solstice client, the Windows XP runtime check, sockets, then the window.
#include <chrono>
#include <string>

#include "app/controls.h"
#include "app/launcher_dlg.h"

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
// that is still running); false when it never could.
bool replace_file_when_free(const std::string& from, const std::string& to,
                            std::chrono::milliseconds patience);

class CLauncherApp {
 public:
  // Runs the launcher in the frontend; returns the process's exit status.
  int InitInstance(Frontend& frontend);
  // False when the program is to end at once, without a window.
  bool startup_checks(Frontend& frontend);

  // Tests make the sockets start-up fail through this.
  static bool force_socket_failure;
};
