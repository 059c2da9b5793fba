// The Win32 launcher window under wine on a private X server: the dialog template and string table
// compiled into the executable, the views an update run leaves the window in, the option rules behind
// its check boxes, its tooltips, its message boxes and the writes of other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/launcher_dlg.h"
#include "app/message_box_placement.h"
#include "app/strings.h"
#include "app/window_layout.h"
#include "support/temp_folder.h"
#include "support/ui_probes/win32_probe.h"
#include "support/window_views.h"
#include "support/write_flood.h"
#include "ui/win32/win32_frontend.h"

namespace {

using namespace std::chrono_literals;

// The style bits the checks below speak of, as the system defines them.
constexpr unsigned ws_popup = 0x80000000, ws_child = 0x40000000, ws_visible = 0x10000000;
constexpr unsigned ws_disabled = 0x08000000, ws_caption = 0x00C00000, ws_border = 0x00800000;
constexpr unsigned ws_sysmenu = 0x00080000, ws_thickframe = 0x00040000, ws_group = 0x00020000;
constexpr unsigned ws_minimizebox = 0x00020000, ws_tabstop = 0x00010000, ws_maximizebox = 0x00010000;
constexpr unsigned ds_modalframe = 0x80, ds_setfont = 0x40;
constexpr unsigned ss_center = 0x1, bs_pushbutton = 0x0, bs_autocheckbox = 0x3, bs_groupbox = 0x7;
constexpr unsigned bs_autoradiobutton = 0x9, bs_center = 0x300;

// Update steps that change nothing; the run's tail can be held (the runtime-library step may wait
// for the player), which keeps the window in its busy view for as long as a test needs.
class HeldSteps final : public UpdateSteps {
 public:
  LauncherStep update_launcher(RunState&, const LauncherRow&) override { return LauncherStep::go_on; }
  bool update_files(RunState&, const FileWork&) override { return true; }
  void repair_dependencies(DisplayChannels&, const std::atomic<bool>&) override {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    waiting_ = false;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool wait_until_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false, waiting_ = false;
};

std::string describe(const ScreenRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

class Win32WindowTest : public InTempFolder {
 protected:
  void SetUp() override { frontend = make_win32_frontend(); }
  void TearDown() override { steps.release(); }

  // Runs the launcher window on this thread, with an update run that can reach no host and so ends
  // OFFLINE, while player() drives it from a thread of its own once the window exists. Whatever
  // player() leaves open, the window is closed afterwards so that the test always ends.
  void run_window(const std::function<void()>& player) {
    dlg = std::make_unique<LauncherDlg>(*frontend, steps, WorkerSetup{.run = {.hosts = &hosts}});
    std::thread driver([&] {
      if (wait_until([&] { return probe.window_exists() && probe.tooltip_tools() > 0; }))
        player();
      else
        ADD_FAILURE() << "the window never finished its start-up tick";
      steps.release();
      // A run must be over before the window closes: a thread still running ends the process with it.
      wait_until([&] { return !dlg->worker.running.load(); });
      // The run's outcome can still be on its way: the poll shows its message box up to a tick after
      // the run ended, and a box that opens after the close was asked for would keep the window (and
      // the test) waiting for ever. So boxes are answered and the close asked again until the window
      // is gone.
      wait_until([&] {
        if (!probe.window_exists()) return true;
        if (probe.open_box()) {
          probe.answer_box();
          wait_until([&] { return !probe.open_box(); });
        } else {
          probe.close_window();
        }
        std::this_thread::sleep_for(200ms);
        return !probe.window_exists();
      });
    });
    frontend->run_modal(*dlg);
    driver.join();
  }

  // Waits for the offline warning that ends the run; false (with a failure) when none comes.
  bool wait_for_offline_warning() {
    const bool shown = wait_until([&] { return probe.open_box().has_value(); });
    EXPECT_TRUE(shown) << "no message box appeared";
    if (!shown) return false;
    const auto box = probe.open_box();
    EXPECT_EQ(box->text.rfind(offline_warning_start, 0), 0u) << box->text;
    return true;
  }

  void answer_and_wait_closed() {
    probe.answer_box();
    EXPECT_TRUE(wait_until([&] { return !probe.open_box(); })) << "the message box did not close";
  }

  // Port 1 refuses at once, so the run ends OFFLINE right after it starts.
  std::vector<UpdateHost> hosts{"http://127.0.0.1:1/aux/"};
  HeldSteps steps;
  Win32Probe probe;
  std::unique_ptr<Frontend> frontend;
  std::unique_ptr<LauncherDlg> dlg;
};

// How the resource compiler writes a control of the window's table into the dialog template: its
// window class, its style (besides WS_CHILD, WS_VISIBLE and WS_DISABLED) and its text in code page
// 1252, the resource script's.
struct ResourceForm {
  const char* class_name;
  unsigned style;
  std::string text;
};

ResourceForm resource_form(const TemplateControl& c) {
  const unsigned group = c.starts_group ? ws_group | ws_tabstop : 0u;
  const unsigned centred = c.centred_text ? bs_center : 0u;
  // The table's texts are UTF-8; those of the template keep to Latin-1, which code page 1252 agrees
  // with from 0xA0 on.
  std::string text;
  for (const char* p = c.text; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == 0xC2 || byte == 0xC3)
      text += static_cast<char>(((byte & 0x03u) << 6) | (static_cast<unsigned char>(*++p) & 0x3Fu));
    else
      text += *p;
  }
  switch (c.kind) {
    case ControlKind::bar:
      return {"msctls_progress32", ws_border, text};
    case ControlKind::text:
      return {"static", ss_center | ws_group, text};
    case ControlKind::group:
      return {"button", bs_groupbox, text};
    case ControlKind::check:
      return {"button", bs_autocheckbox | ws_tabstop, text};
    case ControlKind::radio:
      return {"button", bs_autoradiobutton | group, text};
    case ControlKind::button:
      return {"button", bs_pushbutton | centred | ws_tabstop | group, text};
  }
  return {};
}

TEST(Win32Resources, TheExecutableHoldsTheDialogTemplateAndTheStringTable) {
  const Win32Probe probe;
  const Win32Probe::DialogTemplate dialog = probe.dialog_template();
  ASSERT_TRUE(dialog.found) << "no readable dialog template 102";
  EXPECT_EQ(dialog.style, ws_popup | ds_setfont | ds_modalframe | ws_caption | ws_sysmenu | ws_minimizebox);
  EXPECT_EQ(dialog.caption, "ravenmoor Launcher");
  EXPECT_EQ(dialog.width, dialog_width);
  EXPECT_EQ(dialog.height, dialog_height);
  EXPECT_EQ(dialog.font, dialog_font);
  EXPECT_EQ(dialog.font_points, dialog_font_points);
  // Control by control in template order, the resource script says what the window's table says.
  ASSERT_EQ(dialog.items.size(), std::size(dialog_template));
  for (std::size_t i = 0; i < dialog.items.size(); ++i) {
    const TemplateControl& want = dialog_template[i];
    const ResourceForm form = resource_form(want);
    const Win32Probe::TemplateItem& got = dialog.items[i];
    SCOPED_TRACE("template entry " + std::to_string(i) + ", control " + std::to_string(want.id));
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.class_name, form.class_name);
    EXPECT_EQ(got.style,
              ws_child | form.style | (want.visible ? ws_visible : 0u) | (want.enabled ? 0u : ws_disabled));
    EXPECT_EQ(got.ex_style, 0u);
    EXPECT_EQ(got.text, form.text);
    EXPECT_EQ((ScreenRect{got.x, got.y, got.x + got.width, got.y + got.height}),
              (ScreenRect{want.x, want.y, want.x + want.width, want.y + want.height}));
  }
  // The resource's text is UTF-16; its "n with tilde" is the one the code page shows for 0xF1.
  EXPECT_EQ(dialog.items[10].wide_text, L"Espa\u00F1ol");
  EXPECT_EQ(probe.code_page(), 1252u);

