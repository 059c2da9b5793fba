// The GTK launcher window on a private X server: its layout, the views an update run leaves it in, the
// option rules behind its check boxes, its message boxes and the writes of other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/launcher_dlg.h"
#include "app/window_layout.h"
#include "net/connection_log.h"
#include "net/transfers.h"
#include "support/seams.h"
#include "support/temp_folder.h"
#include "support/ui_probes/gtk_probe.h"
#include "support/window_views.h"
#include "support/write_flood.h"
#include "ui/gtk/gtk_frontend.h"
#include "xvfb_display.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One X server for the whole process: GTK opens its display once and keeps it.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!XvfbDisplay::installed()) return;
    display = std::make_unique<XvfbDisplay>();
    if (display->name().empty()) return;
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override { display.reset(); }
  std::unique_ptr<XvfbDisplay> display;
};
XvfbEnvironment* const xvfb =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

// Runs that never get past the host race need none of the steps that change a game folder.
class NoSteps final : public UpdateSteps {
 public:
  LauncherStep update_launcher(RunState&, const LauncherRow&) override { return LauncherStep::go_on; }
  bool update_files(RunState&, const FileWork&) override { return true; }
  void repair_dependencies(DisplayChannels&, const std::atomic<bool>&) override {}
};

void screenshot(const std::string& name) {
  const std::filesystem::path folder = RAVENMOOR_TEST_ARTIFACTS;
  std::filesystem::create_directories(folder);
  const std::string file = (folder / name).string();
  const int status = std::system(("import -window root '" + file + "'").c_str());
  EXPECT_EQ(status, 0) << "ImageMagick's import could not write " << file;
}

std::vector<std::string> visibility_changes(const std::vector<std::string>& history, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < history.size(); ++i)
    if (history[i] == "shown" || history[i] == "hidden") out.push_back(history[i]);
  return out;
}

class GtkWindowTest : public InTempFolder {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb->display && !xvfb->display->name().empty()) << "Xvfb did not start";
    frontend = make_gtk_frontend();
    ASSERT_NE(frontend, nullptr) << "GTK could not open display " << xvfb->display->name();
    probe = std::make_unique<GtkProbe>(*frontend);
  }

  // Runs the launcher window here, with an update run that (unless hosts is changed) can reach no host
  // and so ends OFFLINE, while player() drives it from a thread of its own. Whatever player() leaves open,
  // the window is closed afterwards so that the test always ends.
  void run_window(const std::function<void()>& player) {
    dlg = std::make_unique<LauncherDlg>(*frontend, steps, WorkerSetup{.run = {.hosts = &hosts}});
    std::thread driver([&] {
      player();
      probe->close_window();
    });
    frontend->run_modal(*dlg);
    driver.join();
  }

  // Waits for the offline warning that ends the run; false (with a failure) when none comes.
  bool wait_for_offline_warning() {
    const bool shown = wait_until([&] {
      const auto box = probe->open_box();
      return box && box->mapped;
    });
    EXPECT_TRUE(shown) << "no message box appeared";
    if (!shown) return false;
    const auto box = probe->open_box();
    EXPECT_EQ(box->text.rfind(offline_warning_start, 0), 0u) << box->text;
    return true;
  }

  void answer_and_wait_closed() {
    probe->answer_box();
    EXPECT_TRUE(wait_until([&] { return !probe->open_box(); })) << "the message box did not close";
  }

  // Port 1 refuses at once, so the run ends OFFLINE right after it starts.
  std::vector<UpdateHost> hosts{"http://127.0.0.1:1/aux/"};
  NoSteps steps;
  std::unique_ptr<Frontend> frontend;
  std::unique_ptr<LauncherDlg> dlg;
  std::unique_ptr<GtkProbe> probe;
};

