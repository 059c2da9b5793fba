// The application against a real HTTP server: start-up checks and the window's outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/launcher_app.h"
#include "apply/handover.h"
#include "apply/update_steps.h"
#include "common/file_names.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "support/environment.h"
#include "support/log_reader.h"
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
  // A launcher killed while it extracted leaves its temporary files anywhere in the game.
  std::filesystem::create_directories("data/maps");
  write_bytes("~ravenmoor-0123456789ab.tmp", "left over");
  write_bytes("data/maps/~ravenmoor-c0ffee000001.tmp", "left over");
  write_bytes("data/~ravenmoor-notes.tmp", "the player's");
  // A launcher killed among the renames of an update that lands whole: the rest are made first.
  write_bytes("data/a.pak", "old a");
  write_bytes("data/~ravenmoor-00000000000a.tmp", "new a");
  write_bytes(
      pending_renames_file,
      "ravenmoor-pending-renames 1\ntemporary data\\~ravenmoor-00000000000a.tmp\ntarget data\\a.pak\n");
  RecordingControls ui;
  CLauncherApp app;
  EXPECT_TRUE(app.startup_checks(ui));
  EXPECT_EQ(read_bytes("data/a.pak"), "new a");
  EXPECT_FALSE(std::filesystem::exists(pending_renames_file));
  EXPECT_FALSE(std::filesystem::exists("ravenmoor.launcher_2.exe"));
  // The previous manifest is read on a thread of its own, which removes the name once it has closed
  // the file: while the window's start-up timer runs.
  const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists("Patch.txt") && std::chrono::steady_clock::now() < read_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists("Patch.txt"));
  EXPECT_EQ(read_bytes("ravenmoor.launcher.exe"), "kept");
  EXPECT_FALSE(std::filesystem::exists("~ravenmoor-0123456789ab.tmp"));
  EXPECT_FALSE(std::filesystem::exists("data/maps/~ravenmoor-c0ffee000001.tmp"));
  EXPECT_EQ(read_bytes("data/~ravenmoor-notes.tmp"), "the player's");
  std::string value;
  const FilePath name =
      FilePath::joined(FilePath::joined(launcher_folder(), FilePath("solstice")), FilePath("client.exe"));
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

TEST_F(AppTest, HandoverThatCannotTakeTheOldLaunchersPlaceStartsNothingAndSaysWhy) {
  // A folder that holds something in the old launcher's place: nothing replaces it, not even for
  // root. The old launcher must not start again (it would fetch this one again, without end).
  write_bytes("ravenmoor.launcher_2.exe", "new launcher");
  std::filesystem::create_directories("ravenmoor.launcher.exe/kept");
  ASSERT_FALSE(platform::copy_file("ravenmoor.launcher_2.exe", "ravenmoor.launcher.exe"));
  const std::string system_words = platform::last_error_text();
  ASSERT_FALSE(system_words.empty());

  RecordingControls ui;
  EXPECT_FALSE(take_old_launchers_place(ui, std::chrono::milliseconds(250)));
  EXPECT_TRUE(std::filesystem::is_directory("ravenmoor.launcher.exe/kept"));
  ASSERT_EQ(ui.boxes.size(), 1u);
  const std::string& text = ui.boxes[0].text;
  EXPECT_EQ(ui.boxes[0].caption, launcher_title);
  EXPECT_EQ(ui.boxes[0].style, box::ok | box::icon_error);
  const std::size_t spanish = text.find("\n\nEl launcher no pudo actualizarse");
  ASSERT_NE(spanish, std::string::npos) << text;
  for (const std::string half : {text.substr(0, spanish), text.substr(spanish)}) {
    EXPECT_NE(half.find("ravenmoor.launcher.exe"), std::string::npos) << half;
    EXPECT_NE(half.find("(" + system_words + ")"), std::string::npos) << half;
  }

  // The note tells the old launcher's next start not to fetch this launcher again.
  const auto note = take_failed_handover(hash_file("ravenmoor.launcher_2.exe"));
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "ravenmoor.launcher.exe could not be replaced: " + system_words);
}

TEST_F(AppTest, LauncherStartedFromElsewhereWorksInItsOwnFolder) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    bool launcher_here;   // the current folder holds ravenmoor.launcher.exe
    bool launcher_there;  // the launcher's own folder holds it
    bool same_folder;     // started from its own folder
    bool moves;
  } cases[] = {
      {"by its path from a terminal's folder", false, true, false, true},
      {"from its game folder", true, true, true, false},
      {"from another game folder", true, true, false, false},
      {"a launcher under another name in a folder without one", false, false, true, false},
      {"neither folder holds one", false, false, false, false},
  };
  const fs::path root = fs::current_path();
  for (const auto& c : cases) {
    fs::remove_all(root / "game");
    fs::remove_all(root / "terminal");
    fs::create_directories(root / "game");
    fs::create_directories(root / "terminal");
    const fs::path start = c.same_folder ? root / "game" : root / "terminal";
    if (c.launcher_there) write_bytes(root / "game" / "ravenmoor.launcher.exe", "launcher");
    if (c.launcher_here) write_bytes(start / "ravenmoor.launcher.exe", "launcher");
    fs::current_path(start);
    EXPECT_EQ(enter_launcher_folder(FilePath((root / "game").string(), FilePath::folder)), c.moves) << c.name;
    EXPECT_TRUE(fs::equivalent(fs::current_path(), c.moves ? root / "game" : start)) << c.name;
    fs::current_path(root);
  }
}