  // The tooltips and the sockets message come from the string table on Windows and from the
  // launcher's own table elsewhere: they must be the same texts.
  for (unsigned id : {103u, 1005u, 1006u, 1027u, 1028u}) {
    SCOPED_TRACE("string " + std::to_string(id));
    ASSERT_TRUE(probe.resource_string(id).has_value());
    EXPECT_EQ(probe.resource_string(id), load_string(id));
  }
  for (unsigned id : {5u, 7u, 1007u, 1021u, 1022u}) EXPECT_FALSE(probe.resource_string(id).has_value()) << id;
  EXPECT_EQ(*probe.resource_string(103), "Windows sockets initialization failed.");
}

TEST_F(Win32WindowTest, MadeFromTheTemplateCentredOnTheWorkArea) {
  steps.hold();
  run_window([&] {
    const Win32Probe::Window window = probe.window();
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.title, "ravenmoor Launcher");
    EXPECT_EQ(window.style & (ws_maximizebox | ws_thickframe), 0u) << "the window is not resizable";
    EXPECT_EQ(window.font, dialog_font);
    EXPECT_EQ(window.font_points, dialog_font_points);
    const ScreenRect size = probe.from_dialog_units(0, 0, dialog_width, dialog_height);
    EXPECT_EQ(window.client.width(), size.width());
    EXPECT_EQ(window.client.height(), size.height());
    // Centred on the work area, to the pixel or the one a halving drops.
    const ScreenRect work = probe.work_area();
    EXPECT_LE(std::abs((window.frame.left - work.left) - (work.right - window.frame.right)), 1)
        << describe(window.frame) << " in " << describe(work);
    EXPECT_LE(std::abs((window.frame.top - work.top) - (work.bottom - window.frame.bottom)), 1)
        << describe(window.frame) << " in " << describe(work);

    // The run is held in its busy view, after the first tick: the controls are the template's, with
    // the detail line not shown while it is empty (its blank would cover the status line).
    for (const TemplateControl& c : dialog_template) {
      SCOPED_TRACE("control " + std::to_string(c.id));
      const Win32Probe::Control got = probe.control(c.id);
      const ResourceForm form = resource_form(c);
      ASSERT_TRUE(got.exists);
      EXPECT_EQ(got.class_name, form.class_name);
      EXPECT_EQ(got.visible, c.visible && c.id != control::detail_line);
      EXPECT_EQ(got.enabled, c.enabled);
      if (c.kind != ControlKind::bar) {
        EXPECT_EQ(got.text, form.text);
      }
      EXPECT_EQ(got.place, probe.from_dialog_units(c.x, c.y, c.width, c.height))
          << describe(got.place) << " for " << c.x << "," << c.y << " " << c.width << "x" << c.height
          << " units";
    }
    EXPECT_EQ(probe.control(control::spanish).wide_text, L"Espa\u00F1ol");
    // The first tick has set both bars' range and read the (missing) settings.
    EXPECT_EQ(probe.control(control::overall_bar).bar_high, 1000);
    EXPECT_EQ(probe.control(control::file_bar).bar_high, 1000);
    EXPECT_TRUE(probe.control(control::english).checked);
    EXPECT_FALSE(probe.control(control::spanish).checked);
    EXPECT_FALSE(probe.control(control::double_size).checked);
    EXPECT_FALSE(probe.control(4242).exists);
  });
}

