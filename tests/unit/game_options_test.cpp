/*
 * Checks the launcher's pure helpers: the game's command line, the placement of a message box, the
 * text table and the command that opens the help page in a browser. Each is called with plain
 * values, so no window is opened and no program is started. Expected strings are compared exactly,
 * including their spaces.
 */
#include <gtest/gtest.h>

#include "app/dll_help.h"
#include "app/game.h"
#include "app/message_box_placement.h"
#include "app/strings.h"

namespace {

// Edition 0 and edition 1 spell the same options differently ("-dsz" and "double"), and only
// edition 0 gets the resolution. With windowed and borderless both set, edition 0 drops borderless
// while edition 1 passes both.
TEST(ClientArguments, ExampleTable) {
  struct Case {
    std::uint8_t edition;
    bool windowed, doublesz, borderless;
    std::uint8_t language;
    const char* line;
  } cases[] = {
      {0, false, false, false, 0, "noupd -rx=800 -ry=600 "},
      {0, true, true, false, 1, "noupd window -dsz esp -rx=800 -ry=600 "},
      {0, false, false, true, 0, "noupd -display=Borderless -rx=800 -ry=600 "},
      {1, false, false, false, 0, "noupd "},
      {1, true, true, false, 0, "noupd window double "},
      {1, false, false, true, 1, "noupd esp borderless "},
      {0, false, true, false, 0, "noupd -rx=800 -ry=600 "},  // double size needs windowed
      {1, false, true, false, 0, "noupd "},
      {0, true, false, true, 0, "noupd window -rx=800 -ry=600 "},  // hand-edited: both set
      {1, true, false, true, 0, "noupd window borderless "},
  };
  for (const auto& c : cases) {
    LauncherSettings s;
    s.run_windowed = c.windowed;
    s.run_doublesz = c.doublesz;
    s.run_borderless = c.borderless;
    s.run_language = c.language;
    EXPECT_EQ(client_arguments(s, c.edition), c.line);
    // client_arguments also changes the settings it is given: double size is cleared when the game
    // is not windowed.
    if (!c.windowed) EXPECT_FALSE(s.run_doublesz) << c.line;
  }
}

TEST(ClientArguments, ResolutionTable) {
  EXPECT_EQ(resolution_size(0).width, 640u);
  EXPECT_EQ(resolution_size(1).height, 600u);
  EXPECT_EQ(resolution_size(2).width, 1024u);
  EXPECT_EQ(resolution_size(9).width, 800u);
}

// The box keeps a gap of 8 from the launcher and is tried above, below, right, then left. In the
// first row x is 800 + (500 - 300) / 2 = 900 and y is 500 - 150 - 8 = 342. In the last, (200 -
// 301) / 2 gives -50, hence 950; rounding down would give 949.
TEST(MessageBoxPlacement, BesideTheLauncher) {
  const ScreenRect work{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    ScreenRect launcher;
    int w, h;
    BoxPosition expected;
  } cases[] = {
      {"above, centred", {800, 500, 1300, 700}, 300, 150, {900, 342}},
      {"near the top: below", {800, 50, 1300, 250}, 300, 150, {900, 258}},
      {"near top and bottom: right", {800, 50, 1300, 950}, 300, 150, {1308, 50}},
      {"no room right: left", {1500, 50, 1900, 950}, 300, 150, {1192, 50}},
      {"clamped left", {0, 500, 200, 700}, 300, 150, {0, 342}},
      {"clamped right", {1800, 500, 2000, 700}, 300, 150, {1620, 342}},
      {"taller than the work area: the bottom clamp wins", {800, 50, 1300, 1040}, 300, 1100, {1308, -60}},
      {"half of a negative difference truncates towards zero", {1000, 500, 1200, 700}, 301, 100, {950, 392}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_message_box(c.w, c.h, c.launcher, work), c.expected) << c.name;
}

TEST(Strings, TooltipTexts) {
  EXPECT_EQ(load_string(1005).value(), "Run the Game in a window");
  EXPECT_EQ(load_string(1006).value(), "Doubles the size of the window");
  EXPECT_EQ(load_string(1027).value(), "Revalidate and update all outdated files");
  EXPECT_EQ(load_string(1028).value(), "Fix the missing .dll files error");
  EXPECT_EQ(load_string(103).value(), "Windows sockets initialization failed.");
  // An id without a text gives an empty result, not an empty string.
  EXPECT_FALSE(load_string(5));
}

// The placeholder is removed together with its quotes, then a blank and the address are appended.
// The blank before the placeholder remains, hence two blanks in the first two results.
TEST(DllHelp, BrowserCommandLine) {
  const std::string address = "https://site/dll/";
  EXPECT_EQ(browser_command_line("\"C:\\b.exe\" -osint -url \"%1\"", address),
            "\"C:\\b.exe\" -osint -url  " + address);
  EXPECT_EQ(browser_command_line("C:\\b.exe %1", address), "C:\\b.exe  " + address);
  EXPECT_EQ(browser_command_line("C:\\b.exe", address), "C:\\b.exe " + address);
  EXPECT_EQ(browser_command_line(std::string(510, 'x'), address), "")
      << "a command over 519 characters is not run";
  // The address has 17 characters, so 501 + 1 + 17 lands exactly on the limit of 519 and is still
  // accepted.
  EXPECT_EQ(browser_command_line(std::string(519 - 1 - address.size(), 'x'), address).size(), 519u);
  EXPECT_TRUE(dll_help_address().ends_with("/dll/"));
}

}  // namespace
