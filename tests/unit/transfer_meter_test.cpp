// What the window says of the downloads: bytes done of bytes to fetch, speed and time left.
#include <gtest/gtest.h>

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
