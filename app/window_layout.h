#pragma once
// The launcher window as its dialog template lays it out: every control with its kind, text, place
// and size in dialog units and its state when the window opens. The GTK and terminal frontends build
// their windows from this table. The Win32 build's window comes from the resource script
// ui/win32/launcher.rc, which the resource compiler reads; a test of the Windows build compares every
// control of the executable's template with this table, so the two cannot drift apart.
#include <array>
#include <cstddef>
#include <iterator>

#include "app/controls.h"

enum class ControlKind { bar, text, group, check, radio, button };

struct TemplateControl {
  int id;
  ControlKind kind;
  const char* text;         // UTF-8
  int x, y, width, height;  // dialog units
  bool visible, enabled;
  // Opens a group of the tab order (and ends a radio group): the first radio button and the first
  // Play button.
  bool starts_group;
  // A button whose text is centred whatever the system's default for buttons is.
  bool centred_text;
};

// Dialog units are those of this font; the template's size in them.
inline constexpr const char* dialog_font = "MS Shell Dlg";
inline constexpr int dialog_font_points = 8;
inline constexpr int dialog_width = 326;
inline constexpr int dialog_height = 114;

// In template order, which is also the tab order and the drawing order: group boxes come before the
// controls inside them. The status and detail lines share one place.
// clang-format off
inline constexpr TemplateControl dialog_template[] = {
    // id                      kind                 text                        x    y    w   h  visible/enabled/group/centred
    {control::overall_bar,      ControlKind::bar,    "",                        25,  24, 269, 10, true,  true,  false, false},
    {control::file_bar,         ControlKind::bar,    "",                        25,  57, 269, 10, false, true,  false, false},
    {control::status_line,      ControlKind::text,   "Connecting...",            7,  41, 312, 10, true,  true,  false, false},
    {control::detail_line,      ControlKind::text,   "",                         7,  41, 312, 10, true,  true,  false, false},
    {control::options_group,    ControlKind::group,  "Window options",          15,  10, 297, 23, false, true,  false, false},
    {control::borderless,       ControlKind::check,  "Borderless",              21,  19,  49, 10, false, true,  false, false},
    {control::windowed,         ControlKind::check,  "Windowed",                75,  19,  49, 10, false, true,  false, false},
    {control::double_size,      ControlKind::check,  "Double size",            129,  19,  52, 10, false, false, false, false},
    {control::language_group,   ControlKind::group,  "Language",                16,  36, 296, 22, false, true,  false, false},
    {control::english,          ControlKind::radio,  "English",                 21,  46,  38, 10, false, true,  true,  false},
    {control::spanish,          ControlKind::radio,  "Espa\xC3\xB1ol",          64,  46,  41, 10, false, true,  false, false},
    {control::play_zenith,      ControlKind::button, "Play Ravenmoor Zenith",   30,  62, 258, 14, false, true,  true,  true},
    {control::play_solstice,    ControlKind::button, "Play Ravenmoor Solstice", 30,  76, 258, 14, false, true,  false, true},
    {control::fix_dll,          ControlKind::button, "Fix DLL Error",          218,  95,  50, 14, false, true,  false, false},
    {control::refresh,          ControlKind::button, "Refresh",                269,  95,  50, 14, false, true,  false, false},
};

// Controls the GTK and terminal windows add below the template's.
inline constexpr TemplateControl added_controls[] = {
    // Not in the template: bytes, speed and time left, under the file bar, empty while nothing
    // downloads. The Win32 window, whose template stays as it is, shows them in its title bar.
    {control::transfer_line,    ControlKind::text,   "",                        25,  69, 269, 10, true,  true,  false, false},
};
// clang-format on

// What the GTK and terminal windows build: the template's controls, then their own.
constexpr auto window_controls() {
  std::array<TemplateControl, std::size(dialog_template) + std::size(added_controls)> all{};
  std::size_t n = 0;
  for (const TemplateControl& c : dialog_template) all[n++] = c;
  for (const TemplateControl& c : added_controls) all[n++] = c;
  return all;
}

// The template's entry for a control id; nullptr for an id the template does not have.
constexpr const TemplateControl* template_control(int id) {
  for (const TemplateControl& c : dialog_template)
    if (c.id == id) return &c;
  return nullptr;
}

// The text a control starts with; empty for an id the template does not have.
constexpr const char* template_text(int id) {
  const TemplateControl* c = template_control(id);
  return c ? c->text : "";
}