// A host that takes the connection and never answers: the run waits in its busy view until the host
// hangs up, which resets the connection it holds.
class SilentHost {
 public:
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listening socket for the silent host";
    port_ = ntohs(address.sin_port);
  }
  ~SilentHost() { hang_up(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/aux/"; }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Where a control sits and how large it is, in pixels, from the template's dialog units.
ScreenRect template_pixels(int x, int y, int width, int height) {
  const auto px = [](int units) { return static_cast<int>(std::lround(units * 1.5)); };
  const auto py = [](int units) { return static_cast<int>(std::lround(units * 1.625)); };
  return {px(x), py(y), px(x) + px(width), py(y) + py(height)};
}

TEST_F(GtkWindowTest, LaysOutTheDialogTemplateWithItsStartingStates) {
  // The probe's names of the widgets, by ControlKind.
  const char* const kind_names[] = {"bar", "text", "group", "check", "radio", "button"};
  for (const TemplateControl& c : dialog_template) {
    SCOPED_TRACE("control " + std::to_string(c.id));
    const GtkProbe::Control got = probe->control(c.id);
    ASSERT_TRUE(got.exists);
    EXPECT_EQ(got.kind, kind_names[static_cast<int>(c.kind)]);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.place, template_pixels(c.x, c.y, c.width, c.height));
    EXPECT_EQ(got.visible, c.visible);
    EXPECT_EQ(got.enabled, c.enabled);
    // Nothing is checked, not even a radio button, until the settings have been read.
    EXPECT_FALSE(got.checked);
    EXPECT_FALSE(got.has_tooltip) << "tooltips wait until the window enables them";
  }
  EXPECT_EQ(probe->control(1000).fraction, 0.0);
  EXPECT_FALSE(probe->control(4242).exists);

  const GtkProbe::Window window = probe->window();
  EXPECT_EQ(window.title, "ravenmoor Launcher");
  EXPECT_FALSE(window.resizable);
}

TEST_F(GtkWindowTest, OfflineRunShowsTheReadyViewAndTheWarningBesideTheWindow) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    const GtkProbe::Box box = *probe->open_box();
    EXPECT_EQ(box.text, offline_warning_start + dlg->worker.first_error_copy());
    EXPECT_EQ(box.title, "ravenmoor Launcher");
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.icon, "dialog-warning");
    EXPECT_TRUE(box.modal);

    // There is room above the centred launcher, so the box sits centred 8 pixels above it.
    const ScreenRect launcher = probe->window().frame;
    const bool placed = wait_until([&] {
      const auto b = probe->open_box();
      return b && b->frame.bottom == launcher.top - 8 &&
             b->frame.left == launcher.left + (launcher.width() - b->frame.width()) / 2;
    });
    const ScreenRect got = probe->open_box()->frame;
    EXPECT_TRUE(placed) << "box at " << got.left << "," << got.top << " " << got.width() << "x"
                        << got.height() << ", launcher at " << launcher.left << "," << launcher.top << " "
                        << launcher.width() << "x" << launcher.height();

    // The ready view is already up behind the box.
    for (int id : ready_ids) EXPECT_TRUE(probe->control(id).visible) << id;
    for (int id : busy_ids) EXPECT_FALSE(probe->control(id).visible) << id;
    EXPECT_FALSE(probe->control(control::fix_dll).visible);
    EXPECT_EQ(probe->control(control::status_line).text, "");
    EXPECT_EQ(probe->control(control::detail_line).text, "");
    EXPECT_EQ(probe->control(control::overall_bar).fraction, 1.0);
    EXPECT_TRUE(probe->control(control::english).checked);
    EXPECT_FALSE(probe->control(control::spanish).checked);
    EXPECT_FALSE(probe->control(control::double_size).enabled);

    // The update thread's last writes reached the window: the full overall bar (only that thread sets
    // it) and the emptied status line, before the ready view hid both.
    EXPECT_EQ(probe->history(control::overall_bar),
              (std::vector<std::string>{"fraction 1.000", "fraction 1.000", "hidden"}));
    EXPECT_EQ(probe->history(control::status_line),
              (std::vector<std::string>{"text Connecting...", "text ", "text ", "hidden"}));

    probe->wait_painted();
    screenshot("gtk-offline-warning.png");
    answer_and_wait_closed();
  });
  // The player's close box ends the window without changing the outcome.
  EXPECT_EQ(dlg->exit_status(), exit_offline);
  EXPECT_FALSE(dlg->closed());
  EXPECT_FALSE(probe->window().exists);
}

