#include "app/launcher_app.h"

#include <thread>

#include "app/dll_help.h"
#include "app/strings.h"
#include "apply/update_steps.h"
#include "common/system.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"

bool CLauncherApp::force_socket_failure = false;

bool replace_file_when_free(const std::string& from, const std::string& to,
                            std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!platform::copy_file(from, to)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool CLauncherApp::startup_checks(Frontend& frontend) {
  const bool is_windows_xp = platform::is_windows_xp();
  const FilePath folder = module_path(1);
  if (module_path(2).equals(FilePath(launcher_update_file))) {
    // Started as the new launcher by the old one: take its place, start it, and end. The old one
    // starts this one just before it ends, and Windows refuses to replace a program that still
    // runs; a single attempt would often start the old launcher again, which would fetch the new
    // one again. A failure after that stays silent: the old launcher starts and tries once more.
    replace_file_when_free(launcher_update_file, launcher_file, std::chrono::seconds(10));
    start_program(launcher_file, "");
    return false;
  }
  platform::remove_file(launcher_update_file);
  platform::remove_file(manifest_file_name);

  const FilePath client =
      FilePath::joined(FilePath::joined(folder, FilePath("solstice")), FilePath("client.exe"));
  platform::registry_write(platform::RegistryRoot::current_user, solstice_layers_key, client.text(),
                           solstice_layers_value);

  if (is_windows_xp) {
    const FilePath runtime =
        FilePath::joined(FilePath(platform::windows_folder()), FilePath("system32\\msvcp140.dll"));
    if (platform::entry_kind(runtime.text()) == platform::EntryKind::none) {
      frontend.message_box(
          "Please, download and install Microsoft Visual C++ 2017 Redistributable Update 3 RC to run the "
          "game under "
          "Windows XP\n\nPor favor, descarga e instala Microsoft Visual C++ 2017 Redistributable Update 3 RC "
          "para "
          "abrir el juego en Windows XP",
          "ravenmoor - Windows XP", box::ok);
      open_dll_help();
    }
  }
  return true;
}

int CLauncherApp::InitInstance(Frontend& frontend) {
  if (!startup_checks(frontend)) return exit_ready;
  if (force_socket_failure || !platform::init_sockets()) {
    frontend.message_box(load_string(103).value_or(""), launcher_title, box::ok);
    return exit_failed;
  }
  GameFolderSteps steps;
  LauncherDlg dlg(frontend, steps);
  frontend.run_modal(dlg);
  // The player closed the window while a run's thread still works on the window object, which is
  // about to die: end the program here rather than let the thread write into freed memory. Files
  // are only ever replaced whole, so a cut run leaves the game folder as it was before the file
  // being fetched.
  if (dlg.worker.running.load(std::memory_order_acquire)) platform::end_process_now(dlg.exit_status());
  return dlg.exit_status();
}
