#include "app/launcher_dlg.h"

#include <thread>

#include "app/dll_help.h"
#include "app/game.h"
#include "app/strings.h"
#include "common/file_names.h"
#include "common/system.h"
#include "net/build_hosts.h"
#include "net/connection_log.h"
#include "platform/system_info.h"

namespace {
// The Spanish texts carry the replacement mark U+FFFD as UTF-8 where the original had an accent.
constexpr const char* mark = "\xEF\xBF\xBD";

constexpr int busy_controls[] = {control::status_line, control::detail_line, control::overall_bar,
                                 control::file_bar};
constexpr int ready_controls[] = {control::play_zenith,   control::play_solstice,  control::refresh,
                                  control::options_group, control::windowed,       control::borderless,
                                  control::double_size,   control::language_group, control::english,
                                  control::spanish};
}  // namespace

LauncherDlg::LauncherDlg(Controls& controls, UpdateSteps& steps, const WorkerSetup& setup)
    : worker(controls, *this, steps, setup), controls_(controls) {}

void LauncherDlg::store_installed_version(std::int16_t version) {
  settings.upd_version = version;
  settings.upd_version_wrapped = false;
  settings.save();
}

void LauncherDlg::OnCreate() {
  checking_ = true;
  controls_.start_timer(timer::startup, 100);
}

void LauncherDlg::OnTimer(int id) {
  switch (id) {
    case timer::startup:
      return startup_tick();
    case timer::update_poll:
      return update_poll_tick();
    case timer::validation_poll:
      return validation_poll_tick();
    default:
      return;
  }
}

