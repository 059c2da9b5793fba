/*
 * Checks how a patch manifest is read from Patch.txt or from memory, written back as text, and
 * searched for paths that differ only in letter case. The fixture writes the bytes under test,
 * clears the log and runs the parser; a test then compares the returned bool, the manifest's
 * fields and the log entries of that one run. The round-trip tests feed what format_manifest
 * writes back to the parser. The last two tests need no file and call case_only_duplicates and
 * parse_row directly.
 */
#include <gtest/gtest.h>

#include "support/log_reader.h"
#include "support/temp_folder.h"
#include "update/manifest.h"
#include "update/tokenizer.h"

namespace {

// parse_manifest takes no path, so the name Patch.txt, relative to the current folder, is all that
// ties it to what parse() writes. m lives as long as one test; a test that parses in a loop resets
// it itself.
struct ManifestTest : InTempFolder {
  PatchManifest m;
  bool parse(std::string_view content) {
    write_bytes("Patch.txt", content);
    // Cleared after the write and right before the parse, so log_entries_after_clear() holds what
    // this parse logged and nothing from the setup.
    clear_log();
    return m.parse_manifest();
  }
};

// Of the five lines, the version row and the launcher's row go to fields of their own, two become
// rows, and the last, which has no "*", is the one counted as skipped.
TEST_F(ManifestTest, ReadsVersionLauncherAndFileRows) {
  const std::string text =
      "launcher.ver*57\n"
      "ravenmoor.launcher_2.exe*0A1B2C3D*2345678\n"
      "Zenith.exe*5E6F7A8B*10485760\n"
      "gfx/sample.pak*7F3A9C21*524288\n"
      "file list of the game folder\n";
  ASSERT_TRUE(parse(text));
  EXPECT_EQ(m.launcher_ver, 57);
  EXPECT_EQ(m.launcher_hash, "0A1B2C3D");
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].path.text(), "Zenith.exe");
  EXPECT_EQ(m.rows[0].expected_hash, "5E6F7A8B");
  EXPECT_EQ(m.rows[0].size, 10485760u);
  // Parsing compares nothing with the files on disk, so a fresh row is not valid yet.
  EXPECT_FALSE(m.rows[0].valid);
  EXPECT_EQ(m.rows[1].path.text(), "gfx\\sample.pak");
  EXPECT_EQ(m.rows[1].path.cached_kind(), 0);
  EXPECT_EQ(log_entries_after_clear(),
            (std::vector<std::string>{"patch: read 2 rows, skipped 1, launcher.ver 57, " +
                                      std::to_string(text.size()) + " bytes"}));
}

// The lines take 16 + 14 + 16 = 46 bytes with their CR LF ends. With bare line feeds it would be
// 43, so the logged size shows that the CRs were counted although no field contains one.
TEST_F(ManifestTest, CrLfParsesLikeLfButCountsTheBytesOnDisk) {
  ASSERT_TRUE(parse("launcher.ver*3\r\na*11111111*1\r\nb/c*22222222*2\r\n"));
  EXPECT_EQ(m.launcher_ver, 3);
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[1].path.text(), "b\\c");
  EXPECT_EQ(m.rows[1].size, 2u);
  EXPECT_EQ(log_entries_after_clear().back(), "patch: read 2 rows, skipped 0, launcher.ver 3, 46 bytes");
}

