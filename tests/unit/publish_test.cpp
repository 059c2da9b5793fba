/*
 * Runs the publishing code on a small game folder built in a temporary directory and checks the
 * manifest, archives and chunk indexes it leaves in the output tree. The fixture owns the folders
 * and one set of options; a test edits files or options and calls run again, so a later run works
 * on the output of the earlier one. Results are read back through the launcher's own manifest
 * parser and zip reader, or through minizip where raw header fields matter. Refusals and failures
 * midway are judged by comparing snapshots of the tree taken before and after. The last tests call
 * the name rules, the command line parser and the exit status mapping directly, without a folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apply/zip_archive.h"
#include "publish/command_line.h"
#include "publish/names.h"
#include "publish/output_files.h"
#include "publish/publish.h"
#include "support/error_words.h"
#include "support/pack_like.h"
#include "support/temp_folder.h"
#include "update/chunk_index.h"
#include "update/chunk_inflate.h"
#include "update/hash.h"
#include "update/manifest.h"

namespace fs = std::filesystem;
using publish::Action;
using publish::PublishOptions;
using publish::PublishReport;
using Published = Result<PublishReport, publish::Error>;

namespace {

// Text that compresses well, like scripts, tables and localisation files.
std::string text_like(std::size_t size, unsigned seed) {
  // The draw below is taken modulo 10, the number of entries here, so the two have to change
  // together.
  static const char* const words[] = {"sword", "shield", "quest", "raven", "moor",
                                      "gold",  "\n",     "=",     "42",    "npc"};
  // A fixed seed makes the text the same on every run, and two seeds give two texts of the same
  // size. Tests use that to change a file's content without changing its length.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += std::string(words[rng() % 10]) + ' ';
  // The loop stops after a whole word and a blank, so it can overshoot. Cutting here makes the
  // size exact, which the tests at the chunking threshold depend on: one byte more or less changes
  // how a file is packed.
  out.resize(size);
  return out;
}

// Bytes that do not compress, like textures and sounds already packed.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Each draw gives 32 bits and the cast keeps the lowest eight, so one draw makes one byte.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Sets access and modification time to the same whole second, with the nanoseconds left at zero.
// The assertion returns from this helper only: after a failure the calling test is marked as
// failed but carries on.
void set_mtime(const fs::path& file, std::time_t t) {
  struct timespec times[2]{};
  times[0].tv_sec = times[1].tv_sec = t;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Every entry below a folder with what identifies its version: a rewritten file gets a new inode.
// A folder's own time is left out: temporary files coming and going change it.
struct EntryState {
  bool folder = false;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::string content;  // of files small enough to read whole
  // Compares every field, so a file rewritten with identical bytes still counts as changed through
  // its inode or its time.
  bool operator==(const EntryState&) const = default;
};
using Snapshot = std::map<std::string, EntryState>;

// Maps each path below root to its state. Walking stops at the first error instead of throwing, so
// a folder that does not exist gives an empty map, and two snapshots of it compare equal.
Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry is read with lstat, so a symbolic link is recorded as the link itself and what it
    // points to is not looked at.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    EntryState e;
    e.folder = S_ISDIR(st.st_mode);
    e.inode = st.st_ino;
    if (!e.folder)
      e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.size = st.st_size;
    // Content is kept for regular files below 16 MiB. The sparse 2 GiB file of one refusal case is
    // therefore compared by inode, time and size alone, and is not loaded into memory.
    if (S_ISREG(st.st_mode) && st.st_size < (16 << 20)) e.content = read_bytes(it->path());
    s[it->path().lexically_relative(root).generic_string()] = e;
  }
  return s;
}

// Lists whatever in the tree carries the tool's temporary name. A missing root gives an empty
// list, so a test that relies on emptiness also has to know that the output exists.
std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (publish::is_temporary_name(it->path().filename().native())) found.push_back(it->path().string());
  return found;
}

// A game folder, a launcher and an output folder in a fresh temporary folder.
struct PublishTest : InTempFolder {
  // These paths can be built from folder because it belongs to the base class, which is
  // constructed before the members here.
  fs::path root = folder.path();
  fs::path game = folder.path() / "game";
  fs::path out = folder.path() / "out";
  fs::path launcher = folder.path() / "launcher.exe";
  PublishOptions options;
  // A shared_ptr<void> takes an object of any type and still destroys it as what it was. The case
  // of an output folder in use parks its lock here, so that the lock outlives the setup function
  // and is still held when the run starts.
  std::shared_ptr<void> hold;  // whatever a case keeps alive while it runs

  // The output folder is deliberately not created: a first run has to make it, and one test checks
  // that a refused first run leaves none behind. Version 42 is what the manifest and warning
  // checks expect unless a test sets another.
  PublishTest() {
    fs::create_directories(game);
    write_bytes(launcher, "MZ" + text_like(20000, 99));
    options.game_folder = game;
    options.output_folder = out;
    options.launcher = launcher;
    options.version = 42;
    options.jobs = 2;
  }

  // Tests pass nested paths such as "data/deep/er/empty.bin" without making the folders first, so
  // this relies on write_bytes to create missing parents.
  void put(const std::string& path, const std::string& bytes) { write_bytes(game / path, bytes); }

  // Options are read at the time of the call, so a test changes them between two runs to model the
  // operator's next publication.
  Published run(publish::PublishListener* listener = nullptr) { return publish::publish(options, listener); }
};

// ---------------------------------------------------------------------------------------------------
// What is published reads back through the launcher's own manifest parser and zip reader.

TEST_F(PublishTest, ManifestAndArchivesReadBackThroughTheLauncher) {
  struct File {
    std::string path, bytes;
    bool compressible;
  };
  // Small limit: the two large files take the streaming path (several 1 MiB blocks), the rest the
  // in-memory one; random data is stored, text deflated.
  options.whole_file_limit = 1 << 20;
  // The flag says which size check applies further down. The empty file and the one-byte file are
  // marked false because no compressed size could be below half of theirs: 0 < 0 / 2 and 1 < 1 / 2
  // are both false. They are expected to be stored, with equal sizes.
  const std::vector<File> files = {
      {"Zenith.exe", "MZ" + text_like(5000, 1), true},
      {"gfx/sample.pak", text_like(300000, 2), true},
      {"sfx/theme.ogg", random_bytes(200000, 3), false},
      {"data/deep/er/empty.bin", "", false},
      {"data/world.tbl", text_like((3 << 20) + 123, 4), true},
      {"data/movie.bik", random_bytes((2 << 20) + 7, 5), false},
      {"a b.txt", "x", false},
  };
  // Each file gets its own second, the first 1'600'000'000, the second 1'600'000'001 and so on. A
  // mix-up of times between members would therefore show in the check against the file's position
  // in the list.
  std::time_t mtime = 1'600'000'000;
  for (const auto& f : files) {
    put(f.path, f.bytes);
    set_mtime(game / f.path, mtime++);
  }
  set_mtime(launcher, 1'500'000'000);

  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  EXPECT_EQ(report->rows, files.size());

  const std::string text = read_bytes(out / "Patch.txt");
  EXPECT_TRUE(text.starts_with("launcher.ver*42\nravenmoor.launcher_2.exe*" + hash_file(launcher.string()) +
                               "*" + std::to_string(fs::file_size(launcher)) + "\n"))
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);

  PatchManifest manifest;
  ASSERT_TRUE(manifest.parse_manifest((out / "Patch.txt").string()));
  EXPECT_EQ(manifest.launcher_ver, 42);
  EXPECT_EQ(manifest.launcher_hash, hash_file(launcher.string()));
  // The launcher's row is not among these: the parser puts it in launcher_hash, so the rows match
  // the game files one to one.
  ASSERT_EQ(manifest.rows.size(), files.size());
  std::vector<std::string> sorted_paths;
  for (const auto& f : files) sorted_paths.push_back(f.path);
  // Plain byte order, in which capitals come before small letters: "Zenith.exe" is first, then "a
  // b.txt", then the "data/" files. The loop below pairs row i with sorted path i, so the manifest
  // has to use this same order.
  std::sort(sorted_paths.begin(), sorted_paths.end());

  // Byte for byte: the version, the launcher's row, the files sorted by path, LF line ends; and the
  // launcher's writer gives back these very bytes from what its reader made of them.
  std::string expected = "launcher.ver*42\nravenmoor.launcher_2.exe*" + hash_file(launcher.string()) + "*" +
                         std::to_string(fs::file_size(launcher)) + "\n";
  for (const auto& path : sorted_paths)
    expected += path + "*" + hash_file((game / path).string()) + "*" +
                std::to_string(fs::file_size(game / path)) + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(format_manifest(manifest), text);

  fs::create_directories(folder.path() / "extracted");
  for (std::size_t i = 0; i < manifest.rows.size(); ++i) {
    const PatchEntry& row = manifest.rows[i];
    const std::string path = sorted_paths[i];
    SCOPED_TRACE(path);
    const auto file = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == path; });
    // The parser keeps paths with backslashes, so the comparison goes through FilePath and not
    // through the text written in the manifest.
    EXPECT_TRUE(row.path.equals(FilePath(path)));
    EXPECT_EQ(row.expected_hash, hash_file((game / path).string()));
    EXPECT_EQ(row.size, file->bytes.size());

    auto zip = ZipArchive::open((out / (path + ".zip")).string());
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip->item_count(), 1);
    const auto item = zip->item(0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, fs::path(path).filename().string());
    EXPECT_EQ(item->modification_time, 1'600'000'000 + (file - files.begin()));
    EXPECT_EQ(item->uncompressed_size, static_cast<std::int32_t>(file->bytes.size()));
    if (file->compressible)
      EXPECT_LT(item->compressed_size, item->uncompressed_size / 2);
    else
      EXPECT_EQ(item->compressed_size, item->uncompressed_size);  // stored
    // Targets are named by row number, which keeps them in one flat folder, so nested paths need
    // no folders of their own here.
    const fs::path target = folder.path() / "extracted" / std::to_string(i);
    ASSERT_TRUE(zip->extract(0, target.string()).ok());
    // Compared inside EXPECT_TRUE, so a mismatch in a file of several megabytes does not print
    // both contents.
    EXPECT_TRUE(read_bytes(target) == file->bytes);
  }

  auto zip = ZipArchive::open((out / "ravenmoor.launcher_2.exe.zip").string());
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->item_count(), 1);
  EXPECT_EQ(zip->item(0)->name, "ravenmoor.launcher_2.exe");
  EXPECT_EQ(zip->item(0)->modification_time, 1'500'000'000);
  const fs::path target = folder.path() / "extracted" / "launcher";
  ASSERT_TRUE(zip->extract(0, target.string()).ok());
  EXPECT_EQ(read_bytes(target), read_bytes(launcher));
  EXPECT_TRUE(temporary_files(out).empty());
}

// The header fields the launcher turns into file times and attributes, read without its reader.
// A file written chunk by chunk carries the same as one deflated whole.
TEST_F(PublishTest, MemberCarriesExtendedTimestampDosTimeAndArchiveAttribute) {
  const std::time_t mtime = 1'700'000'001;  // odd: MS-DOS time keeps even seconds only
  // With this limit sample.pak, at 1000 bytes, is deflated whole and large.pak, at 300000, goes in
  // chunks. The index file asserted below proves that both ways of writing were really taken
  // before their headers are compared.
  options.chunked_from = 100000;
  put("gfx/sample.pak", text_like(1000, 1));
  put("gfx/large.pak", text_like(300000, 2));
  set_mtime(game / "gfx/sample.pak", mtime);
  set_mtime(game / "gfx/large.pak", mtime);
  ASSERT_TRUE(run().ok());
  ASSERT_TRUE(fs::exists(out / "gfx/large.pak.zip.chunks"));

  for (const std::string member : {"sample.pak", "large.pak"}) {
    SCOPED_TRACE(member);
    unzFile zip = unzOpen64((out / "gfx" / (member + ".zip")).c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    unz_file_info64 info{};
    char name[64];
    unsigned char central_extra[64];
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, central_extra, sizeof central_extra,
                                      nullptr, 0),
              UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    unsigned char local_extra[64];
    // The local extra field can only be read while the member is open, hence the open before and
    // the close after. It is a separate copy from the one in the central directory, and both are
    // checked.
    const int local_size = unzGetLocalExtrafield(zip, local_extra, sizeof local_extra);
    unzCloseCurrentFile(zip);
    unzClose(zip);

    // The lengths are passed explicitly because the first part contains a zero byte, at which a
    // plain C string would end after three characters. The size byte 5 covers one flag byte and
    // the four bytes of the time, lowest first, so the whole field is 9 bytes.
    const std::string ut =
        std::string("UT\x05\x00\x01", 5) + std::string("\x01\xF1\x53\x65", 4);  // 0x6553F101
    EXPECT_EQ(std::string(reinterpret_cast<char*>(central_extra), info.size_file_extra), ut);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(local_extra), static_cast<std::size_t>(local_size)), ut);
    EXPECT_EQ(info.compression_method, 8u);
    EXPECT_EQ(info.version >> 8, 0u);  // made on MS-DOS: the low byte of the attributes counts
    EXPECT_EQ(info.external_fa, 0x20u);
    // MS-DOS times carry no time zone and hold local time, so the expected fields are worked out
    // with the zone of the machine running the test.
    std::tm local{};
    localtime_r(&mtime, &local);
    EXPECT_EQ(info.tmu_date.tm_year, static_cast<uInt>(local.tm_year + 1900));
    // minizip counts months from 0 as std::tm does, but gives the year in full, which is why only
    // the year is adjusted.
    EXPECT_EQ(info.tmu_date.tm_mon, static_cast<uInt>(local.tm_mon));
    EXPECT_EQ(info.tmu_date.tm_mday, static_cast<uInt>(local.tm_mday));
    EXPECT_EQ(info.tmu_date.tm_hour, static_cast<uInt>(local.tm_hour));
    EXPECT_EQ(info.tmu_date.tm_min, static_cast<uInt>(local.tm_min));
    // The chosen time ends in second 21, so the header has to say 20.
    EXPECT_EQ(info.tmu_date.tm_sec, static_cast<uInt>(local.tm_sec - local.tm_sec % 2));
    EXPECT_EQ(std::string(name), member);
  }
}

// ---------------------------------------------------------------------------------------------------
// Large files: deflated chunk by chunk, with the index of their chunks beside the archive.

std::string pack_text(std::size_t size, std::uint64_t seed) {
  const std::vector<std::uint8_t> bytes = pack_like(size, seed);
  return {bytes.begin(), bytes.end()};
}

// The index beside an archive, checked against the archive read without the tool's code: it parses,
// it is of the member's size, its ranges tile the member's data and every chunk inflates alone.
ChunkIndex expect_index_fits(const fs::path& archive) {
  // The checks here are EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value. An index that does not parse therefore needs the explicit return below, which hands
  // back an empty one after the failure is recorded.
  const auto index = parse_chunk_index(read_bytes(archive.string() + ".chunks"));
  EXPECT_TRUE(index.ok()) << index.error();
  if (!index) return {};
  unzFile zip = unzOpen64(archive.c_str());
  EXPECT_NE(zip, nullptr);
  unz_file_info64 info{};
  EXPECT_EQ(unzGoToFirstFile(zip), UNZ_OK);
  EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
  unzClose(zip);
  EXPECT_EQ(index->size, info.uncompressed_size);
  const std::string bytes = read_bytes(archive);
  // The single member's data follows its local header at the archive's start.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
  };
  // A local header has 30 fixed bytes, then the name and the extra field, whose lengths are stored
  // at offsets 26 and 28. For "world.pak" with the 9-byte time field this gives 30 + 9 + 9 = 48 as
  // the first byte of packed data.
  const std::uint64_t begin = 30 + u16(26) + u16(28);
  // The packed size is the one from the central directory, so this does not depend on what the
  // local header says about sizes.
  const std::uint64_t end = begin + info.compressed_size;
  EXPECT_TRUE(check_packed_ranges(*index, begin, end).ok());
  EXPECT_FALSE(index->chunks.empty());
  // The guard keeps front and back from being called on an empty list, since the EXPECT above does
  // not stop the function. The 2 taken from the end is the size of an empty deflate block with
  // fixed codes: 3 header bits and a 7-bit end code make 10 bits, filled up to two bytes.
  if (!index->chunks.empty()) {
    EXPECT_EQ(index->chunks.front().packed_offset, begin);
    // Only the empty final block follows the last chunk.
    EXPECT_EQ(index->chunks.back().packed_offset + index->chunks.back().packed_length, end - 2);
  }
  for (const ChunkEntry& chunk : index->chunks) {
    const auto* packed = reinterpret_cast<const std::uint8_t*>(bytes.data() + chunk.packed_offset);
    // Only this chunk's packed bytes are handed over, so a chunk that refers back to data in an
    // earlier one cannot be unpacked to the expected length and hash.
    const auto alone = inflate_chunk({packed, chunk.packed_length}, chunk.length, chunk.hash);
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(alone.ok()) << chunk.offset << ": " << alone.error();
  }
  return *index;
}

// Asks the shell whether it can find a command. The checks with other zip readers are left out on
// a machine without them, so a pass there says less.
bool installed(const std::string& command) {
  return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns a pointer into the report's own list, or nullptr when the path is not in it. It is valid
// only as long as that report: assigning the next run's result to the same variable ends it, so it
// has to be looked up again after each run.
const publish::FileReport* report_of(const PublishReport& report, const std::string& path) {
  for (const auto& f : report.files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST_F(PublishTest, LargeFilesGoInChunksWithAnIndexThatFitsTheirArchive) {
  // The limit is inclusive. The file of exactly 1048576 bytes gets an index, while small.tbl with
  // 1048575 does not.
  options.chunked_from = 1 << 20;
  const std::string large = pack_text((3 << 20) + 17, 1);
  const std::string at_size = pack_text(1 << 20, 2);
  put("data/world.pak", large);
  put("data/edge.pak", at_size);
  put("data/small.tbl", text_like((1 << 20) - 1, 3));
  write_bytes(launcher, "MZ" + pack_text(2 << 20, 4));  // the launcher's update always travels whole

  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  EXPECT_FALSE(fs::exists(out / "data/small.tbl.zip.chunks"));
  EXPECT_FALSE(fs::exists(out / "ravenmoor.launcher_2.exe.zip.chunks"));
  for (const auto& [path, bytes] :
       std::map<std::string, std::string>{{"data/world.pak", large}, {"data/edge.pak", at_size}}) {
    SCOPED_TRACE(path);
    const fs::path archive = out / (path + ".zip");
    const ChunkIndex index = expect_index_fits(archive);
    EXPECT_EQ(index.size, bytes.size());

    auto zip = ZipArchive::open(archive.string());
    ASSERT_TRUE(zip);
    const fs::path target = folder.path() / "extracted.bin";
    ASSERT_TRUE(zip->extract(0, target.string(), {.size = bytes.size()}).ok());
    EXPECT_TRUE(read_bytes(target) == bytes);

    const publish::FileReport* row = report_of(*report, path);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->chunked);
    EXPECT_EQ(row->chunks, index.chunks.size());
    // The output folder was empty before this run, so there was no earlier archive to take chunks
    // from.
    EXPECT_EQ(row->chunks_reused, 0u);
    EXPECT_EQ(row->index_size, fs::file_size(archive.string() + ".chunks"));

    // Other zip readers take the member as an ordinary deflated one.
    if (installed("python3"))
      EXPECT_EQ(std::system(("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                             "sys.exit(z.testzip() is not None or z.read(z.namelist()[0]) != "
                             "open(sys.argv[2], \"rb\").read())' '" +
                             archive.string() + "' '" + (game / path).string() + "'")
                                .c_str()),
                0);
    if (installed("unzip"))
      EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);
  }
  EXPECT_FALSE(report_of(*report, "data/small.tbl")->chunked);
  EXPECT_TRUE(temporary_files(out).empty());
}

// A kept archive keeps its index; an archive without a good index is written again; an index goes
// once its file is sent whole or left the game.
TEST_F(PublishTest, TheIndexFollowsItsFileFromRunToRun) {
  options.chunked_from = 1 << 20;
  std::string large = pack_text(3 << 20, 5);
  put("data/world.pak", large);
  const fs::path index = out / "data/world.pak.zip.chunks";
  ASSERT_TRUE(run().ok());
  // This is the reference for the whole first half of the test. Rewriting the unchanged file later
  // has to give these very bytes again, so chunk borders and packed sizes must depend on the
  // content alone.
  const std::string first_index = read_bytes(index);

  Published again = run();
  ASSERT_TRUE(again) << words_of(again);
  EXPECT_EQ(again->paths(Action::kept),
            (std::vector<std::string>{"data/world.pak", "ravenmoor.launcher_2.exe"}));
  EXPECT_EQ(read_bytes(index), first_index);

  // Each round damages a good index and ends with a run that restores it, so the rounds do not
  // build on one another's damage.
  for (const std::string damage : {"missing", "garbage", "another file's"}) {
    SCOPED_TRACE(damage);
    if (damage == "missing") fs::remove(index);
    if (damage == "garbage") write_bytes(index, "ravenmoor-chunks 1\nnonsense\n");
    if (damage == "another file's") {
      // Raising both the total size and the last chunk's length by one keeps the index consistent
      // in itself. It still parses, and only a comparison with the archive beside it shows that it
      // does not belong there.
      ChunkIndex other = *parse_chunk_index(first_index);
      other.size += 1;
      other.chunks.back().length += 1;
      write_bytes(index, format_chunk_index(other));
    }
    again = run();
    ASSERT_TRUE(again) << words_of(again);
    // The launcher is absent from this list, so a bad index costs the rewriting of its own archive
    // and no other.
    EXPECT_EQ(again->paths(Action::written), std::vector<std::string>{"data/world.pak"});
    EXPECT_EQ(read_bytes(index), first_index);
  }

  // A small edit in the middle: most chunks are those of the previous version.
  large.replace(large.size() / 2, 100, std::string(100, 'x'));
  put("data/world.pak", large);
  again = run();
  ASSERT_TRUE(again) << words_of(again);
  // The edit replaces 100 bytes by 100 others, so the size stays and the data after it does not
  // move.
  const publish::FileReport* row = report_of(*again, "data/world.pak");
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->action, Action::written);
  EXPECT_GT(row->chunks_reused, 0u);
  EXPECT_LT(row->chunks_reused, row->chunks);
  // At most three chunks may be packed anew: of 10 chunks at least 7 have to be reused. The 3 is
  // added on the left because the counts are unsigned, and a subtraction would wrap around for
  // fewer than three chunks.
  EXPECT_GE(row->chunks_reused + 3, row->chunks);
  expect_index_fits(out / "data/world.pak.zip");

  // One byte below the limit, so the file is now sent whole. Its archive is replaced in place and
  // does not appear as removed; only the index does.
  put("data/world.pak", large.substr(0, (1 << 20) - 1));
  again = run();
  ASSERT_TRUE(again) << words_of(again);
  EXPECT_FALSE(fs::exists(index));
  EXPECT_EQ(again->paths(Action::removed), std::vector<std::string>{"data/world.pak.zip.chunks"});

  // The file goes back above the limit so that archive and index both exist again. Without this
  // step the removal below would have no index to take away.
  put("data/world.pak", large);
  ASSERT_TRUE(run().ok());
  ASSERT_TRUE(fs::exists(index));
  fs::remove(game / "data/world.pak");
  // Leaves the game folder with one file to publish once world.pak is gone.
  put("other.txt", "x");
  again = run();
  ASSERT_TRUE(again) << words_of(again);
  EXPECT_EQ(again->paths(Action::removed),
            (std::vector<std::string>{"data/world.pak.zip", "data/world.pak.zip.chunks"}));
  EXPECT_FALSE(fs::exists(out / "data"));
}

// ---------------------------------------------------------------------------------------------------
// Running again.

struct Inodes {
  std::map<std::string, ino_t> of;
  // Records the inode of every entry, folders included. Two files that exist at the same time
  // cannot share a number, so an archive written beside the old one and moved over it shows a new
  // inode, while an untouched one keeps its own. The iterator throws if the folder is missing, so
  // this needs a finished run.
  explicit Inodes(const fs::path& out) {
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      of[e.path().lexically_relative(out).generic_string()] = st.st_ino;
    }
  }
};

TEST_F(PublishTest, RunningAgainRewritesOnlyWhatChangedAndRemovesWhatLeft) {
  put("Zenith.exe", "MZ" + text_like(4000, 1));
  put("gfx/sample.pak", text_like(70000, 2));
  put("gfx/other.pak", random_bytes(70000, 3));
  put("old/gone.txt", "bye");
  ASSERT_TRUE(run().ok());
  const Inodes before(out);

  put("gfx/sample.pak", text_like(70000, 20));  // same size, other content
  fs::remove_all(game / "old");
  put("new/fresh.txt", "hello");
  // The version is raised together with the content, which is why no warning is expected below.
  options.version = 43;
  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);

  EXPECT_EQ(report->paths(Action::written), (std::vector<std::string>{"gfx/sample.pak", "new/fresh.txt"}));
  EXPECT_EQ(report->paths(Action::kept),
            (std::vector<std::string>{"Zenith.exe", "gfx/other.pak", "ravenmoor.launcher_2.exe"}));
  EXPECT_EQ(report->paths(Action::removed), std::vector<std::string>{"old/gone.txt.zip"});
  EXPECT_TRUE(report->warnings.empty());

  const Inodes after(out);
  // A report of "kept" could be given for a file rewritten with the same bytes. The unchanged
  // inode shows that the archive was really left alone.
  for (const char* kept : {"Zenith.exe.zip", "gfx/other.pak.zip", "ravenmoor.launcher_2.exe.zip"})
    EXPECT_EQ(after.of.at(kept), before.of.at(kept)) << kept;
  EXPECT_NE(after.of.at("gfx/sample.pak.zip"), before.of.at("gfx/sample.pak.zip"));
  EXPECT_NE(after.of.at("Patch.txt"), before.of.at("Patch.txt"));
  EXPECT_FALSE(fs::exists(out / "old"));  // emptied by the removal

  PatchManifest manifest;
  ASSERT_TRUE(manifest.parse_manifest((out / "Patch.txt").string()));
  EXPECT_EQ(manifest.launcher_ver, 43);
  // The four rows are Zenith.exe, gfx/other.pak, gfx/sample.pak and new/fresh.txt in this order,
  // so index 2 is the file whose content changed.
  ASSERT_EQ(manifest.rows.size(), 4u);
  EXPECT_EQ(manifest.rows[2].path.text(), "gfx\\sample.pak");
  EXPECT_EQ(manifest.rows[2].expected_hash, hash_file((game / "gfx/sample.pak").string()));
}

// An archive that does not hold what the manifest says is written again, whatever the manifest says.
TEST_F(PublishTest, ArchiveMissingDamagedOrReplacedByHandIsWrittenAgain) {
  put("a.txt", text_like(50000, 1));
  put("b.txt", text_like(50000, 2));
  put("c.txt", text_like(50000, 3));
  put("d.txt", text_like(50000, 4));
  ASSERT_TRUE(run().ok());
  fs::remove(out / "a.txt.zip");
  // The record that ends a zip is at least 22 bytes long, so cutting 30 removes all of it and part
  // of the directory before it.
  fs::resize_file(out / "b.txt.zip", fs::file_size(out / "b.txt.zip") - 30);  // directory cut off
  // This leaves a perfectly readable zip under the wrong name: its member is d.txt. Opening it is
  // not enough to notice; the member has to be compared with the file it should hold.
  fs::copy_file(out / "d.txt.zip", out / "c.txt.zip", fs::copy_options::overwrite_existing);  // other member

  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  // The game files did not change between the runs, so the manifest alone would call for no work.
  // The absence of d.txt and of the launcher shows that only the three spoilt archives are redone.
  EXPECT_EQ(report->paths(Action::written), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    auto zip = ZipArchive::open((out / (std::string(name) + ".zip")).string());
    ASSERT_TRUE(zip) << name;
    EXPECT_EQ(zip->item(0)->name, name);
  }
}

TEST_F(PublishTest, RewriteAllWritesEveryArchive) {
  put("a.txt", "one");
  put("b/c.txt", "two");
  ASSERT_TRUE(run().ok());
  options.rewrite_all = true;
  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  EXPECT_EQ(report->paths(Action::written),
            (std::vector<std::string>{"a.txt", "b/c.txt", "ravenmoor.launcher_2.exe"}));
  EXPECT_TRUE(report->warnings.empty());  // same version, but nothing changed
}

TEST_F(PublishTest, ChangedFilesUnderTheSameVersionAreWarnedAbout) {
  put("a.txt", "one");
  ASSERT_TRUE(run().ok());
  // Both contents are three bytes long, so the change shows in the hash and not in the size.
  put("a.txt", "two");
  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_NE(report->warnings[0].find("launcher.ver is still 42"), std::string::npos);
}

TEST_F(PublishTest, LauncherFilesInTheGameFolderAreSkipped) {
  put("Zenith.exe", "MZ");
  // The spellings differ in case on purpose: these names are recognised whatever their capitals.
  for (const char* own :
       {"ravenmoor.launcher.exe", "Ravenmoor.Launcher_2.exe", "Patch.txt", "launcher.cfg", "last_conn.log"})
    put(own, "x");
  fs::create_directories(game / "tools");
  // The launcher now lies inside the game folder under a name that is not on the list of its own
  // files, so it can only be skipped by being recognised as the file given in the options.
  fs::rename(launcher, game / "tools/my-launcher.exe");
  options.launcher = game / "tools/my-launcher.exe";

  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  EXPECT_EQ(report->paths(Action::skipped),
            (std::vector<std::string>{"Patch.txt", "Ravenmoor.Launcher_2.exe", "last_conn.log",
                                      "launcher.cfg", "ravenmoor.launcher.exe", "tools/my-launcher.exe"}));
  // Takes the manifest from the last "Zenith" to its end. Equality shows that the row is complete
  // and that no row for a skipped file follows it.
  EXPECT_EQ(read_bytes(out / "Patch.txt").substr(read_bytes(out / "Patch.txt").rfind("Zenith")),
            "Zenith.exe*" + hash_file((game / "Zenith.exe").string()) + "*2\n");
  EXPECT_TRUE(fs::exists(out / "ravenmoor.launcher_2.exe.zip"));
  EXPECT_FALSE(fs::exists(out / "tools"));
}

TEST_F(PublishTest, LeftoversOfAKilledRunAreRemoved) {
  put("a.txt", "one");
  ASSERT_TRUE(run().ok());
  write_bytes(out / "a.txt.zip.publish-tmp-Ab12Cd", "half");
  // The folder "sub" has no counterpart in the game, so the clean-up has to walk the whole output
  // tree and not just the folders it publishes to.
  write_bytes(out / "sub/x.zip.publish-tmp-zzzzzz", "half");
  // A file that is neither an archive nor named like a temporary one has to survive the clean-up.
  write_bytes(out / "index.html", "the operator's own file");
  const Published report = run();
  ASSERT_TRUE(report) << words_of(report);
  EXPECT_EQ(report->paths(Action::removed),
            (std::vector<std::string>{"a.txt.zip.publish-tmp-Ab12Cd", "sub/x.zip.publish-tmp-zzzzzz"}));
  EXPECT_TRUE(temporary_files(out).empty());
  EXPECT_TRUE(fs::exists(out / "index.html"));
}

// ---------------------------------------------------------------------------------------------------
// Refusals: each leaves the previous tree and the game folder exactly as they were.

// Runs the publication as an unprivileged user when the test runs as root, for whom a file's
// permissions never stop a read.
Published publish_without_privileges(const PublishOptions& options) {
  // Giving up root cannot be undone within a process, so the run happens in a forked child and the
  // test keeps its rights. Status 0 means published and 1 refused, with the message sent through
  // the pipe; 3 and 4 mean that the child itself could not do its part. It leaves through _exit so
  // that the test runner's own exit handlers do not run twice.
  if (::geteuid() != 0) return publish::publish(options);
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return publish::failed("no pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fd[0]);
    // The group has to go first: once the user is changed, the process no longer has the right to
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const Published r = publish::publish(options);
    const std::string words = words_of(r);
    if (::write(pipe_fd[1], words.data(), words.size()) < 0) ::_exit(4);
    ::_exit(r ? 0 : 1);
  }
  ::close(pipe_fd[1]);
  std::string words;
  char buffer[512];
  // Reads until the child's end closes, which works only because the parent has closed its own
  // copy of the writing end; otherwise read would wait forever. Reading comes before waitpid so
  // that a message filling the pipe cannot leave both sides waiting.
  for (ssize_t n; (n = ::read(pipe_fd[0], buffer, sizeof buffer)) > 0;) words.append(buffer, n);
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return publish::failed("child failed");
  if (WEXITSTATUS(status) == 1) return publish::failed(words);
  // Only success or failure and the words cross the pipe. The report returned here is empty, so
  // callers cannot look into its files.
  return PublishReport{};
}

struct RefusalCase {
  const char* name;
  // Runs after a first successful publication and may change the files, the options or hold before
  // the run that has to be refused.
  std::function<void(PublishTest&)> setup;
  const char* message;
  bool unprivileged = false;
  // gtest finds this by argument lookup and prints the case's name, where it would otherwise dump
  // the bytes of the struct.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class PublishRefusal : public PublishTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PublishRefusal, RefusesWithAClearMessageAndTouchesNothing) {
  const RefusalCase& c = GetParam();
  put("Zenith.exe", "MZ" + text_like(3000, 1));
  put("gfx/sample.pak", text_like(40000, 2));
  ASSERT_TRUE(run().ok());
  put("gfx/sample.pak", text_like(40000, 3));  // a change that must not reach the output
  // The setup comes before both snapshots, so the mess it makes is part of the expected state, and
  // only what the refused run does can show as a difference.
  c.setup(*this);
  const Snapshot out_before = snapshot(out), everything_before = snapshot(folder.path());

  const Published report = c.unprivileged ? publish_without_privileges(options) : run();
  EXPECT_FALSE(report);
  EXPECT_NE(words_of(report).find(c.message), std::string::npos) << words_of(report);
  // EXPECT_FALSE above does not stop the test, so error() needs this guard in case the run
  // succeeded.
  if (!report) EXPECT_EQ(report.error().kind, publish::ErrorKind::failed) << "a refusal is no interruption";
  EXPECT_EQ(snapshot(out), out_before);
  EXPECT_EQ(snapshot(folder.path()), everything_before);  // nothing made in the game folder or beside
}

// 2147483648 is one more than the largest signed 32-bit number, the type in which the zip reader's
// sizes are compared above. The shift is done in 64 bits because it would not fit an int.
constexpr std::uint64_t two_gib = std::uint64_t{1} << 31;

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRefusal,
    ::testing::Values(
        RefusalCase{"StarInName", [](PublishTest& t) { t.put("gfx/a*b.pak", "x"); },
                    "\"gfx/a*b.pak\" holds \"*\""},
        RefusalCase{"LineBreakInName", [](PublishTest& t) { t.put("gfx/a\nb.pak", "x"); },
                    "\"gfx/a\\x0Ab.pak\" holds a line break"},
        RefusalCase{"NameOfTheVersionRow", [](PublishTest& t) { t.put("launcher.ver.txt", "x"); },
                    "read as the version row"},
        RefusalCase{"NamesDifferingInCase", [](PublishTest& t) { t.put("gfx/Sample.pak", "x"); },
                    "\"gfx/Sample.pak\" and \"gfx/sample.pak\" differ only in upper and lower case"},
        RefusalCase{"FolderNamedLikeAnArchive", [](PublishTest& t) { t.put("gfx/sample.pak.zip/x", "x"); },
                    "lies in a folder whose name is used by the archive of \"gfx/sample.pak\""},
        RefusalCase{"FileOfTwoGiB",
                    [](PublishTest& t) {
                      write_bytes(t.game / "data/huge.bin", "");
                      // Growing an empty file makes it 2 GiB long without writing data, so the
                      // size check can be tried quickly.
                      fs::resize_file(t.game / "data/huge.bin", two_gib);  // sparse: takes no disk space
                    },
                    "\"data/huge.bin\" is 2 GiB or larger"},
        RefusalCase{"UnreadableFile",
                    [](PublishTest& t) {
                      t.put("data/secret.bin", "x");
                      // Everything else readable by the unprivileged user, whatever the umask.
                      const auto others = fs::perms::others_read | fs::perms::others_exec;
                      fs::permissions(t.root, others, fs::perm_options::add);
                      for (const auto& e : fs::recursive_directory_iterator(t.root))
                        fs::permissions(e.path(), others, fs::perm_options::add);
                      // This has to come after the loop, which would otherwise give others the
                      // right to read this file again.
                      fs::permissions(t.game / "data/secret.bin", fs::perms::none);
                    },
                    "cannot read \"data/secret.bin\": Permission denied", true},
        RefusalCase{"SymbolicLink",
                    [](PublishTest& t) { fs::create_symlink("/etc/hostname", t.game / "gfx/link.pak"); },
                    "\"gfx/link.pak\" is a symbolic link"},
        RefusalCase{"SpecialFile", [](PublishTest& t) { ::mkfifo((t.game / "pipe").c_str(), 0644); },
                    "\"pipe\" is not a regular file"},
        RefusalCase{"OutputInsideGameFolder",
                    [](PublishTest& t) { t.options.output_folder = t.game / "publish"; },
                    "must not lie inside one another"},
        RefusalCase{"GameFolderInsideOutput",
                    [](PublishTest& t) { t.options.game_folder = t.out / ".." / "out" / "gfx"; },
                    "must not lie inside one another"},
        RefusalCase{"OutputFolderBehindALink",
                    [](PublishTest& t) {
                      fs::create_directories(t.root / "elsewhere");
                      // The link sits in the output where the folder for sfx/theme.ogg would be
                      // needed, so publishing that file would write to "elsewhere", outside the
                      // output tree.
                      fs::create_directory_symlink(t.root / "elsewhere", t.out / "sfx");
                      t.put("sfx/theme.ogg", "x");
                    },
                    "is a symbolic link; the output tree must hold real folders"},
        RefusalCase{"VersionZero", [](PublishTest& t) { t.options.version = 0; }, "version must be"},
        RefusalCase{"VersionBeyondSixteenBits", [](PublishTest& t) { t.options.version = 65536; },
                    "version must be"},
        RefusalCase{"MissingLauncher", [](PublishTest& t) { t.options.launcher = t.root / "nope.exe"; },
                    "is not a file"},
        RefusalCase{"OutputFolderInUse",
                    [](PublishTest& t) { t.hold = publish::OutputLock::acquire(t.out).value(); },
                    "another ravenmoor-publish is writing to"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// A run that fails while it packs leaves the previous tree as it was and no temporary file.

struct FailMidway : publish::PublishListener {
  std::function<void()> after_first;
  bool fired = false;
  // Acts on the first archive written and ignores files that were kept, so the failure comes when
  // at least one new archive has been packed. The test checks fired afterwards; without it, a run
  // that failed earlier would pass for one that failed midway.
  void file_done(const publish::FileReport& f) override {
    if (f.action == Action::written && !fired) {
      fired = true;
      after_first();
    }
  }
};

TEST_F(PublishTest, FailureMidwayLeavesThePreviousTreeIntact) {
  struct Case {
    const char* name;
    std::function<void(PublishTest&, std::atomic<bool>&)> when_first_file_is_done;
    const char* message;
    publish::ErrorKind kind;  // what decides the exit status
  };
  const std::vector<Case> cases = {
      {"interrupted", [](PublishTest&, std::atomic<bool>& cancel) { cancel = true; }, "interrupted",
       publish::ErrorKind::interrupted},
      {"file vanishes", [](PublishTest& t, std::atomic<bool>&) { fs::remove(t.game / "new/z-last.txt"); },
       "\"new/z-last.txt\" cannot read it", publish::ErrorKind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared so that each case starts from its own first publication and not from
    // what the case before left.
    fs::remove_all(game);
    fs::remove_all(out);
    put("Zenith.exe", "MZ" + text_like(3000, 1));
    put("gfx/sample.pak", text_like(400000, 2));
    // With one job the 500000-byte big.pak is finished first, while the one-byte z-last.txt is
    // still waiting. Removing it at that moment is sure to come before it is packed; with more
    // jobs it might already have been read.
    options.jobs = 1;  // files go largest first, one at a time: the smallest comes last
    ASSERT_TRUE(run().ok());
    const Snapshot before = snapshot(out);

    put("gfx/sample.pak", text_like(400000, 3));
    put("gfx/big.pak", text_like(500000, 4));
    put("new/z-last.txt", "z");
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    FailMidway listener;
    listener.after_first = [&] { c.when_first_file_is_done(*this, cancel); };
    const Published report = run(&listener);
    // The flag lives only for this round while the options live as long as the fixture, so the
    // pointer has to be cleared before the next round's first run reads it.
    options.cancel = nullptr;

    ASSERT_FALSE(report);
    EXPECT_NE(report.error().words.find(c.message), std::string::npos) << report.error().words;
    EXPECT_EQ(report.error().kind, c.kind);
    EXPECT_TRUE(listener.fired);
    EXPECT_EQ(snapshot(out), before);  // no new archive in place, no folder "new", no temporary file
  }
}

// A run refused before anything is written does not leave an output folder it created.
TEST_F(PublishTest, RefusedFirstRunLeavesNoOutputFolder) {
  put("a*b", "x");
  EXPECT_FALSE(run().ok());
  EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------------------------------------------
// Names.

TEST(PublishNames, WhatAManifestRowAndAPlayersFileSystemCanCarry) {
  struct Case {
    std::string path;
    const char* refusal;  // part of the reason, or nullptr when accepted
  };
  const std::vector<Case> cases = {
      {"Zenith.exe", nullptr},
      {"gfx/sample.pak", nullptr},
      {"data/a b (1).txt", nullptr},
      {"console.txt", nullptr},
      {"com10.dat", nullptr},
      {".hidden", nullptr},
      {"patch/launcher.ver", nullptr},  // only a row that begins with it is the version row
      {"a*b", "field separator"},
      {std::string("a\rb"), "line break"},
      {std::string("a\tb"), "control character"},
      {std::string("a\x7F"), "control character"},
      {"caf\xC3\xA9.txt", "outside ASCII"},
      {"a\\b", "folder separator"},
      {"c:x", "Windows does not allow"},
      {"what?.txt", "Windows does not allow"},
      {"data/readme.", "ending in a dot or a blank"},
      {"data /x", "ending in a dot or a blank"},
      {"nul", "device name"},
      {"gfx/COM1.pak", "device name"},
      {"Lpt9.txt/a", "device name"},
      {"a//b", "empty folder name"},
      {"launcher.ver", "version row"},
      {"launcher.verbose.log", "version row"},
      {std::string(235, 'x'), nullptr},  // 235 + "*" + 8 + "*" + 10 digits = 255
      {std::string(236, 'x'), "too long"},
  };
  // The size matters because the whole row is limited. 1'000'000'000 has ten digits, which is what
  // brings the 235-character name to exactly 255 and makes 236 one too many. An accepted name
  // gives an empty text.
  for (const auto& c : cases) {
    const std::string reason = words_of(publish::check_publishable(c.path, 1'000'000'000));
    if (c.refusal)
      EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.path << ": " << reason;
    else
      EXPECT_EQ(reason, "") << c.path;
  }
  // Capitals make no difference, but the place does: the same name inside a folder is an ordinary
  // game file.
  EXPECT_TRUE(is_launcher_owned("PATCH.TXT"));
  EXPECT_FALSE(is_launcher_owned("data/Patch.txt"));
}

TEST(PublishTemporaryNames, RecogniseOnlyTheirOwnForm) {
  EXPECT_TRUE(publish::is_temporary_name("a.pak.zip.publish-tmp-aB3xY9"));
  EXPECT_FALSE(publish::is_temporary_name("a.pak.zip"));
  // The marker counts only at the very end. The names after this one fail because four characters
  // follow the marker where the accepted name has six, and because nothing stands before it.
  EXPECT_FALSE(publish::is_temporary_name("a.publish-tmp-aB3xY9.zip"));
  EXPECT_FALSE(publish::is_temporary_name("a.publish-tmp-aB3x"));
  EXPECT_FALSE(publish::is_temporary_name(".publish-tmp-aB3xY9"));
}

// ---------------------------------------------------------------------------------------------------
// Command line.

TEST(PublishCommandLine, ReadsOptionsAndRefusesWhatIsWrong) {
  using publish::CommandLine;
  using publish::parse_command_line;
  // Mixes the two spellings, a value as the next argument and a value after "=", because both have
  // to reach the same options.
  const auto ok = parse_command_line(
      {"--version", "57", "--launcher=l.exe", "--jobs", "3", "--level=9", "--rewrite-all", "game", "out"});
  ASSERT_TRUE(ok) << words_of(ok);
  EXPECT_EQ(ok->kind, CommandLine::run);
  EXPECT_EQ(ok->options.version, 57);
  EXPECT_EQ(ok->options.launcher, "l.exe");
  EXPECT_EQ(ok->options.jobs, 3u);
  EXPECT_EQ(ok->options.level, 9);
  EXPECT_TRUE(ok->options.rewrite_all);
  EXPECT_EQ(ok->options.game_folder, "game");
  EXPECT_EQ(ok->options.output_folder, "out");
  // After "--" nothing is read as an option, which is the way to name a folder that begins with a
  // dash.
  const auto dashed = parse_command_line({"--version", "1", "--launcher", "l", "--", "-game", "out"});
  ASSERT_TRUE(dashed) << words_of(dashed);
  EXPECT_EQ(dashed->options.game_folder, "-game");
  // Help is given although the version, the launcher and a folder are missing, so it has to be
  // recognised before the completeness checks refuse the line.
  const auto help = parse_command_line({"x", "--help"});
  ASSERT_TRUE(help) << words_of(help);
  EXPECT_EQ(help->kind, CommandLine::help);

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--launcher", "l", "g", "o"}, "--version is missing"},
      {{"--version", "5", "g", "o"}, "--launcher is missing"},
      {{"--version", "5", "--launcher", "l", "g"}, "give the game folder and the output folder"},
      {{"--version", "5", "--launcher", "l", "g", "o", "x"}, "give the game folder and the output folder"},
      {{"--version", "0", "--launcher", "l", "g", "o"}, "from 1 to 65535"},
      {{"--version", "65536", "--launcher", "l", "g", "o"}, "from 1 to 65535"},
      {{"--version", "5x", "--launcher", "l", "g", "o"}, "from 1 to 65535"},
      {{"--version", "-3", "--launcher", "l", "g", "o"}, "from 1 to 65535"},
      {{"--version"}, "--version needs a value"},
      {{"--version", "5", "--launcher", "l", "--level", "13", "g", "o"}, "--level takes"},
      {{"--version", "5", "--launcher", "l", "--jobs", "0", "g", "o"}, "--jobs takes"},
      {{"--version", "5", "--launcher", "l", "--fast", "g", "o"}, "unknown option --fast"},
      // A switch takes no value, and an option's value may be given after "=" but not left empty.
      {{"--version", "5", "--launcher", "l", "--rewrite-all=1", "g", "o"}, "unknown option --rewrite-all"},
      {{"--version", "5", "--launcher=", "g", "o"}, "--launcher needs a file"},
      {{"--version=", "--launcher", "l", "g", "o"}, "not \"\""},
  };
  // Both the kind and the words are checked: the kind decides the exit status, and the words have
  // to name the option that was wrong.
  for (const auto& c : cases)
    EXPECT_TRUE(refused_with(parse_command_line(c.args), publish::ErrorKind::usage, c.error))
        << ::testing::PrintToString(c.args);
}

TEST(PublishErrors, ExitStatusFollowsTheKind) {
  using publish::ErrorKind;
  EXPECT_EQ(publish::exit_status_of({ErrorKind::failed, "x"}), 1);
  EXPECT_EQ(publish::exit_status_of({ErrorKind::usage, "x"}), 2);
  // 130 follows the shells' custom of 128 plus the signal number, here 2 for an interrupt from the
  // keyboard.
  EXPECT_EQ(publish::exit_status_of({ErrorKind::interrupted, "x"}), 130);
}

}  // namespace