TEST_F(Win32WindowTest, OfflineRunShowsTheReadyViewAndTheWarningBesideTheWindow) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    const Win32Probe::Box box = *probe.open_box();
    EXPECT_EQ(box.text, offline_warning_start + dlg->worker.first_error_copy());
    EXPECT_EQ(box.title, "ravenmoor Launcher");
    EXPECT_EQ(box.icon, "warning");
    EXPECT_TRUE(box.owned_by_window);

    // There is room above the centred launcher, so the box sits centred 8 pixels above it.
    const ScreenRect launcher = probe.window().frame;
    const ScreenRect work = probe.work_area();
    const BoxPosition expected = place_message_box(box.frame.width(), box.frame.height(), launcher, work);
    EXPECT_EQ(expected.y, launcher.top - 8 - box.frame.height()) << "this screen leaves room above";
    EXPECT_EQ(box.frame.left, expected.x)
        << "box at " << describe(box.frame) << ", launcher at " << describe(launcher);
    EXPECT_EQ(box.frame.top, expected.y)
        << "box at " << describe(box.frame) << ", launcher at " << describe(launcher);

    // The ready view is already up behind the box.
    for (int id : ready_ids) EXPECT_TRUE(probe.control(id).visible) << id;
    for (int id : busy_ids) EXPECT_FALSE(probe.control(id).visible) << id;
    EXPECT_FALSE(probe.control(control::fix_dll).visible);
    EXPECT_EQ(probe.control(control::status_line).text, "");
    EXPECT_EQ(probe.control(control::detail_line).text, "");
    EXPECT_EQ(probe.control(control::overall_bar).bar_position, 1000);
    EXPECT_FALSE(probe.control(control::double_size).enabled);
    answer_and_wait_closed();
  });
  // The player's close box ends the window without changing the outcome.
  EXPECT_EQ(dlg->exit_status(), exit_offline);
  EXPECT_FALSE(dlg->closed());
  EXPECT_FALSE(probe.window_exists());
}