// What decides whether a line is kept is its number of stars, not of fields: "one*star" and "a**b"
// both split into two fields, but only the second has two stars, so it becomes a row with size 0.
TEST_F(ManifestTest, RowRules) {
  struct Case {
    const char* line;
    // The launcher's own row gives 0 here too, but because it fills launcher_hash instead of rows.
    int rows;  // 0: skipped
    const char* path;
    const char* hash;
    // The size is the number at the start of the third field: blanks before it and anything after
    // the digits are ignored, and no digits give 0. "-1" wraps around to 4294967295, and a number
    // too large for 32 bits ends at that same value.
    std::uint32_t size;
  } cases[] = {
      {"one*star", 0, "", "", 0},
      {"a**b", 1, "a", "b", 0},  // two stars in a run: two fields, size 0
      {"*H*5", 1, "", "H", 5},   // a leading "*" gives an empty path
      {"p*h*12x*extra*more", 1, "p", "h", 12},
      {"p*h* 42", 1, "p", "h", 42},
      {"p q*h h*7", 1, "p q", "h h", 7},
      {"p*h*-1", 1, "p", "h", 4294967295u},
      {"p*h*99999999999", 1, "p", "h", 4294967295u},
      {"p*h*size", 1, "p", "h", 0},
      {"ravenmoor.launcher_2.exe*AAAA0000*1", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    PatchManifest fresh;
    // Each case starts from a default manifest, so nothing checked below can come from the case
    // before it.
    m = fresh;
    // The row in front gives every case one usable row, even where its own line is skipped, and
    // puts the row under test at index 1.
    parse(std::string("Zenith.exe*00000000*1\n") + c.line + "\n");
    ASSERT_EQ(m.rows.size(), 1u + c.rows) << c.line;
    if (c.rows) {
      EXPECT_EQ(m.rows[1].path.text(), c.path) << c.line;
      EXPECT_EQ(m.rows[1].expected_hash, c.hash) << c.line;
      EXPECT_EQ(m.rows[1].size, c.size) << c.line;
    }
  }
}

// A version row is known by how its line begins, in exactly this letter case: "launcher.verX*9"
// still counts, "Launcher.ver*5" does not. The number is the field after the first run of stars,
// so "launcher.ver**8*9" gives 8, and a line without a star sets 0.
TEST_F(ManifestTest, VersionRows) {
  struct Case {
    const char* line;
    // Signed, unlike a row's size: -12 stays -12, and a number that is too large ends at
    // 2147483647.
    std::int32_t version;
  } cases[] = {
      {"launcher.ver*57", 57},        {"launcher.ver", 0},
      {"launcher.ver 57", 0},         {"launcher.ver* -12", -12},
      {"launcher.ver*65537x", 65537}, {"launcher.verX*9", 9},
      {"launcher.ver**8*9", 8},       {"launcher.ver*99999999999", 2147483647},
      {"Launcher.ver*5", 0},
  };
  for (const auto& c : cases) {
    m = PatchManifest{};
    // A mark that no case writes. It tells a version row that sets 0 from a line that is no
    // version row and leaves the field alone.
    m.launcher_ver = 1234;
    ASSERT_TRUE(parse(std::string(c.line) + "\nZenith.exe*00000000*1\n")) << c.line;
    // For the line with the capital L the mark must still be there; the 0 in its table entry is
    // not used.
    EXPECT_EQ(m.launcher_ver, c.line[0] == 'L' ? 1234 : c.version) << c.line;
  }
}

// The two rows left are both "x". Had the launcher's path with the leading slash not been
// recognized, it would have been a third.
TEST_F(ManifestTest, LaterVersionAndLauncherRowsWinAndLauncherPathMatchesWithSlashes) {
  ASSERT_TRUE(
      parse("launcher.ver*1\n/ravenmoor.launcher_2.exe*AAAAAAAA*1\nlauncher.ver*2\n"
            "ravenmoor.launcher_2.exe*BBBBBBBB*1\nx*1*1\nx*2*2\n"));
  EXPECT_EQ(m.launcher_ver, 2);
  EXPECT_EQ(m.launcher_hash, "BBBBBBBB");
  EXPECT_EQ(m.rows.size(), 2u) << "duplicates are kept";
}

// The first line has 245 + 10 + 40 = 295 characters. The cut at 255 falls right behind the second
// star, so path and hash stay whole and the size field is empty. The next line is still read as a
// row of its own.
TEST_F(ManifestTest, LongLinesAreCutAndTheirRestDropped) {
  const std::string path(245, 'p');  // with "*ABCDEF12*" exactly 255 characters
  ASSERT_TRUE(parse(path + "*ABCDEF12*" + std::string(40, '9') + "\nnext*11111111*1\n"));
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].path.text(), path);
  EXPECT_EQ(m.rows[0].expected_hash, "ABCDEF12");
  EXPECT_EQ(m.rows[0].size, 0u) << "the digits after the 255th character are dropped";
  EXPECT_EQ(m.rows[1].path.text(), "next");
}

