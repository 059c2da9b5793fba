// What the window says of the downloads: bytes done of bytes to fetch, speed and time left.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/safe_path.h"
#include "common/transfer_meter.h"
#include "support/recording_display.h"

namespace {

using namespace std::chrono_literals;

TEST(TransferText, BytesSpeedAndTimeLeftAreWordedOnce) {
  struct Case {
    std::uint64_t done, total;
    double speed;
    const char* shown;
  } cases[] = {
      {0, 0, -1, "0 bytes"},
      {1, 0, -1, "1 byte"},
      {1023, 4096, -1, "1023 bytes of 4.0 KB"},  // speed not yet known: no guess
      {1536, 0, 512, "1.5 KB, 512 bytes/s"},     // total unknown: no time left
      {3 << 20, 12 << 20, 1 << 20, "3.0 MB of 12.0 MB, 1.0 MB/s, 9 s left"},
      {0, 12 << 20, 0, "0 bytes of 12.0 MB, 0 bytes/s"},         // stalled: no time left
      {10, 11, 3, "10 bytes of 11 bytes, 3 bytes/s, 1 s left"},  // a third of a second rounds up
      {5, 3, 1, "3 bytes of 3 bytes, 1 byte/s, 0 s left"},       // never more done than total
      {0, 250u << 20, 100 << 10, "0 bytes of 250.0 MB, 100.0 KB/s, 42 min 40 s left"},
      {0, 5ull << 30, 100 << 10, "0 bytes of 5.00 GB, 100.0 KB/s, 14 h 33 min left"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_text(c.done, c.total, c.speed), c.shown) << c.shown;
}

TEST(TransferMeter, SaysNothingOfTheSpeedBeforeTheFirstSecondThenSmoothsIt) {
  RecordingDisplay display;
  TransferMeter meter;
  const auto t0 = TransferMeter::Clock::time_point{} + 100s;
  meter.start(10'000, &display, t0);
  meter.add(500, t0 + 300ms);
  EXPECT_EQ(meter.text(t0 + 900ms), "500 bytes of 9.8 KB");
  // 1000 bytes a second for four seconds, then a stall: the speed falls as the window slides on.
  for (int i = 1; i <= 16; ++i) meter.add(250, t0 + 300ms + i * 250ms);
  EXPECT_EQ(meter.done(), 4500u);
  EXPECT_EQ(meter.text(t0 + 4300ms), "4.4 KB of 9.8 KB, 1000 bytes/s, 6 s left");
  meter.add(0, t0 + 8300ms);
  EXPECT_EQ(meter.text(t0 + 8300ms), "4.4 KB of 9.8 KB, 0 bytes/s");
  // A file that starts over takes its bytes back.
  meter.add(-4500, t0 + 8400ms);
  EXPECT_EQ(meter.done(), 0u);

  const auto shown = display.texts(control::transfer_line);
  ASSERT_FALSE(shown.empty());
  EXPECT_LE(shown.size(), 40u) << "at most four texts a second";
  meter.finish();
  EXPECT_EQ(display.texts(control::transfer_line).back(), "") << "the line is emptied at the end";
  meter.add(100, t0 + 9s);
  EXPECT_EQ(display.texts(control::transfer_line).back(), "") << "nothing after the end";
}

// A file that comes by its changed chunks counts the bytes it fetches: its share and the total shrink,
// and grow back when it falls back to its whole archive.
TEST(TransferMeter, AFileResizedChangesTheTotalAndItsBar) {
  RecordingDisplay display;
  TransferMeter meter;
  const auto t0 = TransferMeter::Clock::time_point{} + 100s;
  meter.start(10'000, &display, t0);
  const auto big = meter.begin_file("big", 8'000, t0);
  meter.begin_file("small", 2'000, t0);
  meter.resize_file(big, 1'000);
  meter.add(500, big, t0 + 10ms);
  EXPECT_EQ(meter.text(t0 + 20ms), "500 bytes of 2.9 KB");
  EXPECT_EQ(meter.followed(), big);
  EXPECT_EQ(meter.followed_position(), 500);
  meter.add(-500, big, t0 + 30ms);
  meter.resize_file(big, 8'000);
  EXPECT_EQ(meter.text(t0 + 40ms), "0 bytes of 9.8 KB");
  meter.resize_file(12345, 1);  // a file it does not know changes nothing
  EXPECT_EQ(meter.text(t0 + 50ms), "0 bytes of 9.8 KB");
}

// Several files download at once; the file bar and its label show one of them. Steps: "begin NAME
// SIZE", "add NAME BYTES", "end NAME"; after each, the file followed and its bar position ("-": none),
// as the meter holds them and as the window was last told (a step every 300 ms, so every state is
// due to be shown).
TEST(TransferMeter, FileBarFollowsOneFileUntilItEndsThenTheOneWithTheMostBytesLeft) {
  struct Step {
    const char* action;
    const char* followed;
    int position;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the first file begun is followed until it ends, then the one still downloading",
       {{"begin small 1000", "small", 0},
        {"begin big 50000", "small", 0},
        {"add small 500", "small", 500},
        {"add big 10000", "small", 500},
        {"add small 500", "small", 1000},
        {"end small", "big", 200},
        {"begin tiny 10", "big", 200},
        {"add big 15000", "big", 500},
        {"end big", "tiny", 0},
        {"end tiny", "-", 0}}},
      {"the most bytes left, not the largest file",
       {{"begin a 1000", "a", 0},
        {"begin b 8000", "a", 0},
        {"begin c 6000", "a", 0},
        {"add b 7000", "a", 0},
        {"add c 1500", "a", 0},
        {"end a", "c", 250}}},
      {"of files with as many bytes left, the one begun first",
       {{"begin x 5", "x", 0}, {"begin a 100", "x", 0}, {"begin b 100", "x", 0}, {"end x", "a", 0}}},
      {"a file that starts over takes its bytes back, and its bar with them",
       {{"begin a 1000", "a", 0}, {"add a 800", "a", 800}, {"add a -800", "a", 0}, {"add a 300", "a", 300}}},
      {"a file that ends unfollowed changes nothing",
       {{"begin a 1000", "a", 0}, {"begin b 10", "a", 0}, {"end b", "a", 0}, {"add a 1000", "a", 1000}}},
  };
  for (const auto& c : cases) {
    RecordingDisplay display;
    TransferMeter meter;
    auto now = TransferMeter::Clock::time_point{} + 100s;
    meter.start(0, &display, now);
    std::map<std::string, TransferMeter::FileId> ids;
    std::string last_label;
    int last_position = 0;
    for (const Step& step : c.steps) {
      now += 300ms;
      std::istringstream words(step.action);
      std::string verb, name;
      long long number = 0;
      words >> verb >> name >> number;
      if (verb == "begin") ids[name] = meter.begin_file(name, static_cast<std::uint64_t>(number), now);
      if (verb == "add") meter.add(number, ids.at(name), now);
      if (verb == "end") meter.end_file(ids.at(name), now);
      std::string followed = "-";
      for (const auto& [n, id] : ids)
        if (id == meter.followed()) followed = n;
      EXPECT_EQ(followed, step.followed) << c.name << ": after " << step.action;
      if (followed != "-")
        EXPECT_EQ(meter.followed_position(), step.position) << c.name << ": " << step.action;
      // The window: the followed file's name and bar; once none is left, the last one's final state.
      const auto labels = display.texts(control::detail_line);
      const auto bar = display.bar_positions(control::file_bar);
      ASSERT_FALSE(labels.empty()) << c.name;
      ASSERT_FALSE(bar.empty()) << c.name;
      if (followed != "-") {
        last_label = followed;
        last_position = step.position;
      }
      EXPECT_EQ(labels.back(), last_label) << c.name << ": after " << step.action;
      EXPECT_EQ(bar.back(), last_position) << c.name << ": after " << step.action;
    }
  }
}

TEST(TransferMeter, FileBarIsShownNoMoreOftenThanTheTextAndNothingAfterTheEnd) {
  RecordingDisplay display;
  TransferMeter meter;
  const auto t0 = TransferMeter::Clock::time_point{} + 100s;
  meter.start(100'000, &display, t0);
  const TransferMeter::FileId a = meter.begin_file("data\\a.pak", 100'000, t0);
  for (int i = 1; i <= 1000; ++i) meter.add(100, a, t0 + i * 1ms);  // a second's worth of bytes
  const auto bar = display.bar_positions(control::file_bar);
  // The begin, then a state every quarter of a second, each written as two positions.
  EXPECT_LE(bar.size(), 2u * 5u);
  EXPECT_EQ(display.texts(control::detail_line).size(), bar.size() / 2);
  meter.finish();
  const std::size_t calls = display.calls().size();
  meter.add(100, a, t0 + 2s);
  meter.end_file(a, t0 + 2s);
  EXPECT_EQ(display.calls().size(), calls) << "nothing is shown after the end";
  EXPECT_EQ(meter.begin_file("late", 10, t0 + 3s), 0u);
}

TEST(PartialDownloadNames, AreTheLaunchersOwnInEveryFolder) {
  EXPECT_EQ(partial_download_path("gfx\\a.pak.zip"), "gfx\\a.pak.zip.part");
  EXPECT_EQ(partial_note_path("gfx\\a.pak.zip"), "gfx\\a.pak.zip.part.tag");
  struct Case {
    const char* path;
    bool own;
  } cases[] = {
      {"gfx\\a.pak.zip.part", true}, {"a.zip.part.tag", true}, {"DATA/B.ZIP.PART", true},
      {"a.pak.zip", false},          {"a.part", false},        {"a.zip.part.bak", false},
      {".zip.part", false},          {"music.part", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_partial_download(c.path), c.own) << c.path;
}

}  // namespace
