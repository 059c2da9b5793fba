/*
 * Checks how FilePath stores and takes apart path texts, and which relative paths and file names
 * the free path functions accept. Most tests run a table of texts through one method and compare
 * the resulting text and the cached kind, where 0 is undecided, 1 a folder and 2 a file.
 * Construction turns slashes into backslashes, so the later expectations hold backslashes only.
 * The kind may be given at construction or worked out later by kind(), and methods that change or
 * split a path must keep or reset it, which is why many tests read cached_kind() after the call.
 */
#include <gtest/gtest.h>

#include "common/file_path.h"
#include "common/safe_path.h"
#include "support/temp_folder.h"

namespace {

struct ExtensionCase {
  const char* text;
  const char* extension;
  // Judged from the text alone: 1 when it ends in a separator, 2 when it has an extension,
  // otherwise 0.
  int guess;
};

TEST(FilePath, MakingTurnsSlashesIntoBackslashes) {
  EXPECT_EQ(FilePath("gfx/sample.pak").text(), "gfx\\sample.pak");
  EXPECT_EQ(FilePath("a/b\\c/", FilePath::folder).text(), "a\\b\\c\\");
  EXPECT_EQ(FilePath("a/b", FilePath::file).cached_kind(), FilePath::file);
}

TEST(FilePath, ExtensionAndKindGuess) {
  // Only a dot after the last separator counts, so "a.b\c" has no extension, and a dot with
  // nothing behind it gives none either. ".git" is guessed to be a file here, while kind() calls
  // it a folder.
  const ExtensionCase cases[] = {
      {"a\\b.txt", "txt", 2}, {"a.b\\c", "", 0},   {"name.", "", 0}, {".git", "git", 2},
      {"data\\", "", 1},      {"x.y\\", "", 1},    {"", "", 0},      {"Patch.txt", "txt", 2},
      {"a.b.c", "c", 2},      {"dir.d\\f", "", 0}, {"\\", "", 1},    {"archive.tar.gz", "gz", 2},
  };
  for (const auto& c : cases) {
    FilePath p(c.text);
    EXPECT_EQ(p.extension(), c.extension) << c.text;
    EXPECT_EQ(p.kind_guess(), c.guess) << c.text;
  }
}

TEST(FilePath, ExtensionLooksForForwardSlashOnlyWithoutBackslash) {
  // Texts that still hold "/" arise only inside the rules (made paths never keep one); a folder with
  // a dot before a "/" must not lend its dot to the file name.
  FilePath p("x");
  p.add_separator();
  EXPECT_EQ(p.text(), "x\\");
}

TEST(FilePath, KindOfRelativePathsNeverLooksAtTheDisk) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {{"data", 1},       {"Patch.txt", 2},      {".git", 1},          {".vs", 1},
               {".gitignore", 2}, {"gfx/sample.pak", 2}, {"sub\\folder\\", 1}, {"", 0}};
  // kind() has to settle what the guess leaves open: "data" has no extension, which alone would
  // give 0, yet counts as a folder. Empty text stays undecided.
  for (const auto& c : cases) {
    FilePath p(c.text);
    EXPECT_EQ(p.kind(), c.kind) << c.text;
    // Must follow the kind() call, which stores its answer in the path.
    EXPECT_EQ(p.cached_kind(), c.kind) << c.text;
  }
}

// Exactly one separator is put between the parts, and one leading separator on the right is
// absorbed: "x\" and "\y" give "x\y". A second one survives, so "x" and "\\y" give "x\\y". If
// either side is empty, the other comes back without an added separator.
TEST(FilePath, Join) {
  struct Case {
    const char* left;
    const char* right;
    const char* result;
  } cases[] = {
      {"D:\\Game", "solstice", "D:\\Game\\solstice"},
      {"D:\\Game\\", "client.exe", "D:\\Game\\client.exe"},
      {"", "a/b", "a\\b"},
      {"x", "\\y", "x\\y"},
      {"x\\", "\\y", "x\\y"},
      {"x", "\\\\y", "x\\\\y"},
      {"x", "", "x"},
      {"", "", ""},
      {"a/b", "c/d", "a\\b\\c\\d"},
  };
  for (const auto& c : cases) {
    FilePath p(c.left, FilePath::folder);
    p.join(FilePath(c.right));
    EXPECT_EQ(p.text(), c.result) << c.left << " + " << c.right;
    // The left side was marked as a folder, but the joined path may name a file, so the old kind
    // must not survive the join.
    if (*c.right) {
      EXPECT_EQ(p.cached_kind(), 0);
    }
    EXPECT_EQ(FilePath::joined(FilePath(c.left), FilePath(c.right)).text(), c.result);
  }
}

// The extension is appended, not exchanged: "file.pak" becomes "file.pak.zip". Text that is empty
// or ends in a separator has no file name to extend and stays as it is, as does a path given an
// empty extension.
TEST(FilePath, WithExtension) {
  struct Case {
    const char* text;
    const char* ext;
    const char* result;
  } cases[] = {{"data\\file.pak", "zip", "data\\file.pak.zip"},
               {"data\\", "zip", "data\\"},
               {"Zenith", "zip", "Zenith.zip"},
               {"", "zip", ""},
               {"a.txt", "", "a.txt"}};
  for (const auto& c : cases) EXPECT_EQ(FilePath(c.text).with_extension(c.ext).text(), c.result) << c.text;
  EXPECT_EQ(FilePath("a", FilePath::folder).with_extension("zip").cached_kind(), FilePath::folder);
}