// Two kinds of failure. A file that is missing, empty or a web page is given up with a single
// entry; a file that was read but gave no rows logs the usual summary first and then an excerpt of
// its start.
TEST_F(ManifestTest, Failures) {
  struct Case {
    const char* name;
    std::string content;  // "<none>" for no file at all
    // The web page check looks at the very first bytes, so "  <html>" passes it and ends as a
    // skipped line. An empty first line stops the reading: the row behind it is neither read nor
    // skipped. A byte-order mark hides the version row, which then counts as a skipped line. In
    // the excerpt a line end shows as "|" and other unprintable bytes as ".".
    std::vector<std::string> log;
  } cases[] = {
      {"missing", "<none>", {"patch: cannot open Patch.txt"}},
      {"empty", "", {"patch: the file is empty"}},
      {"doctype",
       "<!DOCTYPE html>\r\n<p>x*y*z</p>",
       {"patch: got a web page instead of the manifest: <!DOCTYPE html>|<p>x*y*z</p>"}},
      {"html", "<HtMl><body>\x01\tok", {"patch: got a web page instead of the manifest: <HtMl><body>..ok"}},
      {"html with blanks",
       "  <html>\n",
       {"patch: read 0 rows, skipped 1, launcher.ver 0, 9 bytes",
        "patch: no usable rows, the file starts with:   <html>|"}},
      {"only version",
       "launcher.ver*9\n",
       {"patch: read 0 rows, skipped 0, launcher.ver 9, 15 bytes",
        "patch: no usable rows, the file starts with: launcher.ver*9|"}},
      {"leading line feed",
       "\nZenith.exe*00000000*1\n",
       {"patch: read 0 rows, skipped 0, launcher.ver 0, 23 bytes",
        "patch: no usable rows, the file starts with: |Zenith.exe*00000000*1|"}},
      {"byte-order mark",
       "\xEF\xBB\xBFlauncher.ver*4\n",
       {"patch: read 0 rows, skipped 1, launcher.ver 0, 18 bytes",
        "patch: no usable rows, the file starts with: ...launcher.ver*4|"}},
  };
  for (const auto& c : cases) {
    m = PatchManifest{};
    // Takes away the file of the case before, so that "missing" does not depend on its place in
    // the table. Removing a file that is not there is no error.
    std::filesystem::remove("Patch.txt");
    bool ok;
    // parse() would create the file, so this case clears the log and calls the parser itself.
    if (c.content == "<none>") {
      clear_log();
      ok = m.parse_manifest();
    } else {
      ok = parse(c.content);
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(log_entries_after_clear(), c.log) << c.name;
  }
}

// A false result does not mean that the manifest is untouched: here the version was taken over
// before the lack of rows was found. Files refused for a zero byte or for too many rows do leave
// the fields alone.
TEST_F(ManifestTest, OnlyVersionRowKeepsTheVersion) {
  EXPECT_FALSE(parse("launcher.ver*9\n"));
  EXPECT_EQ(m.launcher_ver, 9);
}

TEST_F(ManifestTest, ExcerptStopsAt160Bytes) {
  EXPECT_FALSE(parse(std::string(200, 'z')));
  EXPECT_EQ(log_entries_after_clear().back(),
            "patch: no usable rows, the file starts with: " + std::string(160, 'z'));
}

// Read as text, a zero byte used to end the manifest early: the rows after it were lost while the
// version row before it counted. Such a file is refused as a whole and changes nothing.
TEST_F(ManifestTest, AZeroByteAnywhereRefusesTheFile) {
  using namespace std::string_literals;
  const std::string good = "launcher.ver*57\nravenmoor.launcher_2.exe*0A1B2C3D*1\nZenith.exe*5E6F7A8B*10\n";
  struct Case {
    const char* name;
    // A std::string built from literals with the s suffix, which keep their length. Made from a
    // plain literal, the content would end at the zero byte it is meant to hold.
    std::string content;
    // For "inside a field" the version line takes 15 bytes with its line feed and
    // "Zenith.exe*5E6F" another 15, hence 30. After the CR LF lines it is 17 + 24 = 41.
    std::size_t offset;  // of the zero byte in the file
  } cases[] = {
      {"start", "\0"s + good, 0},
      {"middle", good + "gfx/a.pak*7F3A9C21*5\0\ndata/b.pak*11111111*1\n"s, good.size() + 20},
      {"end", good + "\0"s, good.size()},
      {"inside a field", "launcher.ver*5\nZenith.exe*5E6F\0A8B*10\n"s, 30},
      // The CRs of the CR LF line ends count: the offset is that of the bytes on disk.
      {"after CR LF lines", "launcher.ver*57\r\nZenith.exe*5E6F7A8B*10\r\n\0"s, 41},
  };
  for (const auto& c : cases) {
    m = PatchManifest{};
    // Both marks differ from what the contents would set, so a version or hash taken over before
    // the zero byte was found would show.
    m.launcher_ver = 1234;
    m.launcher_hash = "CAFEBABE";
    EXPECT_FALSE(parse(c.content)) << c.name;
    EXPECT_EQ(log_entries_after_clear(),
              (std::vector<std::string>{"patch: the file holds a NUL byte at offset " +
                                        std::to_string(c.offset) + "; refused"}))
        << c.name;
    EXPECT_TRUE(m.rows.empty()) << c.name;
    EXPECT_EQ(m.launcher_ver, 1234) << c.name;
    EXPECT_EQ(m.launcher_hash, "CAFEBABE") << c.name;
  }
}

// The bound counts file rows only (the launcher's own row is not one), and a refused file leaves the
// fields as they were. A million rows in a row of their own of a few bytes each keeps this quick.
TEST_F(ManifestTest, RowCountBound) {
  std::string text = "launcher.ver*99\nravenmoor.launcher_2.exe*0A1B2C3D*1\n";
  // The longest row, "f1048575*H*1" with its line feed, has 13 bytes, so 16 for each row is enough
  // to build the text without moving it.
  text.reserve(text.size() + max_manifest_rows * 16);
  for (std::size_t i = 0; i < max_manifest_rows; ++i) text += "f" + std::to_string(i) + "*H*1\n";

  ASSERT_TRUE(parse(text));
  ASSERT_EQ(m.rows.size(), max_manifest_rows);
  EXPECT_EQ(m.rows.back().path.text(), "f" + std::to_string(max_manifest_rows - 1));
  EXPECT_EQ(m.launcher_hash, "0A1B2C3D");
  EXPECT_EQ(log_entries_after_clear(),
            (std::vector<std::string>{"patch: read 1048576 rows, skipped 0, launcher.ver 99, " +
                                      std::to_string(text.size()) + " bytes"}));
  // All names are distinct, so nothing is reported. At this size, comparing each row with every
  // other would take about 5.5 * 10^11 comparisons, and the test would hardly end.
  EXPECT_EQ(case_only_duplicates(m.rows), std::vector<std::size_t>{});

  m = PatchManifest{};
  m.launcher_ver = 7;
  m.launcher_hash = "CAFEBABE";
  // One file row more than the bound. The text also carries version 99 and another launcher hash,
  // so the marks set above show that nothing was taken over.
  EXPECT_FALSE(parse(text + "F12*H*1\n"));
  EXPECT_TRUE(m.rows.empty());
  // Clearing the vector would bring the size to 0 but keep its capacity.
  EXPECT_EQ(m.rows.capacity(), 0u) << "the rows' memory is given back";
  EXPECT_EQ(m.launcher_ver, 7);
  EXPECT_EQ(m.launcher_hash, "CAFEBABE");
  EXPECT_EQ(log_entries_after_clear(),
            (std::vector<std::string>{"patch: the file lists more than 1048576 rows; refused"}));
}

// The manifest held in memory and the one in a file are read by the same rules, down to the log.
TEST_F(ManifestTest, BytesInMemoryReadLikeTheSameBytesInAFile) {
  using namespace std::string_literals;
  // Contents that parse, that fail after reading and that are refused outright. A missing file is
  // not among them, as it has no counterpart in memory.
  const std::string inputs[] = {
      "launcher.ver*57\nravenmoor.launcher_2.exe*0A1B2C3D*2345678\nZenith.exe*5E6F7A8B*10\nnote\n",
      "launcher.ver*3\r\na*11111111*1\r\nb/c*22222222*2\r\n",
      "launcher.ver*9\n",
      "",
      "<!DOCTYPE html><html></html>",
      "launcher.ver*5\nZenith.exe*5E6F\0A8B*10\n"s,
      "launcher.ver*57\r\nZenith.exe*5E6F7A8B*10\r\n\0"s,
      std::string(200, 'z'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    m = PatchManifest{};
    const bool from_file = parse(input);
    // Fetched before the next clear_log(), which would lose it.
    const std::vector<std::string> file_log = log_entries_after_clear();
    PatchManifest in_memory;
    clear_log();
    EXPECT_EQ(in_memory.parse_manifest_text(input), from_file);
    EXPECT_EQ(log_entries_after_clear(), file_log);
    // Comparing the written forms covers version, launcher row and file rows at once.
    EXPECT_EQ(format_manifest(in_memory), format_manifest(m));
    PatchManifest in_string;
    std::vector<std::string> held;
    clear_log();
    // This way of reading hands its entries to the caller's list, so the log itself must stay
    // empty.
    EXPECT_EQ(in_string.parse_manifest_string(input, &held), from_file);
    EXPECT_EQ(log_entries_after_clear(), std::vector<std::string>{});
    EXPECT_EQ(held, file_log);
    EXPECT_EQ(format_manifest(in_string), format_manifest(m));
  }
}

// Writing a manifest and reading it back gives the same manifest, and a manifest as the publishing
// tool writes it gives back its own bytes.
TEST_F(ManifestTest, WrittenManifestReadsBackTheSame) {
  // Takes its values in the order of a manifest row; PatchEntry holds them in another, with the
  // path last.
  const auto row = [](const char* path, const char* hash, std::uint32_t size) {
    return PatchEntry{hash, size, false, FilePath(path)};
  };
  PatchManifest whole;
  whole.launcher_ver = 65535;
  whole.launcher_hash = "0A1B2C3D";
  whole.launcher_size = 2345678;
  whole.rows = {row("Zenith.exe", "5E6F7A8B", 10485760), row("gfx\\sample.pak", "7F3A9C21", 0),
                row("data\\maps\\a b.map", "FFFFFFFF", 4294967295u)};
  // Sets no launcher hash or size, and the round trip must bring back those same defaults.
  PatchManifest no_launcher;
  no_launcher.launcher_ver = 1;
  no_launcher.rows = {row("Zenith.exe", "00000000", 1)};

  for (const PatchManifest* want : {&whole, &no_launcher}) {
    const std::string bytes = format_manifest(*want);
    SCOPED_TRACE(bytes);
    PatchManifest got;
    ASSERT_TRUE(got.parse_manifest_text(bytes));
    EXPECT_EQ(got.launcher_ver, want->launcher_ver);
    EXPECT_EQ(got.launcher_hash, want->launcher_hash);
    EXPECT_EQ(got.launcher_size, want->launcher_size);
    ASSERT_EQ(got.rows.size(), want->rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
      EXPECT_EQ(got.rows[i].path.text(), want->rows[i].path.text());
      EXPECT_EQ(got.rows[i].expected_hash, want->rows[i].expected_hash);
      EXPECT_EQ(got.rows[i].size, want->rows[i].size);
    }
    // Writing what was read gives the same bytes again, so the text is stable and not merely equal
    // in meaning.
    EXPECT_EQ(format_manifest(got), bytes);
  }
  EXPECT_EQ(format_manifest(whole),
            "launcher.ver*65535\n"
            "ravenmoor.launcher_2.exe*0A1B2C3D*2345678\n"
            "Zenith.exe*5E6F7A8B*10485760\n"
            "gfx/sample.pak*7F3A9C21*0\n"
            "data/maps/a b.map*FFFFFFFF*4294967295\n");
}

// Row i is reported if some earlier row has the same letters in another case, even when a further
// earlier row is identical. In "a", "A", "a" the last row equals the first but differs from the
// second, so 1 and 2 are reported.
TEST(CaseOnlyDuplicates, ReportsRowsThatDifferFromAnEarlierRowOnlyInLetterCase) {
  struct Case {
    std::vector<const char*> paths;
    std::vector<std::size_t> reported;
  } cases[] = {
      {{}, {}},
      {{"data\\a.pak", "data\\a.pak", "data\\b.pak"}, {}},  // the same bytes: a plain duplicate
      {{"data\\a.pak", "Data\\A.pak"}, {1}},
      {{"data\\a.pak", "x", "Data\\A.pak", "DATA\\A.PAK"}, {2, 3}},
      {{"a", "A", "a"}, {1, 2}},  // the last one is the same as the first but not as the second
      {{"a", "a", "A", "b"}, {2}},
      {{"gfx/X.pak", "GFX\\x.pak"}, {1}},        // "/" is read as "\\"
      {{"a_1[]", "A_1[]", "a_1{}"}, {1}},        // only letters fold
      {{"caf\xC9", "caf\xE9", "CAF\xE9"}, {2}},  // bytes outside ASCII are not letters here
  };
  for (const auto& c : cases) {
    std::vector<PatchEntry> rows(c.paths.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].path = FilePath(c.paths[i]);
    EXPECT_EQ(case_only_duplicates(rows), c.reported) << testing::PrintToString(c.paths);
  }
}

// parse_row does not refuse a line with too few fields; that is decided before a line becomes a
// row, as "one*star" shows in RowRules.
TEST(ParseRow, MissingTokensAreEmpty) {
  CStrTok_2 fields("only", "*");
  const PatchEntry e = parse_row(fields);
  EXPECT_EQ(e.path.text(), "only");
  EXPECT_EQ(e.expected_hash, "");
  EXPECT_EQ(e.size, 0u);
}

}  // namespace