TEST_F(GtkWindowTest, BusyViewShowsTheStatusLineAndBarWhileTheRunWaits) {
  SilentHost host;
  hosts = {host.url()};
  run_window([&] {
    ASSERT_TRUE(wait_until([&] {
      const auto status = probe->history(control::status_line);
      return !status.empty() && status.front() == "text Connecting...";
    })) << "the run never started";
    for (int id : {control::status_line, control::overall_bar}) EXPECT_TRUE(probe->control(id).visible) << id;
    for (int id : ready_ids) EXPECT_FALSE(probe->control(id).visible) << id;
    EXPECT_FALSE(probe->control(control::file_bar).visible);
    EXPECT_EQ(probe->control(control::status_line).text, "Connecting...");
    EXPECT_TRUE(probe->control(control::status_line).drawn);
    EXPECT_TRUE(probe->control(control::overall_bar).has_tooltip) << "the first tick enables tooltips";
    probe->wait_painted();
    screenshot("gtk-busy.png");

    // The two lines share one place: the one written last with a text is the one drawn.
    frontend->set_control_text(control::detail_line, "data/ravenmoor.pak");
    EXPECT_TRUE(probe->control(control::detail_line).drawn);
    EXPECT_FALSE(probe->control(control::status_line).drawn);
    frontend->set_control_text(control::status_line, "Validating files (1/3)");
    EXPECT_TRUE(probe->control(control::status_line).drawn);
    EXPECT_FALSE(probe->control(control::detail_line).drawn);
    frontend->set_control_text(control::status_line, "");
    EXPECT_TRUE(probe->control(control::detail_line).drawn);

    host.hang_up();
    if (wait_for_offline_warning()) answer_and_wait_closed();
  });
}

TEST_F(GtkWindowTest, ReadyViewKeepsEveryControlInsideItsTemplateRectangle) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    answer_and_wait_closed();
    probe->wait_painted();

    const GtkProbe::Window window = probe->window();
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.client.width(), 489);
    EXPECT_EQ(window.client.height(), 185);
    // The theme's fonts and paddings must not push a control out of its place or over its neighbour.
    for (int id : ready_ids) {
      const GtkProbe::Control c = probe->control(id);
      EXPECT_EQ(c.allocated, c.place)
          << "control " << id << " grew to " << c.allocated.width() << "x" << c.allocated.height() << " from "
          << c.place.width() << "x" << c.place.height();
    }
    screenshot("gtk-ready.png");

    // Tooltips: the string-table text where there is one, nothing elsewhere, wrapped only when wide.
    for (int id : ready_ids) EXPECT_TRUE(probe->control(id).has_tooltip) << id;
    const struct {
      int id;
      const char* text;
    } tooltips[] = {{1005, "Run the Game in a window"},
                    {1006, "Doubles the size of the window"},
                    {1027, "Revalidate and update all outdated files"},
                    {5, nullptr},
                    {1021, nullptr}};
    for (const auto& t : tooltips) {
      const auto tip = probe->tooltip_of(t.id);
      ASSERT_EQ(tip.has_value(), t.text != nullptr) << t.id;
      if (!tip) continue;
      EXPECT_EQ(tip->text, t.text);
      EXPECT_FALSE(tip->wraps);
      EXPECT_LT(tip->width, 350);
    }
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "outdated ";
    const auto wide = probe->tooltip_for_text(long_text);
    EXPECT_TRUE(wide.wraps);
    EXPECT_EQ(wide.width, 350);

    // Resting the pointer on Refresh brings up its tooltip on screen.
    probe->hover(control::refresh);
    EXPECT_TRUE(wait_until([&] { return probe->shown_tooltip().has_value(); })) << "no tooltip appeared";
    if (const auto shown = probe->shown_tooltip()) {
      EXPECT_EQ(shown->text, "Revalidate and update all outdated files");
    }
  });
}

