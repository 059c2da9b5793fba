#include "app/launcher_app.h"

#include <thread>

#include "app/dll_help.h"
#include "app/strings.h"
#include "apply/handover.h"
#include "apply/leftovers.h"
#include "apply/staged_files.h"
#include "apply/update_steps.h"
#include "common/system.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "update/hash.h"

bool replace_file_when_free(const std::string& from, const std::string& to,
                            std::chrono::milliseconds patience, std::string* error_text) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!platform::copy_file(from, to)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      if (error_text) *error_text = platform::last_error_text();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::optional<std::string> game_folder_too_long(const FilePath& folder) {
  const std::size_t length = path_length(folder.text());
  if (length <= longest_game_folder) return std::nullopt;
  const std::string has = std::to_string(length), most = std::to_string(longest_game_folder),
                    every = std::to_string(zip_max_path);
  return "The game folder's path is too long: it has " + has +
         " characters, and the launcher works in a folder whose path has at most " + most +
         " characters, so that every file it keeps there has a path of at most " + every +
         ".\nMove the game folder to a shorter path and start " + launcher_file +
         " there again.\n\nLa ruta de la carpeta del juego es demasiado larga: tiene " + has +
         " caracteres, y el launcher funciona en una carpeta cuya ruta tenga como maximo " + most +
         " caracteres, para que cada archivo que guarda ahi tenga una ruta de " + every +
         " como maximo.\nPasa la carpeta del juego a una ruta mas corta y volve a abrir " + launcher_file +
         " ahi.";
}

bool enter_launcher_folder(const FilePath& folder) {
  if (platform::entry_kind(launcher_file) != platform::EntryKind::none || folder.empty()) return false;
  const FilePath launcher = FilePath::joined(folder, FilePath(launcher_file));
  if (platform::entry_kind(launcher.text()) != platform::EntryKind::other) return false;
  return platform::set_current_folder(folder.text());
}

bool take_old_launchers_place(Frontend& frontend, std::chrono::milliseconds patience) {
  // The old launcher starts this one just before it ends, and Windows refuses to replace a program
  // that still runs: a single attempt would often fail for nothing.
  std::string error;
  if (replace_file_when_free(launcher_update_file, launcher_file, patience, &error)) {
    start_program(launcher_file, "");
    return true;
  }
  remember_failed_handover(hash_file(launcher_update_file),
                           std::string(launcher_file) + " could not be replaced: " + error);
  frontend.message_box(
      std::string("The launcher could not update itself: ") + launcher_file +
          " could not be replaced by its new version (" + error +
          ").\nClose every other copy of the launcher and check that the game folder can be written to, "
          "then start " +
          launcher_file + " again.\n\nEl launcher no pudo actualizarse: no se pudo reemplazar " +
          launcher_file + " por su nueva version (" + error +
          ").\nCerra las demas copias del launcher y revisa que se pueda escribir en la carpeta del juego, "
          "y despues volve a abrir " +
          launcher_file + ".",
      launcher_title, box::ok | box::icon_error);
  return false;
}

namespace {

// The game's client needs the C++ runtime, which Windows XP does not ship.
void offer_xp_runtime_help(Frontend& frontend) {
  const FilePath runtime =
      FilePath::joined(FilePath(platform::windows_folder()), FilePath("system32\\msvcp140.dll"));
  if (platform::entry_kind(runtime.text()) != platform::EntryKind::none) return;
  frontend.message_box(
      "Please, download and install Microsoft Visual C++ 2017 Redistributable Update 3 RC to run the "
      "game under "
      "Windows XP\n\nPor favor, descarga e instala Microsoft Visual C++ 2017 Redistributable Update 3 RC "
      "para "
      "abrir el juego en Windows XP",
      "ravenmoor - Windows XP", box::ok);
  open_dll_help();
}

}  // namespace

bool CLauncherApp::startup_checks(Frontend& frontend) {
  const bool is_windows_xp = platform::is_windows_xp();
  const FilePath folder = launcher_folder();
  // Refused before anything is touched. Windows keeps no current folder that long and starts the
  // launcher in another one (wine in its Windows folder), which must never become the game folder;
  // and every file made in it would fail one by one.
  if (const auto refusal = game_folder_too_long(folder)) {
    frontend.message_box(*refusal, launcher_title, box::ok | box::icon_error);
    startup_status_ = exit_failed;
    return false;
  }
  // Before anything uses the current folder: started by its path from elsewhere, the launcher would
  // otherwise fill that folder with a whole game.
  enter_launcher_folder(folder);
  if (launcher_file_name().equals(FilePath(launcher_update_file))) {
    // Started as the new launcher by the old one: take its place, start it, and end.
    startup_status_ = take_old_launchers_place(frontend, std::chrono::seconds(10)) ? exit_ready : exit_failed;
    return false;
  }
  platform::remove_file(launcher_update_file);
  // A start that finds nothing changed gets these bytes again from the host: reading them while the
  // window's start-up timer runs spares the run the work once they have come. The reading thread
  // removes the name once it has closed the file; the run waits for that before it fetches another.
  prepared_manifest_ = PreparedManifest::start(manifest_file_name, UpdateWorker::max_manifest_bytes);
  if (!prepared_manifest_) platform::remove_file(manifest_file_name);
  // An update that lands whole or not at all, cut short among its renames, is finished first: its
  // files wait in temporary files that the walk below would remove.
  finish_pending_renames();
  // What a launcher killed while it replaced files left behind.
  remove_leftover_temporaries("", &partial_downloads_seen_);

  const FilePath client =
      FilePath::joined(FilePath::joined(folder, FilePath("solstice")), FilePath("client.exe"));
  platform::registry_write(platform::RegistryRoot::current_user, solstice_layers_key, client.text(),
                           solstice_layers_value);

  if (is_windows_xp) offer_xp_runtime_help(frontend);
  return true;
}

int CLauncherApp::InitInstance(Frontend& frontend) {
  if (!startup_checks(frontend)) return startup_status_;
  if (!start_sockets_()) {
    frontend.message_box(load_string(string_id::sockets_failed).value_or(""), launcher_title, box::ok);
    return exit_failed;
  }
  GameFolderSteps steps;
  steps.partial_downloads_seen_at_start(partial_downloads_seen_);
  LauncherDlg dlg(frontend, steps, setup_);
  dlg.worker.prepared_manifest = std::move(prepared_manifest_);
  frontend.run_modal(dlg);
  // The player may have closed the window while a run's thread still works on the window object:
  // it stops at its next look and is waited for. Files are only ever replaced whole, so a cut run
  // leaves the game folder as it was before the file being fetched.
  dlg.stop_run();
  return dlg.exit_status();
}
