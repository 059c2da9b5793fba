/*
 * Builds small zip archives with write_zip, opens them with ZipArchive and compares what comes
 * back, the listed items, the error values and the files on disk, with expected values, often held
 * in tables. Paths are mostly relative to the current directory, a process-wide state that some
 * tests change on purpose and set back through folder.path() before they look at the results. Many
 * extraction tests end by comparing a whole folder listing, so a leftover file fails them as
 * surely as a missing one. The two larger failure tables run against an archive read from its file
 * and against the same bytes held in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "apply/extraction.h"
#include "apply/zip_archive.h"
#include "platform/file_system.h"
#include "support/environment.h"
#include "support/temp_folder.h"
#include "support/zip_writer.h"
#include "update/hash.h"

namespace fs = std::filesystem;

// A failed expectation names the error in words (found by argument lookup, so outside the
// unnamed namespace).
void PrintTo(ZipError error, std::ostream* out) { *out << zip_error_text(error); }

namespace {

using ZipOpen = InTempFolder;
using ZipItems = InTempFolder;
using ZipExtract = InTempFolder;

// What an extraction came to, as a table states it: its error, or nothing when it succeeded.
std::optional<ZipError> error_of(const ZipOutcome& outcome) {
  // error() is asked for only once the outcome has tested false; a success becomes nullopt, which
  // compares directly with a table's optional column or with a plain ZipError.
  if (outcome) return std::nullopt;
  return outcome.error();
}

::testing::AssertionResult extracted(const ZipOutcome& outcome) {
  // Carries the error's words into the failure message, so EXPECT_TRUE(extracted(...)) says why an
  // extraction failed and not just that it was false.
  if (outcome) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << zip_error_text(outcome.error());
}

// Short names for the platform's attribute bits, so table rows can combine them with |. The same
// bits serve as input, in external_attributes, and as the expected attributes of an item.
constexpr std::uint32_t ro = platform::attr_read_only, hidden = platform::attr_hidden,
                        system_bit = platform::attr_system, folder_bit = platform::attr_folder,
                        archive = platform::attr_archive;

// Fields not set here keep the defaults of ZipMember; tests that need another host, attributes or
// times change the returned member before it goes to write_zip.
ZipMember member(std::string name, std::string data, ZipMethod method = ZipMethod::deflated) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.method = method;
  return m;
}

// A folder here is an empty stored member marked by the folder bit in its attributes. The name is
// taken as given, so a trailing separator is up to the caller.
ZipMember folder_member(std::string name) {
  ZipMember m = member(std::move(name), "", ZipMethod::stored);
  m.external_attributes = folder_bit;
  return m;
}

// Text and random bytes in turn: compresses, but not to nothing, and spans several 16 KiB blocks.
std::string sample_data(std::size_t size, unsigned seed = 7) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated; another seed
  // gives a member with different contents.
  std::mt19937 random(seed);
  std::string out;
  // Appends whole chunks until there is enough, then cuts to the exact size. The first chunk is 64
  // bytes: 22 of text, the digit 0, a newline and 40 random ones; later ones grow with the digits
  // of the offset.
  while (out.size() < size) {
    out += "ravenmoor sample line " + std::to_string(out.size()) + "\n";
    for (int i = 0; i < 40; ++i) out += static_cast<char>(random() & 0xff);
  }
  out.resize(size);
  return out;
}

// Every case of a table twice: read from the archive file, then from the archive held in memory.
template <typename Case, std::size_t N>
std::vector<std::pair<const Case&, bool>> cases_and_ways(const Case (&cases)[N]) {
  // The pairs refer to the caller's table instead of copying its rows, so the table must outlive
  // the returned vector. N rows give 2N pairs, with the two ways of one row next to each other.
  std::vector<std::pair<const Case&, bool>> out;
  for (const Case& c : cases)
    for (bool in_memory : {false, true}) out.emplace_back(c, in_memory);
  return out;
}

// Lower-cases text byte by byte. The cast to unsigned char matters because tolower is undefined
// for negative values other than EOF, which a signed char can hold.
std::string fold(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Names directly inside the folder, without their paths and without descending. A set makes the
// comparison independent of the order in which the system lists them; a folder that does not exist
// throws, which fails the test.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Whole seconds since 1970, which compare directly with the literals in the tests; the epoch of
// fs::file_time_type differs between libraries. Gives -1 when stat fails, a value no test here
// expects.
std::time_t modification_time(const fs::path& file) {
  struct stat st {};
  return ::stat(file.string().c_str(), &st) == 0 ? st.st_mtime : -1;
}

// As modification_time, for the last access. Ask for it before reading the file's contents, since
// a read may move the access time forward.
std::time_t access_time(const fs::path& file) {
  struct stat st {};
  return ::stat(file.string().c_str(), &st) == 0 ? st.st_atime : -1;
}

// Sets the time zone of the process for one test.
class LocalZone {
 public:
  // The C library takes up a changed TZ reliably only after tzset. The setting holds for the whole
  // process, so two of these with different zones cannot be used side by side.
  explicit LocalZone(const char* zone) {
    // Copied into a string at once, as the pointer from getenv may stop being valid when the
    // variable changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set_environment("TZ", zone);
    ::tzset();
  }
  // Runs even when an ASSERT leaves the test early, so later tests get the old zone back. A TZ
  // that was not set is passed on as nullptr, which keeps it apart from one set to an empty value.
  ~LocalZone() {
    set_environment("TZ", saved_ ? saved_->c_str() : nullptr);
    ::tzset();
  }

 private:
  // TZ as it was before the constructor changed it; nullopt when it was not set.
  std::optional<std::string> saved_;
};

// Goes from the highest byte down, shifting as it goes: the bytes 10 02 00 00 (hex) give 0x210, or
// 528. The cast stops a byte of 0x80 or more from being sign-extended over the others. The caller
// makes sure that at + 3 lies inside b.
std::uint32_t read_le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Overwrites four bytes in place, lowest first: 0x7ffffff0 becomes f0 ff ff 7f. The length stays
// the same, so offsets found earlier still hold.
void write_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offsets of the only member's local header (0) and central directory header of an archive.
std::size_t central_header(const std::string& b) {
  // The end-of-central-directory record stands at the tail, hence the search from the back. Its
  // field at offset 16 says where the central directory begins, which with a single member is that
  // member's header.
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  return read_le32(b, end + 16);
}

// The member's data follows a local header of 30 fixed bytes, the name and the extra field, whose
// lengths are 16-bit fields at 26 and 28. An 8-byte name with no extra field puts the data at 38.
std::size_t data_offset(const std::string& b) {
  const auto le16 = [&](std::size_t at) {
    return std::size_t(static_cast<unsigned char>(b[at])) | std::size_t(static_cast<unsigned char>(b[at + 1]))
                                                                << 8;
  };
  return 30 + le16(26) + le16(28);
}

// Works on text alone and so needs no temporary folder. Separators stay as they were stored, and
// dots count as a climb only when ".." is a whole component: "..file" and "a..b/c" pass unchanged.
// In "C:/../D:/e" the drive and root go first, then the climb, then the second drive that this
// brings to the front, leaving "e".
TEST(ZipNames, CleaningRemovesDrivesRootsAndClimbs) {
  const struct {
    const char* stored;
    const char* cleaned;
  } cases[] = {
      {"C:\\tmp\\x.txt", "tmp\\x.txt"},
      {"/abs/x.txt", "abs/x.txt"},
      {"a/../../b.txt", "b.txt"},
      {"..\\b.txt", "b.txt"},
      {"C:\\b.txt", "b.txt"},
      {"sub/c.txt", "sub/c.txt"},
      {"..\\..\\other.dll", "other.dll"},
      {"\\\\server\\share\\x", "server\\share\\x"},
      {"a\\..\\b", "b"},
      {"a/..\\b", "b"},
      {"a\\../b", "b"},
      {"x/../y/../z", "z"},
      {"C:/../D:/e", "e"},  // each rule again after every removal
      {"::x", "x"},
      {"...\\x", "...\\x"},
      {"..file", "..file"},
      {"a..b/c", "a..b/c"},
      {"x/./y", "x/./y"},
      {"", ""},
      {"../", ""},
      {"..", ".."},      // not followed by a separator: left to extract, which refuses it
      {"a/..", "a/.."},  // likewise
  };
  for (const auto& c : cases) EXPECT_EQ(clean_member_name(c.stored), c.cleaned) << c.stored;
}

TEST_F(ZipOpen, GivesNothingForWhatIsNotAnArchive) {
  ASSERT_TRUE(write_zip("good.zip", {member("a.txt", sample_data(5000))}));
  const std::string good = read_bytes("good.zip");
  write_bytes("text.zip", "Zenith.exe 0123ABCD 1024\n");
  write_bytes("page.zip", "<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n");
  write_bytes("empty.zip", "");
  // The first half lacks the end-of-central-directory record, from which a reader finds everything
  // else.
  write_bytes("half.zip", good.substr(0, good.size() / 2));
  for (const char* name : {"missing.zip", "text.zip", "page.zip", "empty.zip", "half.zip", "."})
    EXPECT_EQ(ZipArchive::open(name), nullptr) << name;
  // Also shows that a failed open creates nothing: missing.zip is still missing.
  EXPECT_EQ(entries("."),
            (std::set<std::string>{"good.zip", "text.zip", "page.zip", "empty.zip", "half.zip"}));
  // The archive that half.zip was cut from does open, so the refusal above comes from the cut.
  EXPECT_NE(ZipArchive::open("good.zip"), nullptr);
}

// Indexes run from 0 to item_count() - 1. Those just outside, -1 and 2, give an empty item and
// bad_index.
TEST_F(ZipItems, IndexOutsideTheArchiveAndClose) {
  ASSERT_TRUE(write_zip("a.zip", {member("one", "1"), member("two", "2")}));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->item_count(), 2);
  EXPECT_FALSE(zip->item(-1));
  EXPECT_FALSE(zip->item(2));
  EXPECT_EQ(error_of(zip->extract(-1, "x")), ZipError::bad_index);
  EXPECT_EQ(error_of(zip->extract(2, "x")), ZipError::bad_index);
  EXPECT_EQ(zip->item(1)->name, "two");
  // Closing twice is allowed. Afterwards the count is 0, so even index 0 is out of range and gives
  // the same answers as any bad index.
  zip->close();
  zip->close();
  EXPECT_EQ(zip->item_count(), 0);
  EXPECT_FALSE(zip->item(0));
  EXPECT_EQ(error_of(zip->extract(0, "x")), ZipError::bad_index);
  // None of the refused extractions left a file "x".
  EXPECT_EQ(entries("."), std::set<std::string>{"a.zip"});
}

TEST_F(ZipItems, EntryHoldsCleanedNameAndSizes) {
  // The last two names straddle the length limit: 250 + 1 + 8 = 259 characters are accepted, 250 +
  // 1 + 9 = 260 are not. The long name costs only its own item, as the ones before it can still be
  // read.
  std::vector<ZipMember> members = {member("..\\gfx\\sample.pak", sample_data(40000)),
                                    member("stored.bin", "12345", ZipMethod::stored),
                                    member(std::string(250, 'd') + "/" + std::string(8, 'n'), "fits"),
                                    member(std::string(250, 'd') + "/" + std::string(9, 'n'), "too long")};
  ASSERT_TRUE(write_zip("a.zip", members));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  auto item = zip->item(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->index, 0);
  EXPECT_EQ(item->name, "gfx\\sample.pak");
  EXPECT_EQ(item->uncompressed_size, 40000);
  EXPECT_GT(item->compressed_size, 0);
  EXPECT_LT(item->compressed_size, 40000);
  // A stored member takes exactly as many bytes as its contents.
  EXPECT_EQ(zip->item(1)->compressed_size, 5);
  ASSERT_TRUE(zip->item(2));
  EXPECT_EQ(zip->item(2)->name.size(), zip_max_path);
  EXPECT_FALSE(zip->item(3));  // a name longer than 259 characters is refused
}

// Hosts other than Unix and OS X have their attributes in the low byte: 0x27 is 0x01 + 0x02 + 0x04
// + 0x20, so four bits come out. For those two the upper 16 bits are a file mode: one without a
// write bit, such as 0100444 or plain 0, gives read-only, 0100600 does not, and the archive bit is
// set in each such row.
TEST_F(ZipItems, AttributesFromHostAndExternalAttributes) {
  const struct {
    std::uint8_t host;
    std::uint32_t external;
    std::uint32_t attributes;
  } cases[] = {
      {zip_host::msdos, 0x00, 0},
      {zip_host::msdos, 0x01, ro},
      {zip_host::msdos, 0x02, hidden},
      {zip_host::msdos, 0x04, system_bit},
      {zip_host::msdos, 0x10, folder_bit},
      {zip_host::msdos, 0x20, archive},
      {zip_host::msdos, 0x81A40027, ro | hidden | system_bit | archive},  // high half not looked at
      {zip_host::msdos, 0xC8, 0},  // volume label and high bits dropped
      {zip_host::ntfs, 0x21, ro | archive},
      {zip_host::vfat, 0x12, hidden | folder_bit},
      {zip_host::macintosh, 0x01, ro},
      {zip_host::unix, 0100644u << 16, archive},
      {zip_host::unix, 0100444u << 16, ro | archive},
      {zip_host::unix, (040755u << 16) | 0x10, folder_bit | archive},
      {zip_host::unix, (0100644u << 16) | 0x07, archive},  // low byte not looked at
      {zip_host::unix, 0, ro | archive},
      {zip_host::osx, 0100600u << 16, archive},
      {zip_host::unix, 0120777u << 16, archive},  // a link: its entry only
  };
  std::vector<ZipMember> members;
  for (const auto& c : cases) {
    // Members are written in table order under the names m0, m1 and so on, so item i belongs to
    // cases[i].
    members.push_back(member("m" + std::to_string(members.size()), "x"));
    members.back().host = c.host;
    members.back().external_attributes = c.external;
  }
  ASSERT_TRUE(write_zip("a.zip", members));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  // An ASSERT, because the loop below indexes cases by item number and must not run past its end.
  ASSERT_EQ(zip->item_count(), static_cast<std::int32_t>(std::size(cases)));
  for (std::int32_t i = 0; i < zip->item_count(); ++i)
    EXPECT_EQ(zip->item(i)->attributes, cases[i].attributes)
        << "host " << int(cases[i].host) << " external " << std::hex << cases[i].external;
}

TEST_F(ZipItems, DosTimeIsLocalTimeTurnedIntoUtc) {
  // In a POSIX zone string the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday in March to the last one in October. Declared first, so the zone holds
  // while the archive is written, read and extracted.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ZipMember summer = member("summer", "s"), winter = member("winter", "w");
  // DOS times count in steps of two seconds, so the even 30 survives unrounded. 13:45:30 is
  // 11:45:30 UTC in July and 12:45:30 UTC in January, the two expected values below.
  summer.dos_time = dos_date_time(2021, 7, 15, 13, 45, 30);  // CEST, UTC+2
  winter.dos_time = dos_date_time(2021, 1, 15, 13, 45, 30);  // CET, UTC+1
  ASSERT_TRUE(write_zip("a.zip", {summer, winter}));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  const std::time_t expected[] = {1626349530, 1610714730};
  // With no timestamp field in the member, its single DOS time stands for all three times.
  for (std::int32_t i = 0; i < 2; ++i) {
    auto item = zip->item(i);
    EXPECT_EQ(item->modification_time, expected[i]) << i;
    EXPECT_EQ(item->access_time, expected[i]) << i;
    EXPECT_EQ(item->creation_time, expected[i]) << i;
  }
  ASSERT_TRUE(extracted(zip->extract(0, "summer")));
  EXPECT_EQ(modification_time("summer"), expected[0]);
}

TEST_F(ZipItems, ExtendedTimestampReplacesTheTimesItHolds) {
  // With local time equal to UTC, the default DOS time reads back as exactly the value of dos.
  LocalZone zone("UTC0");
  const std::time_t dos = 1577836800;  // 2020-01-01 00:00:00, the writer's default
  ZipMember all = member("all", "a"), only_modification = member("mod", "m"),
            central = member("central", "c");
  all.timestamp = ZipTimestamp{1600000000, 1600000100, 1600000200};  // central copy: modification only
  only_modification.timestamp = ZipTimestamp{1500000000, std::nullopt, std::nullopt};
  central.timestamp = ZipTimestamp{1400000000, 1400000100, std::nullopt, true};
  ASSERT_TRUE(write_zip("a.zip", {all, only_modification, central}));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  // Each time is replaced on its own: one that the timestamp leaves out falls back to the DOS
  // time, as the access and creation times of "mod" do.
  const struct {
    std::time_t modification, access, creation;
  } expected[] = {
      {1600000000, 1600000100, 1600000200}, {1500000000, dos, dos}, {1400000000, 1400000100, dos}};
  for (std::int32_t i = 0; i < 3; ++i) {
    auto item = zip->item(i);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->modification_time, expected[i].modification) << i;
    EXPECT_EQ(item->access_time, expected[i].access) << i;
    EXPECT_EQ(item->creation_time, expected[i].creation) << i;
  }
  ASSERT_TRUE(extracted(zip->extract(0, "all")));
  EXPECT_EQ(modification_time("all"), 1600000000);
  EXPECT_EQ(access_time("all"), 1600000100);
}

TEST_F(ZipExtract, StoredAndDeflatedGiveTheSameBytes) {
  // 100000 bytes are six blocks of 16384 and a rest of 1696, so both full blocks and a partial
  // last one are copied.
  const std::string data = sample_data(100000);
  ASSERT_TRUE(write_zip(
      "a.zip", {member("s.bin", data, ZipMethod::stored), member("d.bin", data),
                member("e0", "", ZipMethod::stored), member("e8", ""), member("sub/c.txt", "in sub")}));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  // e0 and e8 have nothing to write, yet a file must appear for each. sub/c.txt has no folder
  // member before it, so extraction has to make "sub" itself.
  for (std::int32_t i = 0; i < zip->item_count(); ++i)
    EXPECT_TRUE(extracted(zip->extract(i, zip->item(i)->name))) << i;
  EXPECT_EQ(read_bytes("s.bin"), data);
  EXPECT_EQ(read_bytes("d.bin"), data);
  EXPECT_EQ(read_bytes("e0"), "");
  EXPECT_EQ(read_bytes("e8"), "");
  EXPECT_TRUE(fs::is_directory("sub"));
  EXPECT_EQ(read_bytes("sub/c.txt"), "in sub");
  EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "s.bin", "d.bin", "e0", "e8", "sub"}));
  EXPECT_EQ(entries("sub"), std::set<std::string>{"c.txt"});
}

TEST_F(ZipExtract, FolderMemberCreatesFoldersOnly) {
  // Marked as a folder by its Unix mode alone: the name has no trailing separator and the low byte
  // of the attributes is 0.
  ZipMember unix_folder = member("udir", "", ZipMethod::stored);
  unix_folder.host = zip_host::unix;
  unix_folder.external_attributes = 040755u << 16;
  ASSERT_TRUE(write_zip("a.zip", {folder_member("dir/"), unix_folder, member("plain/", "")}));
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(extracted(zip->extract(0, "dir/")));
  // The target need not match the stored name, and missing parent folders are made along with the
  // last one.
  EXPECT_TRUE(extracted(zip->extract(0, "made\\deeper")));
  EXPECT_TRUE(extracted(zip->extract(1, "udir")));
  EXPECT_TRUE(extracted(zip->extract(2, "plain/")));  // a name ending in a separator
  for (const char* f : {"dir", "made", "made/deeper", "udir", "plain"}) EXPECT_TRUE(fs::is_directory(f)) << f;
  EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "dir", "made", "udir", "plain"}));
  EXPECT_EQ(entries("made"), std::set<std::string>{"deeper"});
  EXPECT_TRUE(entries("made/deeper").empty());
}

TEST_F(ZipExtract, RelativeTargetsUseTheFolderOfOpenAndAbsoluteOnesDoNot) {
  ASSERT_TRUE(write_zip("a.zip", {member("x.txt", "X"), member("y.txt", "Y")}));
  fs::create_directory("base");
  fs::create_directory("elsewhere");
  fs::current_path("base");
  // The folder that relative targets are joined to, with its separator, kept for the length
  // calculation at the end.
  const std::string base = fs::current_path().string() + "/";
  auto zip = ZipArchive::open("../a.zip");
  ASSERT_NE(zip, nullptr);
  // Moving away after the open shows that the archive remembers the folder it was opened from;
  // otherwise the files would land in "elsewhere", which must stay empty.
  fs::current_path("../elsewhere");
  EXPECT_TRUE(extracted(zip->extract(0, "x.txt")));
  EXPECT_TRUE(extracted(zip->extract(0, "gfx\\x.txt")));
  std::string absolute = (folder.path() / "abs" / "deep" / "y.txt").string();
  std::replace(absolute.begin(), absolute.end(), '/', '\\');  // "\" separators become the system's
  EXPECT_TRUE(extracted(zip->extract(1, absolute)));
  fs::current_path(folder.path());
  EXPECT_EQ(read_bytes("base/x.txt"), "X");
  EXPECT_EQ(read_bytes("base/gfx/x.txt"), "X");
  EXPECT_EQ(read_bytes("abs/deep/y.txt"), "Y");
  EXPECT_TRUE(entries("elsewhere").empty());
  // The limit applies to the joined path, not to the name given. If base has 40 characters, 220
  // letters follow and the path has 260, one more than allowed.
  EXPECT_EQ(error_of(zip->extract(0, std::string(zip_max_path + 1 - base.size(), 'n'))),
            ZipError::cannot_create);
}

TEST_F(ZipExtract, ReplacesAnExistingFileEvenAReadOnlyOne) {
  // Being read-only must not get in the way of setting the file's time, so this member has both a
  // read-only attribute and a timestamp to check.
  ZipMember read_only = member("r.txt", "new read-only");
  read_only.external_attributes = ro;
  read_only.timestamp = ZipTimestamp{1600000000, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_zip("a.zip", {member("w.txt", "new writable"), read_only}));
  write_bytes("w.txt", "old");
  write_bytes("r.txt", "old");
  // Taking away the write permission of owner, group and others makes the old file read-only
  // before the archive replaces it.
  fs::permissions("r.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(extracted(zip->extract(0, "w.txt")));
  EXPECT_TRUE(extracted(zip->extract(1, "r.txt")));
  EXPECT_TRUE(extracted(zip->extract(1, "r.txt")));  // again, over the file it made read-only
  EXPECT_EQ(read_bytes("w.txt"), "new writable");
  EXPECT_EQ(read_bytes("r.txt"), "new read-only");
  EXPECT_NE(fs::status("w.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::status("r.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(modification_time("r.txt"), 1600000000);
  EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "w.txt", "r.txt"}));
}

TEST_F(ZipExtract, LinkAtTheTargetIsReplacedNotFollowed) {
  ASSERT_TRUE(write_zip("a.zip", {member("t.txt", "from the archive")}));
  write_bytes("real.txt", "original");
  // The overload with an error code turns a system without links into a skipped test; the plain
  // overload would throw. Once this link exists, the second one can use the throwing form.
  std::error_code made;
  fs::create_symlink("real.txt", "link.txt", made);
  // Windows lets only privileged users make links, and mingw's library makes none at all.
  if (made) GTEST_SKIP() << "symbolic links cannot be made here: " << made.message();
  // Points into a folder that does not exist, so writing through the link could not succeed.
  fs::create_symlink("outside/nothing.txt", "dangling.txt");
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(extracted(zip->extract(0, "link.txt")));
  EXPECT_TRUE(extracted(zip->extract(0, "dangling.txt")));
  for (const char* f : {"link.txt", "dangling.txt"}) {
    // is_symlink looks at the name itself, while read_bytes would follow a link and could not tell
    // a new file from a written-through one.
    EXPECT_FALSE(fs::is_symlink(f)) << f;
    EXPECT_EQ(read_bytes(f), "from the archive") << f;
  }
  EXPECT_EQ(read_bytes("real.txt"), "original");
  EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "real.txt", "link.txt", "dangling.txt"}));
}

TEST_F(ZipExtract, FailedMemberLeavesTheTargetAsItWasAndNothingBehind) {
  const std::string data = sample_data(60000);
  const std::string half = data.substr(0, data.size() / 2);
  const std::string deflated = deflate_raw(data);
  // Makes a member whose declared CRC-32 and size are chosen apart from its bytes, so the headers
  // can contradict the data.
  auto raw = [](std::string name, std::string bytes, ZipMethod method, std::uint32_t crc,
                std::uint64_t size) {
    ZipMember m = member(std::move(name), std::move(bytes), method);
    m.raw = ZipDeclared{crc, size};
    return m;
  };
  ZipMember encrypted = member("keep.txt", data);
  encrypted.password = "secret";
  // 0120777 is the Unix mode of a symbolic link, whose data is the path it points to.
  ZipMember link = member("keep.txt", "real.txt", ZipMethod::stored);
  link.host = zip_host::unix;
  link.external_attributes = 0120777u << 16;
  // In the two "longer than declared" rows the size and CRC-32 are those of the first 30000 bytes.
  // A reader that stopped there would find both correct, so only noticing the surplus data reveals
  // the damage. patch, when given, edits the finished archive's bytes.
  const struct {
    const char* what;
    ZipMember member;
    ZipError result;
    std::function<void(std::string&)> patch;
  } cases[] = {
      {"CRC-32 mismatch", raw("keep.txt", deflated, ZipMethod::deflated, crc32_of(data) ^ 1, data.size()),
       ZipError::damaged, nullptr},
      {"deflate data cut short",
       raw("keep.txt", deflated.substr(0, deflated.size() / 2), ZipMethod::deflated, crc32_of(data),
           data.size()),
       ZipError::damaged, nullptr},
      {"deflate data longer than declared",
       raw("keep.txt", deflated, ZipMethod::deflated, crc32_of(half), half.size()), ZipError::damaged,
       nullptr},
      {"stored data longer than declared",
       raw("keep.txt", data, ZipMethod::stored, crc32_of(half), half.size()), ZipError::damaged, nullptr},
      {"stored data shorter than declared",
       raw("keep.txt", half, ZipMethod::stored, crc32_of(data), data.size()), ZipError::damaged, nullptr},
      {"bytes flipped in the deflate data", member("keep.txt", data), ZipError::damaged,
       [](std::string& b) {
         // Inverts 40 bytes well inside the compressed data and leaves the headers as they are, so
         // the archive still opens and lists its member.
         for (std::size_t at = data_offset(b) + 100; at < data_offset(b) + 140; ++at)
           b[at] = static_cast<char>(~b[at]);
       }},
      {"data running past the end of the archive file", member("keep.txt", data, ZipMethod::stored),
       ZipError::damaged,
       [](std::string& b) {
         // Compressed and uncompressed size are at 18 and 22 in the local header and at 20 and 24
         // in the central one. All four get the same value, so the headers agree with each other
         // and only the end of the archive contradicts them.
         for (std::size_t at :
              {std::size_t(18), std::size_t(22), central_header(b) + 20, central_header(b) + 24})
           write_le32(b, at, 0x7ffffff0);
       }},
      {"encrypted", encrypted, ZipError::encrypted, nullptr},
      {"symbolic link", link, ZipError::unsupported, nullptr},
  };
  // Read from the file and from memory (as a small archive that was downloaded is): the same refusals.
  for (const auto& [c, in_memory] : cases_and_ways(cases)) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(in_memory ? "from memory" : "from the file");
    ASSERT_TRUE(write_zip("bad.zip", {c.member}));
    // A row with nullptr gives an empty std::function, which tests false; calling it would throw.
    if (c.patch) {
      std::string bytes = read_bytes("bad.zip");
      c.patch(bytes);
      write_bytes("bad.zip", bytes);
    }
    write_bytes("keep.txt", "old contents");
    // An hour in the past, so that rewriting the file, even with the same contents, would show in
    // its time. The value is then read back because the file system may have rounded it.
    fs::last_write_time("keep.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time("keep.txt");
    // Declared before zip and so destroyed after it: the bytes stay in place for as long as the
    // archive that was opened on them.
    const std::string held = in_memory ? read_bytes("bad.zip") : "";
    auto zip = in_memory ? ZipArchive::open_memory(held) : ZipArchive::open("bad.zip");
    ASSERT_NE(zip, nullptr);
    // Opening and listing succeed for each row; the refusal has to come from extract.
    ASSERT_TRUE(zip->item(0));
    EXPECT_EQ(error_of(zip->extract(0, zip->item(0)->name)), c.result);
    EXPECT_EQ(read_bytes("keep.txt"), "old contents");
    EXPECT_EQ(fs::last_write_time("keep.txt"), before);
    EXPECT_FALSE(fs::is_symlink("keep.txt"));
    EXPECT_EQ(entries("."), (std::set<std::string>{"bad.zip", "keep.txt"}));
  }
}

TEST_F(ZipExtract, CheckedMemberLandsOnlyWithTheSizeAndHashAskedFor) {
  const std::string data = sample_data(40000);
  // The hash is taken over the uncompressed contents, with seed 0, and in the spelling that
  // hash_text gives; a row below shows that the comparison minds upper and lower case.
  const std::string hash = hash_text(murmur3_x86_32(data.data(), data.size(), 0));
  ASSERT_TRUE(write_zip("a.zip", {member("keep.txt", data)}));
  auto check = [](std::uint64_t max, std::optional<std::uint64_t> size, std::string h) {
    ZipCheck c;
    c.max_size = max;
    c.size = size;
    c.hash = std::move(h);
    return c;
  };
  // max_size is an inclusive bound: 40000 bytes pass with a limit of 40000 and fail with 39999 as
  // too_large. size is an exact demand, and missing it counts as wrong_content. A default ZipCheck
  // demands nothing.
  const struct {
    const char* what;
    ZipCheck check;
    std::optional<ZipError> result;  // nothing: the member lands
  } cases[] = {
      {"another hash", check(data.size(), data.size(), "0BADBEEF"), ZipError::wrong_content},
      {"the hash in lower case", check(data.size(), data.size(), fold(hash)), ZipError::wrong_content},
      {"another size", check(data.size(), data.size() - 1, hash), ZipError::wrong_content},
      {"larger than allowed", check(data.size() - 1, std::nullopt, ""), ZipError::too_large},
      {"no bound at all", ZipCheck{}, std::nullopt},
      {"the size and hash asked for", check(data.size(), data.size(), hash), std::nullopt},
  };
  for (const auto& [c, in_memory] : cases_and_ways(cases)) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(in_memory ? "from memory" : "from the file");
    // Put back on each pass; otherwise a later row could pass on the file that an earlier one had
    // landed.
    write_bytes("keep.txt", "old contents");
    const std::string held = in_memory ? read_bytes("a.zip") : "";
    auto zip = in_memory ? ZipArchive::open_memory(held) : ZipArchive::open("a.zip");
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(error_of(zip->extract(0, "keep.txt", c.check)), c.result);
    EXPECT_EQ(read_bytes("keep.txt"), c.result ? "old contents" : data);
    EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "keep.txt"}));
  }
}

TEST_F(ZipExtract, FileThatCannotBeCreatedReportsTheSystemsWords) {
  ASSERT_TRUE(write_zip("a.zip", {member("t.txt", "data")}));
  // A folder with something in it cannot simply be removed or replaced by a file, so creating the
  // target has to fail.
  fs::create_directories("taken/by/a/folder");
  auto zip = ZipArchive::open("a.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(error_of(zip->extract(0, "taken")), ZipError::cannot_create);
  // Only the presence of a text is checked, as its wording depends on the system.
  EXPECT_NE(zip->system_error(), "");
  EXPECT_TRUE(fs::is_directory("taken/by/a/folder"));
}

// Each member's contents are its own stored name, so a file found in "base" tells which member it
// came from. The first six names become plain ones through cleaning; ".." and "x/.." pass through
// it unchanged and must be refused by extract.
TEST_F(ZipExtract, HostileNamesStayInsideTheBaseFolder) {
  const char* names[] = {"../../escape1.txt",      "..\\escape2.txt",  "/abs3.txt", "C:\\drive4.txt",
                         "a/../../../escape5.txt", "ok/../../six.txt", "..",        "x/.."};
  std::vector<ZipMember> members;
  for (const char* n : names) members.push_back(member(n, n));
  ASSERT_TRUE(write_zip("a.zip", members));
  // One level below the temporary folder, so a file that climbs a single step shows up in the
  // listing of that folder.
  fs::create_directory("base");
  fs::current_path("base");
  auto zip = ZipArchive::open("../a.zip");
  ASSERT_NE(zip, nullptr);
  std::vector<std::optional<ZipError>> results;
  for (std::int32_t i = 0; i < zip->item_count(); ++i)
    results.push_back(error_of(zip->extract(i, zip->item(i)->name)));
  fs::current_path(folder.path());
  const std::vector<std::optional<ZipError>> expected(6, std::nullopt);
  EXPECT_EQ(std::vector<std::optional<ZipError>>(results.begin(), results.begin() + 6), expected);
  EXPECT_EQ(results[6], ZipError::cannot_create);
  EXPECT_EQ(results[7], ZipError::cannot_create);
  EXPECT_EQ(read_bytes("base/escape1.txt"), names[0]);
  EXPECT_EQ(read_bytes("base/six.txt"), names[5]);
  EXPECT_EQ(entries("."), (std::set<std::string>{"a.zip", "base"}));
  // "ok" is absent too: a folder that the name climbs out of again is not made on the way.
  EXPECT_EQ(entries("base"), (std::set<std::string>{"escape1.txt", "escape2.txt", "abs3.txt", "drive4.txt",
                                                    "escape5.txt", "six.txt"}));
}

// Random damage anywhere in an archive: no crash (the sanitizer build watches), nothing outside the
// base folder, and every file inside it one that an extraction reported as written.
TEST_F(ZipExtract, DamagedArchivesNeverWriteOutsideTheBaseFolder) {
  // The members cover different paths through the reader: a timestamp field, deflated data, stored
  // data, a folder and a name that climbs.
  ZipMember with_times = member("d/one.txt", sample_data(3000, 1));
  with_times.timestamp = ZipTimestamp{1600000000, 1600000100, 1600000200};
  ASSERT_TRUE(write_zip("m.zip", {with_times, member("two.bin", sample_data(700, 2), ZipMethod::stored),
                                  folder_member("f/"), member("../three.txt", "three")}));
  const std::string original = read_bytes("m.zip");
  fs::create_directory("base");
  // An absolute path, since it is used after the current directory has changed and as the start of
  // the paths compared at the end.
  const fs::path base = fs::canonical("base");
  // Gathered over the rounds, because files from earlier rounds stay in "base" and must still be
  // accounted for at the end.
  std::set<fs::path> written;
  // A fixed seed, so each run does the same damage and a failure comes back.
  std::mt19937 random(1234);
  for (int round = 0; round < 400; ++round) {
    std::string bytes = original;
    // Overwrites one to four bytes, each at a random place, starting from the intact archive so
    // that damage does not pile up over the rounds.
    for (unsigned n = 1 + random() % 4; n > 0; --n)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    write_bytes("m.zip", bytes);
    // Comes before the open, because relative targets go to the folder that was current then.
    fs::current_path(base);
    if (auto zip = ZipArchive::open("../m.zip")) {
      for (std::int32_t i = 0; i < zip->item_count(); ++i) {
        const auto item = zip->item(i);
        // Damage can make a name unusable, which leaves the item empty, or make the extraction
        // fail; neither counts as written, and the remaining members are still tried.
        if (!item || !zip->extract(i, item->name)) continue;
        // Uses the name as read from the damaged archive, since that is where the file went.
        // Native separators and normalising give it the same form as the paths listed below.
        written.insert((base / platform::native_path(item->name)).lexically_normal());
      }
    }
    fs::current_path(folder.path());
  }
  EXPECT_GT(written.size(), 3u);  // the damage leaves enough intact for extractions to succeed
  EXPECT_EQ(entries("."), (std::set<std::string>{"base", "m.zip"}));
  // Folders are passed over, as they may be made as parents of a file without being reported
  // themselves.
  for (const auto& e : fs::recursive_directory_iterator(base))
    if (!e.is_directory()) EXPECT_EQ(written.count(e.path().lexically_normal()), 1u) << e.path();
}

}  // namespace