TEST_F(GtkWindowTest, CheckBoxClicksRunTheOptionRulesAndRefreshRunsAgain) {
  write_bytes("launcher.cfg", "run_windowed = 1\nrun_doublesz = 1\nrun_language = 1\n");
  run_window([&] {
    // Checking the boxes from the settings is no click: were it taken for one, the screen check of
    // "Double size" would have put its own box up before the warning.
    if (!wait_for_offline_warning()) return;
    EXPECT_TRUE(probe->control(control::windowed).checked);
    EXPECT_TRUE(probe->control(control::double_size).checked);
    EXPECT_TRUE(probe->control(control::double_size).enabled);
    EXPECT_FALSE(probe->control(control::borderless).checked);
    EXPECT_TRUE(probe->control(control::spanish).checked);
    EXPECT_FALSE(probe->control(control::english).checked);
    answer_and_wait_closed();

    for (const OptionClick& s : option_clicks) {
      probe->click(s.click);
      SCOPED_TRACE("after a click on " + std::to_string(s.click));
      EXPECT_EQ(probe->control(control::windowed).checked, s.windowed);
      EXPECT_EQ(probe->control(control::borderless).checked, s.borderless);
      EXPECT_EQ(probe->control(control::double_size).checked, s.double_size);
      EXPECT_EQ(probe->control(control::double_size).enabled, s.double_enabled);
    }

    // The 1280x1024 screen is too small for double size: the box is unchecked again, with a message.
    probe->click(control::windowed);
    probe->click(control::double_size);
    ASSERT_TRUE(wait_until([&] { return probe->open_box().has_value(); }));
    const GtkProbe::Box box = *probe->open_box();
    EXPECT_EQ(box.title, "Double size");
    EXPECT_EQ(box.kind, "other");
    EXPECT_EQ(box.icon, "");
    EXPECT_EQ(
        box.text,
        "Double sized window requires a higher resolution.\n\nLa ventana de tama\xEF\xBF\xBDo doble requiere "
        "una resoluci\xEF\xBF\xBDn m\xEF\xBF\xBDs alta.\n\nResolution (actual): 1280/1024\nResolution "
        "(required): 1600/1200");
    EXPECT_FALSE(probe->control(control::double_size).checked);
    answer_and_wait_closed();
    EXPECT_FALSE(probe->control(control::double_size).checked);

    probe->click(control::english);
    EXPECT_TRUE(probe->control(control::english).checked);
    EXPECT_FALSE(probe->control(control::spanish).checked);

    // Refresh brings the busy view back for a new run, which ends with the warning again.
    const std::size_t before = probe->history(control::status_line).size();
    probe->click(control::refresh);
    if (!wait_for_offline_warning()) return;
    EXPECT_EQ(visibility_changes(probe->history(control::status_line), before),
              (std::vector<std::string>{"shown", "hidden"}));
    EXPECT_TRUE(probe->control(control::play_zenith).visible);
    answer_and_wait_closed();
  });
  EXPECT_EQ(dlg->exit_status(), exit_offline);
}