bool LauncherDlg::start_thread(unsigned (*entry)(UpdateWorker*)) {
  // The previous thread cleared running as its last step, so this wait is short; it must not be
  // asked to stop, which would stop the new run.
  if (run_thread_.joinable()) run_thread_.join();
  worker.stop_requested.store(false);
  try {
    run_thread_ = std::jthread([this, entry, wake = controls_.run_end_waker()](const std::stop_token& stop) {
      const std::stop_callback tell_worker(stop, [this] { worker.stop_requested.store(true); });
      entry(&worker);
      if (wake) wake();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void LauncherDlg::stop_run() {
  if (!run_thread_.joinable()) return;
  run_thread_.request_stop();
  run_thread_.join();
}

void LauncherDlg::start_update_run() {
  checking_ = true;
  if (!start_thread(UpdateWorker::update_thread_main)) {
    // Without a thread nothing would ever clear running: end the run as a failure instead.
    worker.record(
        {Fault::no_thread, "", "", "The update could not be started: the system gave no thread for it."});
    worker.running.store(false, std::memory_order_release);
  }
  controls_.start_timer(timer::update_poll, 100);
}

void LauncherDlg::startup_tick() {
  settings.set_start_values();
  settings.load();
  controls_.set_check(control::spanish, settings.run_language == 1);
  controls_.set_check(control::english, settings.run_language != 1);
  controls_.set_bar_range(control::overall_bar, 0, 1000);
  controls_.set_bar_range(control::file_bar, 0, 1000);
  controls_.set_check(control::windowed, settings.run_windowed);
  controls_.set_check(control::borderless, settings.run_borderless);
  if (!settings.run_windowed) settings.run_doublesz = false;
  controls_.set_check(control::double_size, settings.run_doublesz);
  controls_.enable(control::double_size, controls_.is_checked(control::windowed));
  controls_.enable_tooltips();
  start_update_run();
  controls_.stop_timer(timer::startup);
  controls_.redraw();
}

void LauncherDlg::update_poll_tick() {
  if (worker.running.load(std::memory_order_acquire)) return;
  controls_.stop_timer(timer::update_poll);
  checking_ = false;
  const RunResult result = worker.result();
  const std::string error = problem_text(result.problem);
  if (result.outcome == Outcome::failed) {
    failed_ = true;
    exit_status_ = exit_failed;
    controls_.set_status(control::status_line, "Restart the launcher");
    const std::string site = website_address();
    controls_.message_box(
        "There was a problem in updating, please restart the launcher to try again. If the problem persists, "
        "visit our website " +
            site + " or discord for more help.\n\nOcurrio un problema en la actualizaci" + mark +
            "n, por favor reinicia el Launcher para volver a intentar. Si el problema persiste, visita "
            "nuestro "
            "sitio web " +
            site + " o el discord para mas ayuda. \n\nDetails:\n" + error +
            "\nWSA: " + std::to_string(platform::last_socket_error()),
        launcher_title, box::ok);
    return;
  }
  controls_.bring_to_front();
  if (result.outcome == Outcome::offline) {
    exit_status_ = exit_offline;
    controls_.set_status(control::status_line, "");
    controls_.set_status(control::detail_line, "");
    SetView(true);
    controls_.message_box_beside_window(
        "Couldn't connect to the update server, so the game was not updated.\nYou can play with the files "
        "you "
        "already have, but some content may be outdated.\n\nNo se pudo conectar al servidor de "
        "actualizaciones, por lo que el juego no fue actualizado.\nPodes jugar con los archivos que ya "
        "tenes, "
        "pero algun contenido puede estar desactualizado.\n\nDetails:\n" +
            error,
        launcher_title, box::ok | box::icon_warning);
  } else if (result.outcome == Outcome::ready) {
    exit_status_ = exit_ready;
    SetView(true);
  } else {
    controls_.message_box("Restarting to self-update...", launcher_title, box::ok);
    start_program(launcher_update_file, "");
    close(exit_self_update);
  }
}

void LauncherDlg::validation_poll_tick() {
  if (worker.running.load(std::memory_order_acquire)) return;
  controls_.stop_timer(timer::validation_poll);
  checking_ = false;
  if (!worker.offline.load()) {
    for (const auto& row : worker.rows) {
      if (!row.valid) {
        controls_.message_box("Important files were modified after the update; please restart the launcher",
                              "Error", box::ok);
        return close(exit_modified_files);
      }
    }
  }
  start_game(settings, play_edition);
  close(exit_ready);
}

void LauncherDlg::close(int status) {
  exit_status_ = status;
  closed_ = true;
  controls_.close();
}

void LauncherDlg::SetView(bool ready) {
  ready_view_ = ready;
  for (int id : busy_controls) controls_.show(id, !ready);
  for (int id : ready_controls) controls_.show(id, ready);
}

void LauncherDlg::OnRefresh() {
  worker.reset();
  worker.refresh_requested = true;
  SetView(false);
  start_update_run();
}

void LauncherDlg::OnPlay(std::uint8_t edition) {
  settings.run_doublesz = controls_.is_checked(control::double_size);
  settings.run_windowed = controls_.is_checked(control::windowed);
  settings.run_borderless = controls_.is_checked(control::borderless);
  settings.language_choice = controls_.is_checked(control::english)   ? 0
                             : controls_.is_checked(control::spanish) ? 1
                                                                      : -1;
  settings.set_language(static_cast<std::uint8_t>(settings.language_choice));
  settings.set_resolution(settings.run_resolution);
  settings.save();
  SetView(false);
  worker.refresh_requested = false;
  play_edition = edition;
  checking_ = true;
  worker.running.store(true, std::memory_order_release);
  if (!start_thread(UpdateWorker::validation_thread_main)) {
    // The files cannot be checked: refuse to start the game rather than start it unchecked.
    controls_.message_box("The game files could not be checked: the system gave no thread for it.", "Error",
                          box::ok | box::icon_error);
    worker.running.store(false, std::memory_order_release);
    return close(exit_failed);
  }
  controls_.start_timer(timer::validation_poll, 100);
}

void LauncherDlg::OnCommand(int id) {
  switch (id) {
    case control::play_zenith:
      return OnPlay(edition_zenith);
    case control::play_solstice:
      return OnPlay(edition_solstice);
    case control::refresh:
      return OnRefresh();
    case control::fix_dll:
      return open_dll_help();
    case control::windowed:
      return OnWindowedClicked();
    case control::borderless:
      return OnBorderlessClicked();
    case control::double_size:
      return OnDoubleSizeClicked();
    default:
      return;
  }
}

void LauncherDlg::OnWindowedClicked() {
  const bool windowed = controls_.is_checked(control::windowed);
  controls_.enable(control::double_size, windowed);
  if (windowed)
    controls_.set_check(control::borderless, false);
  else
    controls_.set_check(control::double_size, false);
}

void LauncherDlg::OnBorderlessClicked() {
  if (!controls_.is_checked(control::borderless)) return;
  controls_.set_check(control::windowed, false);
  controls_.set_check(control::double_size, false);
  controls_.enable(control::double_size, false);
}

void LauncherDlg::OnDoubleSizeClicked() {
  if (!controls_.is_checked(control::double_size)) return;
  const Resolution r = resolution_size(settings.run_resolution);
  const auto need_w = static_cast<std::uint16_t>(2 * r.width);
  const auto need_h = static_cast<std::uint16_t>(2 * r.height);
  const ScreenSize screen = controls_.primary_screen_size();
  const auto sw = static_cast<std::uint16_t>(screen.width);
  const auto sh = static_cast<std::uint16_t>(screen.height);
  if (sw >= need_w && sh >= need_h) return;
  controls_.set_check(control::double_size, false);
  controls_.message_box(std::string("Double sized window requires a higher resolution.\n\n") +
                            "La ventana de tama" + mark + "o doble requiere una resoluci" + mark + "n m" +
                            mark + "s alta.\n\n" + "Resolution (actual): " + std::to_string(sw) + "/" +
                            std::to_string(sh) + "\n" + "Resolution (required): " + std::to_string(need_w) +
                            "/" + std::to_string(need_h),
                        "Double size", box::ok);
}

std::string LauncherDlg::OnToolTipText(int id) {
  if (id == 0) return {};
  return load_string(static_cast<unsigned>(id)).value_or("");
}
