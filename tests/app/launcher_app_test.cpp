// The application against a real HTTP server: start-up checks and the window's outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.h"
#include "apply/update_steps.h"
#include "platform/registry.h"
#include "support/environment.h"
#include "support/recording_controls.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "update/hash.h"

namespace {

// The POSIX registry store lives in this test's own folder (Windows keeps its own registry).
struct AppTest : InTempFolder {
  AppTest() { set_environment("XDG_CONFIG_HOME", (folder.path() / "config").string().c_str()); }
  ~AppTest() override { set_environment("XDG_CONFIG_HOME", nullptr); }
};

TEST_F(AppTest, StartupChecksCleanLeftoversAndMarkTheSolsticeClient) {
  write_bytes("ravenmoor.launcher_2.exe", "left over");
  write_bytes("Patch.txt", "left over");
  write_bytes("ravenmoor.launcher.exe", "kept");
  RecordingControls ui;
  CLauncherApp app;
  EXPECT_TRUE(app.startup_checks(ui));
  EXPECT_FALSE(std::filesystem::exists("ravenmoor.launcher_2.exe"));
  EXPECT_FALSE(std::filesystem::exists("Patch.txt"));
  EXPECT_EQ(read_bytes("ravenmoor.launcher.exe"), "kept");
  std::string value;
  const FilePath name =
      FilePath::joined(FilePath::joined(module_path(1), FilePath("solstice")), FilePath("client.exe"));
  ASSERT_EQ(
      platform::registry_read(platform::RegistryRoot::current_user, solstice_layers_key, name.text(), value),
      0);
  EXPECT_EQ(value, "DWM8And16BitMitigation 16BITCOLOR Layer_ForceDirectDrawEmulation");
  EXPECT_EQ(value.size(), 64u);
  EXPECT_TRUE(ui.boxes.empty()) << "not Windows XP: no runtime warning";
}

TEST_F(AppTest, NewLauncherWaitsUntilTheOldOnesFileCanBeReplaced) {
  // A folder in the target's place stands for a program that still runs: nothing can replace it.
  write_bytes("ravenmoor.launcher_2.exe", "new launcher");
  std::filesystem::create_directory("ravenmoor.launcher.exe");
  EXPECT_FALSE(replace_file_when_free("ravenmoor.launcher_2.exe", "ravenmoor.launcher.exe",
                                      std::chrono::milliseconds(250)));
  EXPECT_TRUE(std::filesystem::is_directory("ravenmoor.launcher.exe"));

  std::thread old_launcher_ends([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::filesystem::remove("ravenmoor.launcher.exe");
  });
  const bool replaced =
      replace_file_when_free("ravenmoor.launcher_2.exe", "ravenmoor.launcher.exe", std::chrono::seconds(10));
  old_launcher_ends.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(read_bytes("ravenmoor.launcher.exe"), "new launcher");
  EXPECT_EQ(read_bytes("ravenmoor.launcher_2.exe"), "new launcher");
}

TEST_F(AppTest, SocketsThatCannotStartEndTheProgramWithText103) {
  RecordingControls ui;
  CLauncherApp app;
  CLauncherApp::force_socket_failure = true;
  const int status = app.InitInstance(ui);
  CLauncherApp::force_socket_failure = false;
  EXPECT_EQ(status, exit_failed);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Windows sockets initialization failed.");
  EXPECT_EQ(ui.boxes[0].style, box::ok);
  EXPECT_FALSE(ui.timers.count(timer::startup)) << "no window was opened";
}

TEST_F(AppTest, WindowClosedDuringARunEndsTheProgramThere) {
  // The run's thread works on the window object, which dies when InitInstance returns: the program
  // must end before that instead of returning into freed memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestHttpServer& server = test_server();
        server.reset();
        server.set("/aux/Patch.txt", TestRoute{.content_type = "text/plain",
                                               .body = "launcher.ver*1\nZenith.exe*00000000*4\n",
                                               .split = 5,
                                               .then = TestRoute::Then::stall});
        const std::vector<UpdateHost> hosts = {server.url("/aux/")};
        RecordingControls ui;
        ui.run = [&](LauncherDlg& dlg) {
          dlg.worker.hosts = &hosts;
          dlg.OnTimer(timer::startup);
          // Closed while the manifest is still arriving.
          for (int i = 0; i < 500 && server.requests("/aux/Patch.txt") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        CLauncherApp app;
        app.InitInstance(ui);
        std::fprintf(stderr, "InitInstance returned while the run went on\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(exit_ready), "");
}

TEST_F(AppTest, ReadyRunShowsTheReadyViewAndStoresTheVersion) {
  TestHttpServer& server = test_server();
  server.reset();
  write_bytes("Zenith.exe", "\x21\x43\x65\x87");
  const std::string manifest = "launcher.ver*65537\nZenith.exe*" + hash_file("Zenith.exe") + "*4\n";
  server.set("/aux/Patch.txt", TestRoute{.content_type = "text/plain", .body = manifest});
  const std::vector<UpdateHost> hosts = {server.url("/aux/")};

  RecordingControls ui;
  GameFolderSteps steps(FilePath(folder.path().string()));
  LauncherDlg dlg(ui, steps);
  dlg.worker.hosts = &hosts;
  dlg.OnCreate();
  dlg.OnTimer(timer::startup);
  for (int i = 0; i < 500 && ui.timers.count(timer::update_poll); ++i) {
    dlg.OnTimer(timer::update_poll);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ui.timers.count(timer::update_poll));
  EXPECT_TRUE(dlg.ready_view());
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_GE(ui.brought_to_front, 1);
  EXPECT_EQ(dlg.exit_status(), exit_ready);
  EXPECT_EQ(dlg.settings.upd_version, 1) << "65537 keeps its low 16 bits";
  EXPECT_NE(read_bytes("launcher.cfg").find("upd_version = 1"), std::string::npos);
  EXPECT_EQ(server.requests("/aux/Zenith.exe.zip"), 0);
}

}  // namespace