TEST_F(GtkWindowTest, WritesFromOtherThreadsReturnOnlyOnceTheWindowHasThem) {
  run_window([&] {
    if (!wait_for_offline_warning()) return;
    // The warning's own loop is running on the window's thread now: writes must still get through.
    // Each check reads what the window's thread recorded, without asking it again.
    const auto last = [&](int id) {
      const auto changes = probe->history(id);
      return changes.empty() ? std::string("(nothing)") : changes.back();
    };
    frontend->set_control_text(control::detail_line, "data/ravenmoor.pak");
    EXPECT_EQ(last(control::detail_line), "text data/ravenmoor.pak");

    // Keep the window's thread busy for a moment: a write that only queued its change would return
    // before the change is made.
    probe->post([] { std::this_thread::sleep_for(300ms); });
    frontend->set_bar_position(control::file_bar, 420);
    EXPECT_EQ(last(control::file_bar), "fraction 0.420");
    probe->post([] { std::this_thread::sleep_for(300ms); });
    frontend->show_control(control::file_bar);
    EXPECT_EQ(last(control::file_bar), "shown");
    frontend->set_bar(control::file_bar, 5000);
    EXPECT_EQ(last(control::file_bar), "fraction 1.000") << "positions beyond the range are clamped";
    frontend->set_control_text(control::detail_line, "bad \xFF name");
    EXPECT_EQ(last(control::detail_line), "text bad \xEF\xBF\xBD name");
    answer_and_wait_closed();

    // A write made on the window's thread itself runs there at once.
    probe->run([&] { frontend->set_control_text(control::status_line, "on the window's thread"); });
    EXPECT_EQ(last(control::status_line), "text on the window's thread");

    // A message box from another thread holds that thread, and only it, until the player closes it.
    const std::string text = "Espa\xEF\xBF\xBDol \xE2\x80\x94 byte for byte";
    std::atomic<bool> returned{false};
    std::thread asker([&] {
      frontend->message_box(text, "ravenmoor - Windows XP", box::ok | box::icon_error);
      returned = true;
    });
    const bool shown = wait_until([&] { return probe->open_box().has_value(); });
    EXPECT_TRUE(shown);
    if (shown) {
      const GtkProbe::Box box = *probe->open_box();
      EXPECT_EQ(box.text, text);
      EXPECT_EQ(box.title, "ravenmoor - Windows XP");
      EXPECT_EQ(box.kind, "error");
      EXPECT_EQ(box.icon, "dialog-error");
      EXPECT_FALSE(box.modal) << "a box of another thread must not hold the window";
      frontend->set_control_text(control::detail_line, "meanwhile");
      EXPECT_EQ(last(control::detail_line), "text meanwhile");
      probe->click(control::borderless);
      EXPECT_TRUE(wait_until([&] { return probe->control(control::borderless).checked; }))
          << "the window no longer takes clicks";
      EXPECT_FALSE(returned);
      probe->answer_box();
    }
    asker.join();
    EXPECT_TRUE(returned);

    // The window's close box still ends it while such a box is open; the box goes with it.
    std::atomic<bool> second_returned{false};
    std::thread second([&] {
      frontend->message_box("Please, delete msvcp140.dll", "Action needed", box::ok);
      second_returned = true;
    });
    if (wait_until([&] { return probe->open_box().has_value(); })) {
      probe->close_window();
      EXPECT_TRUE(wait_until([&] { return second_returned.load(); })) << "the window stayed with the box";
    }
    if (!second_returned) probe->answer_box();
    second.join();
  });
  EXPECT_FALSE(probe->window().exists);
}

TEST_F(GtkWindowTest, ThreadsFloodingTheWindowLeaveItPaintingAndClosable) {
  const auto saved = seams::transfer_settings();
  // The run waits for a host that never answers until the test lets it go.
  seams::transfer_settings().probe_timeout_s = 600;
  const struct {
    const char* how;
    void (GtkProbe::*close)();
  } cases[] = {{"close box", &GtkProbe::close_window}, {"Escape", &GtkProbe::press_escape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    SilentHost host;
    hosts = {host.url()};
    if (&c != cases) {  // a window that has closed is gone for good
      probe.reset();    // it looks at the old frontend until it is gone
      frontend = make_gtk_frontend();
      probe = std::make_unique<GtkProbe>(*frontend);
    }
    run_window([&] {
      ASSERT_TRUE(wait_until([&] { return !probe->history(control::status_line).empty(); }))
          << "the run never started";
      WriteFlood flood(*frontend);
      ASSERT_TRUE(wait_until([&] { return flood.writes() > 1000; })) << "the writes do not get through";
      auto since = std::chrono::steady_clock::now();
      probe->wait_painted();
      const auto painted = std::chrono::steady_clock::now() - since;
      since = std::chrono::steady_clock::now();
      (probe.get()->*c.close)();
      EXPECT_TRUE(wait_until([&] { return !probe->window().exists; })) << "the window stayed";
      const auto closed = std::chrono::steady_clock::now() - since;
      const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      std::printf("%s: painted after %lld ms, ended %lld ms after it was asked, %ld writes made\n", c.how,
                  ms(painted), ms(closed), flood.writes());
      EXPECT_LT(painted, 5s);
      EXPECT_LT(closed, 10s);
    });
    // The run still waits for its host; let it end before its window object goes.
    host.hang_up();
    EXPECT_TRUE(wait_until([&] { return !dlg->worker.running.load(); }));
  }
  seams::transfer_settings() = saved;
}

}  // namespace
