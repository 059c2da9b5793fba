#pragma once
// What every frontend's window tests expect of the views, the option boxes and the offline warning,
// whatever the toolkit: the controls of the busy and the ready view, the states the option rules give
// the boxes click by click, and the warning's fixed start (the details of the failure follow it).
#include <chrono>
#include <functional>
#include <thread>

#include "app/controls.h"

constexpr const char* offline_warning_start =
    "Couldn't connect to the update server, so the game was not updated.\nYou can play with the files you "
    "already have, but some content may be outdated.\n\nNo se pudo conectar al servidor de "
    "actualizaciones, por lo que el juego no fue actualizado.\nPodes jugar con los archivos que ya tenes, "
    "pero algun contenido puede estar desactualizado.\n\nDetails:\n";

constexpr int busy_ids[] = {control::status_line, control::detail_line, control::overall_bar,
                            control::file_bar};
constexpr int ready_ids[] = {control::play_zenith,   control::play_solstice,  control::refresh,
                             control::options_group, control::windowed,       control::borderless,
                             control::double_size,   control::language_group, control::english,
                             control::spanish};

// Clicks on the option boxes, starting from none checked, and the states the option rules then leave.
struct OptionClick {
  int click;
  bool windowed, borderless, double_size, double_enabled;
};
constexpr OptionClick option_clicks[] = {
    {control::borderless, false, true, false, false}, {control::windowed, true, false, false, true},
    {control::windowed, false, false, false, false},  {control::windowed, true, false, false, true},
    {control::borderless, false, true, false, false}, {control::borderless, false, false, false, false},
};

// Polls until done() holds. The limit is far beyond any real wait; it only keeps a broken window from
// hanging the run.
inline bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