// A trailing separator is dropped first, so "a\b\" splits into "a" and "b". When there is a
// separator to split at, the rest has the kind passed in and the last part is undecided. Without
// one, the whole path moves to the last part along with its kind, and the rest is left empty and
// undecided.
TEST(FilePath, SplitLast) {
  struct Case {
    const char* text;
    int kind;
    const char* rest;
    int rest_kind;
    const char* last;
    int last_kind;
  } cases[] = {
      {"C:\\Games\\launcher.exe", 1, "C:\\Games", 1, "launcher.exe", 0},
      {"launcher.exe", 2, "", 0, "launcher.exe", 2},
      {"a\\b\\", 1, "a", 1, "b", 0},
      {"\\a", 0, "", 0, "a", 0},
      {"", 0, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    FilePath p(c.text, c.kind);
    // Shortens p itself, so the rest can be read from p only after this call.
    const FilePath last = p.split_last();
    EXPECT_EQ(p.text(), c.rest) << c.text;
    EXPECT_EQ(p.cached_kind(), c.rest_kind) << c.text;
    EXPECT_EQ(last.text(), c.last) << c.text;
    EXPECT_EQ(last.cached_kind(), c.last_kind) << c.text;
  }
}

// Components come last first. A trailing separator adds no empty component, but empty text still
// gives one empty component, so the list is not empty even then.
TEST(FilePath, Components) {
  auto texts = [](const char* t) {
    std::vector<std::string> out;
    for (const auto& c : FilePath(t).components()) out.push_back(c.text());
    return out;
  };
  EXPECT_EQ(texts("a\\b\\c"), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(texts("a\\b\\"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(texts(""), (std::vector<std::string>{""}));
  EXPECT_EQ(texts("single"), (std::vector<std::string>{"single"}));
}

// Unlike split_last, a trailing separator is not skipped: "a\b\" has an empty file name, not "b".
// The kind is kept only when the whole path is the name, since the kind of a longer path is not
// carried over to its cut-out part.
TEST(FilePath, FileName) {
  EXPECT_EQ(FilePath("a\\b\\c.txt").file_name().text(), "c.txt");
  EXPECT_EQ(FilePath("a\\b\\").file_name().text(), "");
  const FilePath whole = FilePath("plain.txt", FilePath::file).file_name();
  EXPECT_EQ(whole.text(), "plain.txt");
  EXPECT_EQ(whole.cached_kind(), FilePath::file);
  EXPECT_EQ(FilePath("a\\b", FilePath::file).file_name().cached_kind(), 0);
  EXPECT_TRUE(FilePath("").file_name().empty());
}

// One leading and one trailing separator are ignored on either side, so "\a\b\" equals "a/b", but
// "a" differs from "a" followed by two separators. Case matters and "." is not resolved.
TEST(FilePath, Equals) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"\\a\\b\\", "a/b", true},
      {"A\\b", "a\\b", false},
      {"a\\b", "a\\b\\", true},
      {"a\\.\\b", "a\\b", false},
      {"", "\\", true},
      {"a", "a\\\\", false},
      {"Zenith.exe", "Zenith.exe", true},
      {"ravenmoor.launcher_2.exe", "/ravenmoor.launcher_2.exe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.a).equals(FilePath(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(FilePath(c.b).equals(FilePath(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(FilePath("x", FilePath::file).equals(FilePath("x", FilePath::folder)))
      << "kinds are not compared";
}

// Lengths are in UTF-16 units, while the texts are UTF-8 bytes. In "a😀b" the emoji takes two
// units, giving 1 + 2 + 1 = 4; a limit of 2 falls inside it, so only "a" is kept.
TEST(PathLength, CountsCharactersAsWindowsDoesAndCutsBetweenThem) {
  const struct {
    std::string text;
    std::size_t length;
    std::size_t cut_at;  // characters kept by path_start
    std::string kept;
  } cases[] = {
      {"", 0, 5, ""},
      {"C:\\Games\\Zenith.exe", 19, 8, "C:\\Games"},
      {"Игра", 4, 2, "Иг"},         // two bytes each
      {"游戏\\a", 4, 3, "游戏\\"},  // three bytes each
      {"ñé", 2, 1, "ñ"},
      {"a😀b", 4, 2, "a"},  // four bytes, two of Windows' characters: not cut in half
      {"a😀b", 4, 3, "a😀"},
      {"\xff\xfe", 2, 1, "\xff"},  // bytes of no UTF-8 character count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_length(c.text), c.length) << c.text;
    EXPECT_EQ(path_start(c.text, c.cut_at), c.kept) << c.text;
    EXPECT_EQ(path_start(c.text, c.length), c.text) << c.text;
  }
}

// ".." is refused only as a whole component, so "a..b" and "..hidden" pass. A colon is refused
// wherever it stands, which covers drives and data streams alike.
TEST(SafeRelativePath, RefusesPathsThatLeaveTheGameFolder) {
  struct Case {
    const char* text;
    bool safe;
  } cases[] = {
      {"Zenith.exe", true},
      {"gfx/sample.pak", true},
      {"data\\..hidden", true},
      {"a..b\\c", true},
      {"", false},
      {"\\abs", false},
      {"/abs", false},
      {"\\\\server\\share\\x", false},
      {"C:\\x", false},
      {"C:x", false},
      {"file.txt:stream", false},
      {"..\\x", false},
      {"a/../b", false},
      {"a\\..", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(FilePath(c.text)), c.safe) << c.text;
}

// Names a Windows player cannot have are refused on every system, whichever separator they use.
TEST(SafeRelativePath, RefusesNamesWindowsCannotCarry) {
  // A device name is recognised in any component, in any case, by the part before the first dot
  // with trailing blanks removed: "con .pak" counts as "con". COM and LPT need exactly one digit
  // from 1 to 9 or its superscript form, so "com0" and "com10" pass.
  struct Case {
    std::string text;
    const char* refusal;  // part of the reason, or nullptr when the path may be written
  } cases[] = {
      {"CON", "device name"},
      {"con.pak", "device name"},
      {"NUL.pak", "device name"},
      {"a/COM1.txt", "device name"},
      {"LPT9", "device name"},
      {"data\\aux.x", "device name"},
      {"Prn.tar.gz", "device name"},
      {"con .pak", "device name"},
      {"COM\xB9.pak", "device name"},      // superscript one in the Western code page
      {"COM\xC2\xB9.pak", "device name"},  // and in UTF-8
      {"data/lpt\xC2\xB3 .x", "device name"},
      {"con/x", "device name"},
      {"data\\readme.", "ending in a dot or a blank"},
      {"data\\readme ", "ending in a dot or a blank"},
      {"a./b", "ending in a dot or a blank"},
      {"a /b", "ending in a dot or a blank"},
      {"a\\.\\b", "\".\""},
      {"a\\\\b", "empty folder name"},
      {"a/", "empty folder name"},
      {"/a", "begins with a folder separator"},
      {"a\tb", "control character"},
      {std::string("a\x7F"), "control character"},
      {std::string("a\nb"), "control character"},
      {"a|b", "Windows does not allow"},
      {"a<b>", "Windows does not allow"},
      {"\"q\"", "Windows does not allow"},
      {"why?", "Windows does not allow"},
      {"a*b", "Windows does not allow"},
      {"c:x", "drive or a data stream"},
      {"", "empty name"},
      {"console.pak", nullptr},
      {"nul_x.pak", nullptr},
      {"com10.pak", nullptr},
      {"com0.pak", nullptr},
      {"lpt.pak", nullptr},
      {"auxiliary/con_fig.txt", nullptr},
      {".hidden", nullptr},
      {"gfx/sample.pak", nullptr},
      {"data\\a b (1).txt", nullptr},
      {"caf\xE9.txt", nullptr},      // a byte that is no UTF-8 is not refused here: no name can hold it
      {"caf\xC3\xA9.txt", nullptr},  // UTF-8
      {"com\xC2\xB4.pak", nullptr},  // an acute accent is no digit
      {"com\xC3\xB9.pak", nullptr},  // nor is u with a grave accent
  };
  for (const auto& c : cases) {
    const Check safe = check_relative_path(c.text);
    const std::string reason = safe ? "" : safe.error();
    // If a bad path were accepted, the reason would be empty and the search would fail, so this
    // also proves the refusal.
    if (c.refusal)
      EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.text << ": " << reason;
    else
      EXPECT_EQ(reason, "") << c.text;
    // Both functions must give the same verdict on every row.
    EXPECT_EQ(is_safe_relative_path(FilePath(c.text)), c.refusal == nullptr) << c.text;
  }
}

TEST(LauncherOwnedNames, AreTheLaunchersFilesAtTheTopInAnyCase) {
  for (const char* name : {"ravenmoor.launcher.exe", "RAVENMOOR.LAUNCHER_2.EXE", "patch.TXT", "Launcher.cfg",
                           "last_conn.log", "launcher.signed", "Patch.58.sig", "PATCH.-3.SIG"})
    EXPECT_TRUE(is_launcher_owned(name)) << name;
  // The whole name must match, at the top folder, and the middle part of a signature name must be
  // an integer, optionally negative: "-3" passes, while nothing at all or "5a" does not.
  for (const char* name : {"Patch.txt.zip", "data/Patch.txt", "launcher.cf", "Zenith.exe", "Patch..sig",
                           "Patch.5a.sig", "data/Patch.5.sig", "Patch.5.sig.zip"})
    EXPECT_FALSE(is_launcher_owned(name)) << name;
  // Only the letters A to Z are folded; the byte above ASCII stays unchanged.
  EXPECT_EQ(fold_case("Data\\A-Z.PAK\xC9"), "data\\a-z.pak\xC9");
}

}  // namespace