TEST_F(Win32WindowTest, BusyViewKeepsTheLineWrittenLastOnTop) {
  steps.hold();
  run_window([&] {
    ASSERT_TRUE(steps.wait_until_waiting()) << "the run never reached its tail";
    for (int id : ready_ids) EXPECT_FALSE(probe.control(id).visible) << id;
    EXPECT_TRUE(probe.control(control::overall_bar).visible);
    EXPECT_FALSE(probe.control(control::file_bar).visible);
    // The race wrote "Connecting..." and emptied the detail line.
    EXPECT_EQ(probe.control(control::status_line).text, "Connecting...");
    EXPECT_TRUE(probe.control(control::status_line).visible);
    EXPECT_FALSE(probe.control(control::detail_line).visible);

    // The two lines share one place: the one written last with a text is the one shown.
    struct Step {
      int line;
      const char* text;
      bool status_shown, detail_shown;
    };
    const Step writes[] = {
        {control::detail_line, "data/ravenmoor.pak", false, true},
        {control::status_line, "Validating files (1/3)", true, false},
        {control::status_line, "", false, true},
        {control::detail_line, "", false, false},
        {control::status_line, "Updating files (2/3)", true, false},
    };
    for (const Step& s : writes) {
      frontend->set_control_text(s.line, s.text);
      SCOPED_TRACE(std::string("after \"") + s.text + "\" on " + std::to_string(s.line));
      // The window takes what threads wrote at its next display tick.
      EXPECT_TRUE(wait_until([&] {
        return probe.control(s.line).text == s.text &&
               probe.control(control::status_line).visible == s.status_shown &&
               probe.control(control::detail_line).visible == s.detail_shown;
      }));
      EXPECT_EQ(probe.control(s.line).text, s.text);
      EXPECT_EQ(probe.control(control::status_line).visible, s.status_shown);
      EXPECT_EQ(probe.control(control::detail_line).visible, s.detail_shown);
    }
    // Written in one go, the lines are shown as written: the last one with a text on top.
    frontend->set_control_text(control::detail_line, "data/ravenmoor.pak");
    frontend->set_control_text(control::status_line, "Updating files (3/3)");
    EXPECT_TRUE(wait_until([&] {
      return probe.control(control::status_line).text == "Updating files (3/3)" &&
             probe.control(control::detail_line).text == "data/ravenmoor.pak";
    }));
    EXPECT_TRUE(probe.control(control::status_line).visible);
    EXPECT_FALSE(probe.control(control::detail_line).visible);
    frontend->show_control(control::file_bar);
    EXPECT_TRUE(wait_until([&] { return probe.control(control::file_bar).visible; }));

    steps.release();
    if (!wait_for_offline_warning()) return;
    // The ready view hides both lines whatever they hold.
    EXPECT_FALSE(probe.control(control::status_line).visible);
    EXPECT_FALSE(probe.control(control::detail_line).visible);
    EXPECT_FALSE(probe.control(control::file_bar).visible);
    answer_and_wait_closed();
  });
}