TEST(GameFolder, TooDeepForTheLaunchersPathsIsRefusedNamingItsLengthAndTheLimit) {
  // Every file extraction writes has at most 259 characters; the launcher's successor is the
  // longest of its own names.
  EXPECT_EQ(longest_game_folder, 259u - 1 - std::string("ravenmoor.launcher_2.exe").size());
  std::string cyrillic;
  while (path_length(cyrillic) < longest_game_folder) cyrillic += "Й";
  const struct {
    std::string folder;
    const char* length;  // in the message; nullptr when the folder is taken
  } cases[] = {
      {"C:\\Games\\Ravenmoor", nullptr},
      {std::string(longest_game_folder, 'd'), nullptr},
      {std::string(longest_game_folder + 1, 'd'), "235"},
      {cyrillic, nullptr},  // twice as many bytes: characters count, as Windows counts them
      {cyrillic + "Й", "235"},
      {std::string(longest_game_folder - 1, 'd') + "😀", "235"},  // one character, two of Windows'
      {std::string(300, 'd'), "300"},
      {"", nullptr},  // the launcher's folder could not be told: the current folder is used
  };
  for (const auto& c : cases) {
    const auto refusal = game_folder_too_long(FilePath(c.folder, FilePath::folder));
    ASSERT_EQ(refusal.has_value(), c.length != nullptr) << c.folder.size() << " bytes";
    if (!refusal) continue;
    const std::size_t spanish = refusal->find("\n\nLa ruta de la carpeta del juego es demasiado larga");
    ASSERT_NE(spanish, std::string::npos) << *refusal;
    const std::string english = refusal->substr(0, spanish);
    EXPECT_NE(english.find(std::string("it has ") + c.length + " characters"), std::string::npos) << english;
    EXPECT_NE(english.find("at most 234 characters"), std::string::npos) << english;
    EXPECT_NE(english.find("ravenmoor.launcher.exe"), std::string::npos) << english;
    EXPECT_NE(refusal->find(std::string("tiene ") + c.length + " caracteres", spanish), std::string::npos);
    EXPECT_NE(refusal->find("como maximo 234 caracteres", spanish), std::string::npos);
  }
}

TEST_F(AppTest, SocketsThatCannotStartEndTheProgramWithText103) {
  RecordingControls ui;
  CLauncherApp app([] { return false; });
  const int status = app.InitInstance(ui);
  EXPECT_EQ(status, exit_failed);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Windows sockets initialization failed.");
  EXPECT_EQ(ui.boxes[0].style, box::ok);
  EXPECT_FALSE(ui.timers.count(timer::startup)) << "no window was opened";
}

TEST_F(AppTest, WindowClosedDuringARunStopsItsThreadAndEndsNormally) {
  // The host starts each answer and then sends nothing more: without a stop, the run's thread would
  // wait for the transfer's low-speed limit (30 s) and then record the host as failed.
  const struct {
    const char* name;
    const char* stalled;        // the request the window closes during ...
    int nth;                    // ... once it has been asked for this often (the probe asks first)
    const char* last_log_line;  // written by the run's thread on its way out
  } cases[] = {
      {"manifest", "/aux/Patch.txt", 2, "patch: http="},
      {"archive", "/aux/Zenith.exe.zip", 1, "files: stopped, the window was closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer& server = test_server();
    server.reset();
    clear_log();
    write_bytes("Zenith.exe", "old!");
    const std::string manifest = "launcher.ver*1\nZenith.exe*" + std::string(32, '0') + "*4\n";
    const bool manifest_stalls = std::string(c.stalled) == "/aux/Patch.txt";
    server.set("/aux/Patch.txt",
               TestRoute{.content_type = "text/plain",
                         .body = manifest,
                         .split = manifest_stalls ? 5 : static_cast<std::size_t>(-1),
                         .then = manifest_stalls ? TestRoute::Then::stall : TestRoute::Then::rest});
    if (!manifest_stalls)
      server.set("/aux/Zenith.exe.zip",
                 TestRoute{.body = std::string(4096, 'z'), .split = 100, .then = TestRoute::Then::stall});
    const std::vector<UpdateHost> hosts = {server.url("/aux/")};
    RecordingControls ui;
    ui.run = [&](LauncherDlg& dlg) {
      dlg.OnTimer(timer::startup);
      for (int i = 0; i < 1000 && server.requests(c.stalled) < c.nth; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(server.requests(c.stalled), c.nth);
      // The player closes the window here, while the body is still arriving.
    };
    CLauncherApp app(platform::init_sockets, {.run = {.hosts = &hosts}});
    // Nothing was decided: the status says the check was cut short, not that it found all current.
    EXPECT_EQ(app.InitInstance(ui), exit_closed_during_check);

    // InitInstance came back only after the thread had left the run.
    const std::vector<std::string> log = log_entries();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const std::string& e) { return e.rfind(c.last_log_line, 0) == 0; }));
    EXPECT_TRUE(ui.boxes.empty()) << "a stopped run asks and reports nothing";
    EXPECT_EQ(read_bytes("Zenith.exe"), "old!");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.rfind("~ravenmoor-", 0) == 0 || entry.path().extension() == ".zip") << name;
    }
    if (manifest_stalls) EXPECT_FALSE(std::filesystem::exists("Patch.txt")) << "a cut manifest is not kept";
  }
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
  LauncherDlg dlg(ui, steps, {.run = {.hosts = &hosts}});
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
