#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/game.h"
#include "app/launcher_dlg.h"
#include "apply/update_steps.h"
#include "net/build_hosts.h"
#include "support/recording_controls.h"
#include "support/temp_folder.h"

namespace {

// Steps that change nothing, so a run needs no game folder of substance.
struct NoSteps final : UpdateSteps {
  LauncherStep update_launcher(RunState&, const LauncherRow&) override { return LauncherStep::go_on; }
  bool update_files(RunState&, const FileWork&) override { return true; }
  void repair_dependencies(DisplayChannels&, const std::atomic<bool>&) override {}
};

// A host that refuses connections at once: every run ends OFFLINE.
const std::vector<UpdateHost> refusing_hosts = {"http://127.0.0.1:1/aux/"};

struct DlgTest : InTempFolder {
  RecordingControls ui;
  NoSteps steps;
  LauncherDlg dlg{ui, steps, {.run = {.hosts = &refusing_hosts}}};

  void start() {
    dlg.OnCreate();
    ASSERT_TRUE(ui.timers.count(timer::startup));
    dlg.OnTimer(timer::startup);
  }
  // Ticks a poll timer of d until it stops itself (the thread it waits for has ended).
  static void poll(LauncherDlg& d, RecordingControls& controls, int id) {
    for (int i = 0; i < 500 && controls.timers.count(id); ++i) {
      d.OnTimer(id);
      if (controls.timers.count(id)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(controls.timers.count(id)) << "the poll never saw the thread end";
  }
  void poll_until_stopped(int id) {
    for (int i = 0; i < 500 && ui.timers.count(id); ++i) {
      dlg.OnTimer(id);
      if (ui.timers.count(id)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(ui.timers.count(id)) << "the poll never saw the thread end";
  }
};

TEST_F(DlgTest, StartupWithoutSettingsFile) {
  start();
  EXPECT_FALSE(ui.timers.count(timer::startup));
  EXPECT_EQ(ui.timers[timer::update_poll], 100u);
  EXPECT_TRUE(ui.is_checked(control::english));
  EXPECT_FALSE(ui.is_checked(control::spanish));
  for (int id : {control::windowed, control::borderless, control::double_size})
    EXPECT_FALSE(ui.is_checked(id));
  EXPECT_TRUE(ui.disabled.count(control::double_size));
  EXPECT_EQ(ui.ranges[control::overall_bar], (std::pair<int, int>{0, 1000}));
  EXPECT_EQ(ui.ranges[control::file_bar], (std::pair<int, int>{0, 1000}));
  EXPECT_TRUE(ui.tooltips);
  EXPECT_EQ(dlg.settings.upd_version, -1);
  poll_until_stopped(timer::update_poll);
}

TEST_F(DlgTest, StartupReadsTheSettingsFile) {
  write_bytes("launcher.cfg", "run_windowed = 0\nrun_doublesz = 1\nrun_borderless = 1\nrun_language = 1\n");
  start();
  EXPECT_TRUE(ui.is_checked(control::spanish));
  EXPECT_FALSE(ui.is_checked(control::english));
  EXPECT_TRUE(ui.is_checked(control::borderless));
  EXPECT_FALSE(ui.is_checked(control::double_size));
  EXPECT_TRUE(ui.disabled.count(control::double_size));
  EXPECT_FALSE(dlg.settings.run_doublesz);
  poll_until_stopped(timer::update_poll);
}

TEST_F(DlgTest, OfflineRunShowsTheReadyViewThenTheWarningBesideTheWindow) {
  start();
  EXPECT_TRUE(ui.visible(control::status_line));
  EXPECT_FALSE(ui.visible(control::play_zenith));
  poll_until_stopped(timer::update_poll);
  EXPECT_TRUE(dlg.ready_view());
  for (int id : {control::play_zenith, control::play_solstice, control::refresh, control::options_group,
                 control::windowed, control::borderless, control::double_size, control::language_group,
                 control::english, control::spanish})
    EXPECT_TRUE(ui.visible(id)) << id;
  for (int id : {control::status_line, control::detail_line, control::overall_bar, control::file_bar})
    EXPECT_FALSE(ui.visible(id)) << id;
  EXPECT_FALSE(ui.visible(control::fix_dll));
  ASSERT_EQ(ui.boxes.size(), 1u);
  const auto& box = ui.boxes[0];
  EXPECT_TRUE(box.beside_window);
  EXPECT_EQ(box.caption, "ravenmoor Launcher");
  EXPECT_EQ(box.style, box::ok | box::icon_warning);
  EXPECT_EQ(
      box.text,
      "Couldn't connect to the update server, so the game was not updated.\nYou can play with the files you "
      "already have, but some content may be outdated.\n\nNo se pudo conectar al servidor de "
      "actualizaciones, por lo que el juego no fue actualizado.\nPodes jugar con los archivos que ya tenes, "
      "pero algun contenido puede estar desactualizado.\n\nDetails:\nCouldn't connect to the update server "
      "(1 "
      "attempts): Couldn't connect to server");
  EXPECT_EQ(dlg.exit_status(), exit_offline);
}

TEST_F(DlgTest, FailedRunStaysBusyWithTheRestartMessage) {
  start();
  poll_until_stopped(timer::update_poll);
  // Make the ended run look FAILED and poll once more.
  dlg.worker.reset();
  dlg.worker.record({Fault::no_handle, "", "", "Failed to init worker CURL handle"});
  dlg.worker.running = false;
  ui.boxes.clear();
  ui.start_timer(timer::update_poll, 100);
  dlg.SetView(false);
  dlg.OnTimer(timer::update_poll);
  EXPECT_FALSE(dlg.ready_view());
  EXPECT_TRUE(dlg.failed());
  EXPECT_EQ(ui.text(control::status_line), "Restart the launcher");
  ASSERT_EQ(ui.boxes.size(), 1u);
  const std::string site = website_address();
  EXPECT_EQ(
      ui.boxes[0].text,
      "There was a problem in updating, please restart the launcher to try again. If the problem persists, "
      "visit our website " +
          site + " or discord for more help.\n\nOcurrio un problema en la actualizaci\xEF\xBF\xBD" +
          "n, por favor reinicia el Launcher para volver a intentar. Si el problema persiste, visita nuestro "
          "sitio web " +
          site + " o el discord para mas ayuda. \n\nDetails:\nFailed to init worker CURL handle\nWSA: 0");
  EXPECT_EQ(ui.boxes[0].caption, "ravenmoor Launcher");
  EXPECT_EQ(dlg.exit_status(), exit_failed);
}

TEST_F(DlgTest, PollDoesNothingWhileTheRunGoes) {
  dlg.worker.running = true;
  ui.start_timer(timer::update_poll, 100);
  dlg.OnTimer(timer::update_poll);
  EXPECT_TRUE(ui.timers.count(timer::update_poll));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(dlg.ready_view());
}

TEST_F(DlgTest, SelfUpdateOutcomeRestartsIntoTheNewLauncher) {
  dlg.worker.running = false;
  dlg.worker.done = false;
  ui.start_timer(timer::update_poll, 100);
  dlg.OnTimer(timer::update_poll);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Restarting to self-update...");
  EXPECT_TRUE(ui.closed);
  EXPECT_EQ(dlg.exit_status(), exit_self_update);
}

// The player may close the window at any moment; until the poll has seen the run the window started
// end, nothing was decided and the status says so.
TEST_F(DlgTest, ExitStatusOfAWindowClosedByThePlayer) {
  using Poll = void (*)(DlgTest&, LauncherDlg&, RecordingControls&);
  auto created = [](DlgTest&, LauncherDlg& d, RecordingControls&) { d.OnCreate(); };
  auto run_started = [](DlgTest&, LauncherDlg& d, RecordingControls& ui) {
    d.OnCreate();
    d.OnTimer(timer::startup);
    ASSERT_TRUE(ui.timers.count(timer::update_poll));
  };
  auto run_seen = [](DlgTest& t, LauncherDlg& d, RecordingControls& ui) {
    d.OnCreate();
    d.OnTimer(timer::startup);
    t.poll(d, ui, timer::update_poll);
  };
  auto refresh_started = [](DlgTest& t, LauncherDlg& d, RecordingControls& ui) {
    d.OnCreate();
    d.OnTimer(timer::startup);
    t.poll(d, ui, timer::update_poll);
    d.OnRefresh();
  };
  auto refresh_seen = [](DlgTest& t, LauncherDlg& d, RecordingControls& ui) {
    d.OnCreate();
    d.OnTimer(timer::startup);
    t.poll(d, ui, timer::update_poll);
    d.OnRefresh();
    t.poll(d, ui, timer::update_poll);
  };
  auto play_started = [](DlgTest& t, LauncherDlg& d, RecordingControls& ui) {
    d.OnCreate();
    d.OnTimer(timer::startup);
    t.poll(d, ui, timer::update_poll);
    d.OnPlay(edition_zenith);
    ASSERT_TRUE(ui.timers.count(timer::validation_poll));
  };
  struct Case {
    const char* name;
    Poll before_closing;
    int status;
  } cases[] = {
      {"before the first tick", created, exit_closed_during_check},
      {"while the run goes, its end not yet seen", run_started, exit_closed_during_check},
      {"after the run ended OFFLINE", run_seen, exit_offline},
      {"while a refresh goes", refresh_started, exit_closed_during_check},
      {"after the refresh ended", refresh_seen, exit_offline},
      {"while the check before Play goes", play_started, exit_closed_during_check},
  };
  for (const auto& c : cases) {
    RecordingControls fresh;
    NoSteps no_steps;
    LauncherDlg d(fresh, no_steps, {.run = {.hosts = &refusing_hosts}});
    c.before_closing(*this, d, fresh);
    // The frontend's window is gone; the program stops what still runs and asks for its status.
    d.stop_run();
    EXPECT_EQ(d.exit_status(), c.status) << c.name;
  }
}

TEST_F(DlgTest, OptionRules) {
  struct Case {
    const char* name;
    std::vector<int> clicks;
    bool windowed, borderless, doublesz, doublesz_enabled;
  } cases[] = {
      {"windowed", {control::windowed}, true, false, false, true},
      {"windowed drops borderless", {control::borderless, control::windowed}, true, false, false, true},
      {"windowed off clears double size",
       {control::windowed, control::double_size, control::windowed},
       false,
       false,
       false,
       false},
      {"borderless drops windowed and double size",
       {control::windowed, control::double_size, control::borderless},
       false,
       true,
       false,
       false},
      {"unchecking borderless changes nothing else",
       {control::borderless, control::borderless},
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    RecordingControls fresh;
    fresh.screen = {2560, 1440};
    NoSteps no_steps;
    LauncherDlg d(fresh, no_steps);
    for (int id : c.clicks) fresh.click(d, id);
    EXPECT_EQ(fresh.is_checked(control::windowed), c.windowed) << c.name;
    EXPECT_EQ(fresh.is_checked(control::borderless), c.borderless) << c.name;
    EXPECT_EQ(fresh.is_checked(control::double_size), c.doublesz) << c.name;
    EXPECT_EQ(!fresh.disabled.count(control::double_size), c.doublesz_enabled) << c.name;
  }
}

TEST_F(DlgTest, DoubleSizeNeedsAScreenOf1600By1200) {
  struct Case {
    int w, h;
    bool kept;
  } cases[] = {
      {1920, 1080, false}, {2560, 1440, true}, {1920, 1200, true}, {1600, 1199, false}, {1599, 1200, false}};
  for (const auto& c : cases) {
    RecordingControls fresh;
    fresh.screen = {c.w, c.h};
    NoSteps no_steps;
    LauncherDlg d(fresh, no_steps);
    fresh.click(d, control::windowed);
    fresh.click(d, control::double_size);
    EXPECT_EQ(fresh.is_checked(control::double_size), c.kept) << c.w << "x" << c.h;
    if (!c.kept) {
      ASSERT_EQ(fresh.boxes.size(), 1u);
      EXPECT_EQ(fresh.boxes[0].caption, "Double size");
      EXPECT_EQ(fresh.boxes[0].text,
                "Double sized window requires a higher resolution.\n\nLa ventana de tama"
                "\xEF\xBF\xBD"
                "o doble requiere una resoluci\xEF\xBF\xBD"
                "n m\xEF\xBF\xBD"
                "s alta.\n\nResolution (actual): " +
                    std::to_string(c.w) + "/" + std::to_string(c.h) + "\nResolution (required): 1600/1200");
    } else {
      EXPECT_TRUE(fresh.boxes.empty());
    }
  }
}

TEST_F(DlgTest, Tooltips) {
  EXPECT_EQ(dlg.OnToolTipText(control::windowed), "Run the Game in a window");
  EXPECT_EQ(dlg.OnToolTipText(control::refresh), "Revalidate and update all outdated files");
  EXPECT_EQ(dlg.OnToolTipText(control::play_zenith), "");
  EXPECT_EQ(dlg.OnToolTipText(0), "");
}

TEST_F(DlgTest, PlaySavesTheOptionsAndChecksTheFiles) {
  start();
  poll_until_stopped(timer::update_poll);
  ui.boxes.clear();
  ui.click(dlg, control::windowed);
  ui.set_check(control::english, false);
  ui.set_check(control::spanish, true);
  // A modified row after an OFFLINE run is not looked at: the game starts (here: nothing to start).
  dlg.worker.rows.push_back(PatchEntry{"00000000", 1, false, FilePath("Zenith.exe")});
  dlg.OnPlay(edition_zenith);
  EXPECT_EQ(read_bytes("launcher.cfg"),
            "run_windowed = 1\r\nrun_borderless = 0\r\nrun_language = 1\r\nrun_renderer = 0\r\n"
            "run_doublesz = 0\r\nrun_resolution = 1\r\nupd_version = -1");
  EXPECT_FALSE(dlg.ready_view());
  EXPECT_TRUE(ui.timers.count(timer::validation_poll));
  poll_until_stopped(timer::validation_poll);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.closed);
  EXPECT_EQ(dlg.exit_status(), exit_ready);
}

TEST_F(DlgTest, PlayRefusesModifiedFilesAfterAnOnlineRun) {
  start();
  poll_until_stopped(timer::update_poll);
  dlg.worker.clear();  // as after READY
  write_bytes("Zenith.exe", "changed");
  dlg.worker.rows = {PatchEntry{"00000000", 1, false, FilePath("Zenith.exe")}};
  dlg.OnPlay(edition_solstice);
  poll_until_stopped(timer::validation_poll);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Important files were modified after the update; please restart the launcher");
  EXPECT_EQ(ui.boxes[1].caption, "Error");
  EXPECT_TRUE(ui.closed);
  EXPECT_EQ(dlg.exit_status(), exit_modified_files);
}

TEST_F(DlgTest, RefreshAfterOfflineClearsTheRunAndChecksEverything) {
  start();
  poll_until_stopped(timer::update_poll);
  dlg.worker.launcher_hash = "ABCDEF01";
  dlg.OnRefresh();
  EXPECT_FALSE(dlg.ready_view());
  EXPECT_TRUE(dlg.worker.refresh_requested);
  EXPECT_EQ(dlg.worker.launcher_hash, "ABCDEF01");
  poll_until_stopped(timer::update_poll);
  EXPECT_TRUE(dlg.worker.offline);
  EXPECT_EQ(ui.boxes.size(), 2u) << "the second run ends offline too, with its own warning";
}

}  // namespace