TEST_F(Win32WindowTest, CheckBoxClicksRunTheOptionRulesAndRefreshRunsAgain) {
  write_bytes("launcher.cfg", "run_windowed = 1\nrun_doublesz = 1\nrun_language = 1\n");
  run_window([&] {
    // Checking the boxes from the settings is no click: were it taken for one, the screen check of
    // "Double size" would have put its own box up before the warning.
    if (!wait_for_offline_warning()) return;
    EXPECT_TRUE(probe.control(control::windowed).checked);
    EXPECT_TRUE(probe.control(control::double_size).checked);
    EXPECT_TRUE(probe.control(control::double_size).enabled);
    EXPECT_FALSE(probe.control(control::borderless).checked);
    EXPECT_TRUE(probe.control(control::spanish).checked);
    EXPECT_FALSE(probe.control(control::english).checked);
    answer_and_wait_closed();

    for (const OptionClick& s : option_clicks) {
      probe.click_and_wait(s.click);
      SCOPED_TRACE("after a click on " + std::to_string(s.click));
      EXPECT_EQ(probe.control(control::windowed).checked, s.windowed);
      EXPECT_EQ(probe.control(control::borderless).checked, s.borderless);
      EXPECT_EQ(probe.control(control::double_size).checked, s.double_size);
      EXPECT_EQ(probe.control(control::double_size).enabled, s.double_enabled);
    }

    // The 1024x768 screen is too small for double size: the box is unchecked again, with a message.
    probe.click_and_wait(control::windowed);
    probe.click(control::double_size);
    ASSERT_TRUE(wait_until([&] { return probe.open_box().has_value(); }));
    const Win32Probe::Box box = *probe.open_box();
    EXPECT_EQ(box.title, "Double size");
    EXPECT_EQ(box.icon, "");
    EXPECT_TRUE(box.owned_by_window);
    EXPECT_EQ(
        box.text,
        "Double sized window requires a higher resolution.\n\nLa ventana de tama\xEF\xBF\xBDo doble requiere "
        "una resoluci\xEF\xBF\xBDn m\xEF\xBF\xBDs alta.\n\nResolution (actual): 1024/768\nResolution "
        "(required): 1600/1200");
    EXPECT_FALSE(probe.control(control::double_size).checked);
    answer_and_wait_closed();
    EXPECT_FALSE(probe.control(control::double_size).checked);

    // The language pair is one group: checking one unchecks the other.
    probe.click_and_wait(control::english);
    EXPECT_TRUE(probe.control(control::english).checked);
    EXPECT_FALSE(probe.control(control::spanish).checked);

    // Refresh brings the busy view back for a new run, which ends with the warning again.
    steps.hold();
    probe.click(control::refresh);
    ASSERT_TRUE(steps.wait_until_waiting());
    EXPECT_TRUE(probe.control(control::overall_bar).visible);
    EXPECT_FALSE(probe.control(control::play_zenith).visible);
    EXPECT_FALSE(probe.control(control::refresh).visible);
    steps.release();
    if (!wait_for_offline_warning()) return;
    EXPECT_TRUE(probe.control(control::play_zenith).visible);
    answer_and_wait_closed();
  });
  EXPECT_EQ(dlg->exit_status(), exit_offline);
}

TEST_F(Win32WindowTest, TooltipsAnswerWithTheStringTableAndWrapAt350Pixels) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    answer_and_wait_closed();
    // Every control is a tool twice: by its window, and by its rectangle for when it is disabled.
    EXPECT_EQ(probe.tooltip_tools(), 30);

    const struct {
      int id;
      bool by_window;
      const char* text;
    } requests[] = {
        {1005, true, "Run the Game in a window"},
        {1027, true, "Revalidate and update all outdated files"},
        {1028, true, "Fix the missing .dll files error"},
        {5, true, ""},
        {1021, true, ""},
        // "Double size" is disabled in this view; the pointer on it is over the window.
        {1006, false, "Doubles the size of the window"},
        {1007, false, ""},
        // "Fix DLL Error" stays hidden: its rectangle is empty window.
        {1028, false, ""},
    };
    for (const auto& r : requests) {
      SCOPED_TRACE("control " + std::to_string(r.id) + (r.by_window ? " by window" : " by rectangle"));
      const Win32Probe::TooltipAnswer answer = probe.tooltip_request(r.id, r.by_window);
      EXPECT_EQ(answer.text, r.text);
      EXPECT_EQ(answer.max_width, 350);
    }

    // Resting the pointer on a control brings up its tooltip, on a disabled one too.
    probe.hover(control::refresh);
    EXPECT_TRUE(wait_until([&] {
      return probe.shown_tooltip() == "Revalidate and update all outdated files";
    })) << "tooltip shown: "
        << probe.shown_tooltip().value_or("(none)");
    probe.hover(control::double_size);
    EXPECT_TRUE(wait_until([&] { return probe.shown_tooltip() == "Doubles the size of the window"; }))
        << "tooltip shown: " << probe.shown_tooltip().value_or("(none)");
  });
}

TEST_F(Win32WindowTest, WritesFromOtherThreadsReachTheWindowWithoutWaitingForIt) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    // The warning's own loop is running on the window's thread now: writes must still get through,
    // also those made while the window's thread is busy.
    frontend->set_control_text(control::detail_line, "data/ravenmoor.pak");
    EXPECT_TRUE(wait_until([&] { return probe.text(control::detail_line) == "data/ravenmoor.pak"; }));
    probe.hold_window_thread(300);
    frontend->set_bar_position(control::file_bar, 420);
    EXPECT_TRUE(wait_until([&] { return probe.bar_position(control::file_bar) == 420; }));
    probe.hold_window_thread(300);
    frontend->set_bar(control::file_bar, 5000);
    EXPECT_TRUE(wait_until([&] { return probe.bar_position(control::file_bar) == 1000; }))
        << "positions beyond the range are clamped";
    probe.hold_window_thread(300);
    frontend->show_control(control::file_bar);
    EXPECT_TRUE(wait_until([&] { return probe.control(control::file_bar).visible; }));
    // Texts are the system's 8-bit text, byte for byte.
    frontend->set_control_text(control::detail_line, "gfx/\xE9t\xE9.dds");
    EXPECT_TRUE(wait_until([&] { return probe.control(control::detail_line).text == "gfx/\xE9t\xE9.dds"; }));
    // Of many writes, the last one is what stays.
    for (int n = 0; n <= 500; ++n) frontend->set_bar(control::file_bar, n);
    EXPECT_TRUE(wait_until([&] { return probe.bar_position(control::file_bar) == 500; }));
    answer_and_wait_closed();

    // A message box from another thread holds that thread, and only it, until the player closes it.
    const std::string text = "Espa\xEF\xBF\xBDol byte for byte";
    std::atomic<bool> returned{false};
    std::thread asker([&] {
      frontend->message_box(text, "ravenmoor - Windows XP", box::ok | box::icon_error);
      returned = true;
    });
    const bool shown = wait_until([&] { return probe.open_box().has_value(); });
    EXPECT_TRUE(shown);
    if (shown) {
      const Win32Probe::Box box = *probe.open_box();
      EXPECT_EQ(box.text, text);
      EXPECT_EQ(box.title, "ravenmoor - Windows XP");
      EXPECT_EQ(box.icon, "error");
      EXPECT_FALSE(box.owned_by_window) << "a box of another thread must not hold the window";
      frontend->set_control_text(control::detail_line, "meanwhile");
      EXPECT_TRUE(wait_until([&] { return probe.control(control::detail_line).text == "meanwhile"; }));
      probe.click_and_wait(control::borderless);
      EXPECT_TRUE(probe.control(control::borderless).checked) << "the window still takes clicks";
      EXPECT_FALSE(returned);
      probe.answer_box();
    }
    asker.join();
    EXPECT_TRUE(returned);
  });
}

TEST_F(Win32WindowTest, EscapeEndsTheWindowLikeItsCloseBox) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    answer_and_wait_closed();
    probe.press_escape();
    EXPECT_TRUE(wait_until([&] { return !probe.window_exists(); })) << "Escape did not end the window";
  });
  EXPECT_EQ(dlg->exit_status(), exit_offline);
  EXPECT_FALSE(dlg->closed());
}

TEST_F(Win32WindowTest, CloseBoxAndEscapeEndTheWindowAtOnceWhileThreadsFloodIt) {
  const struct {
    const char* how;
    void (Win32Probe::*close)() const;
  } cases[] = {{"close box", &Win32Probe::close_window}, {"Escape", &Win32Probe::press_escape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    steps.hold();
    run_window([&] {
      // The run waits in its busy view while the threads write.
      ASSERT_TRUE(steps.wait_until_waiting());
      WriteFlood flood(*frontend);
      ASSERT_TRUE(wait_until([&] { return flood.writes() > 1000; })) << "the writes do not get through";
      const auto asked = std::chrono::steady_clock::now();
      (probe.*c.close)();
      EXPECT_TRUE(wait_until([&] { return !probe.window_exists(); })) << "the window stayed";
      const auto took = std::chrono::steady_clock::now() - asked;
      std::printf("%s: the window ended %lld ms after it was asked, %ld writes made meanwhile\n", c.how,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  flood.writes());
      EXPECT_LT(took, 10s);
    });
  }
}

}  // namespace
