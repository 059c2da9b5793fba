// The operators' side of ravenmoor-publish without servers: what an upload does to a host in each state
// the host can be in, the manifest and statement names it reads, the command lines of upload and
// audit, and the child processes it runs rclone in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "publish/child_process.h"
#include "publish/command_line.h"
#include "publish/tree_files.h"
#include "publish/upload.h"
#include "support/error_words.h"
#include "support/temp_folder.h"
#include "update/manifest.h"

namespace fs = std::filesystem;
using publish::LocalTree;
using publish::RemoteState;
using publish::UploadPlan;

namespace {

// A Patch.txt: the version row, the launcher's row, then "path*hash*size" rows.
std::string manifest(int version, const std::vector<std::string>& rows) {
  // The launcher's row is the same for every version, so a host at version 1 that has the
  // launcher's archive in the right size needs nothing new for it.
  std::string text = "launcher.ver*" + std::to_string(version) + "\nravenmoor.launcher_2.exe*1111AAAA*900\n";
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// Version 2 of a game as a local tree: a.pak unchanged since version 1, b.pak changed, d.pak new and
// c.pak gone, with the statement of version 2.
LocalTree local_tree() {
  LocalTree t;
  t.manifest_text =
      manifest(2, {"data/a.pak*0000000A*10", "data/b.pak*0000B002*20", "maps/d.pak*0000000D*30"});
  // Read from the very text that would be uploaded, so the rows and the text cannot disagree.
  t.manifest = publish::read_manifest_text(t.manifest_text);
  // Keyed by the name on the host, which is the row's path with ".zip" added. The sizes are those
  // of the archives, so they differ from the sizes in the rows. Patch.txt is not listed, as the
  // plan has a flag of its own for it.
  t.files = {{"ravenmoor.launcher_2.exe.zip", 500},
             {"data/a.pak.zip", 100},
             {"data/b.pak.zip", 200},
             {"maps/d.pak.zip", 300},
             {"Patch.2.sig", 64}};
  return t;
}

// Against version 2, b.pak has another hash, c.pak is still there and d.pak is not.
const std::string version1 =
    manifest(1, {"data/a.pak*0000000A*10", "data/b.pak*0000B001*20", "data/c.pak*0000000C*5"});

// Builds what a look at the host would find. An empty text means that the host has no Patch.txt at
// all. Any other text sets has_manifest, even one that cannot be read as a manifest, and the plan
// has to tell these two apart.
RemoteState remote(const std::string& manifest_text, std::map<std::string, std::uint64_t> files) {
  RemoteState r;
  r.files = std::move(files);
  if (!manifest_text.empty()) {
    r.has_manifest = true;
    r.manifest_text = manifest_text;
    r.manifest = publish::read_manifest_text(manifest_text);
    // A host that has a Patch.txt also lists it among its files. It must never turn up among the
    // names to remove.
    r.files[manifest_file_name] = manifest_text.size();
  }
  return r;
}

// Works on a copy and sorts it, so the tests compare which names are in a step and not their order
// within it.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

using Names = std::vector<std::string>;

// A name the host does not serve yet can be written directly. One that its current Patch.txt names
// and that is present must be swapped through staging, so that nobody fetches a half-written
// archive. With a Patch.txt that cannot be read, nobody knows what is served, so every file
// present is treated with that care, and nothing is removed.
TEST(UploadPlan, EachStepForEachStateOfTheHost) {
  // The archive of b.pak has 180 bytes here and 200 in the local tree; those of a.pak and the
  // launcher match.
  const std::map<std::string, std::uint64_t> version1_files = {{"ravenmoor.launcher_2.exe.zip", 500},
                                                               {"data/a.pak.zip", 100},
                                                               {"data/b.pak.zip", 180},
                                                               {"data/c.pak.zip", 70},
                                                               {"Patch.1.sig", 64}};
  struct Case {
    const char* name;
    RemoteState host;
    // On a host at version 1, d.pak is unknown to its Patch.txt and goes direct, even over a
    // partial file of 120 bytes. b.pak has another hash and is replaced. a.pak has the same hash
    // and size and is kept, but at 99 bytes instead of 100 it is replaced, and if it is gone it
    // goes direct.
    Names direct, replaced, statements;
    // Says whether Patch.txt itself is sent. It is false when the host already has the same text,
    // even if a damaged archive or a missing statement has to go again.
    bool manifest;
    // Two things make a file removable: the host's old Patch.txt named it, or it is the statement
    // of that old version. An unrelated index.html therefore stays, and so do paths that lead out
    // of the folder or that match a new row but for letter case.
    Names removed;
  };
  // Takes the map by value and returns the changed copy, so version1_files stays the same for the
  // cases after it. without() below does likewise.
  auto with = [](std::map<std::string, std::uint64_t> files, const std::string& name, std::uint64_t size) {
    files[name] = size;
    return files;
  };
  auto without = [](std::map<std::string, std::uint64_t> files, const std::string& name) {
    files.erase(name);
    return files;
  };
  // Marks files whose bytes a deep comparison found to be different. Names and sizes are equal in
  // the case that uses it, so without this set the plan would keep them.
  auto differing = [](RemoteState host, Names names) {
    host.differs.insert(names.begin(), names.end());
    return host;
  };
  const std::vector<Case> cases = {
      {"an empty host gets everything straight to its name",
       remote("", {}),
       {"data/a.pak.zip", "data/b.pak.zip", "maps/d.pak.zip", "ravenmoor.launcher_2.exe.zip"},
       {},
       {"Patch.2.sig"},
       true,
       {}},
      {"a host at version 1: the changed archive through staging, the stale ones removed",
       remote(version1, version1_files),
       {"maps/d.pak.zip"},
       {"data/b.pak.zip"},
       {"Patch.2.sig"},
       true,
       {"Patch.1.sig", "data/c.pak.zip"}},
      {"a stopped run left part of the new archive: rclone finishes it under its new name",
       remote(version1, with(version1_files, "maps/d.pak.zip", 120)),
       {"maps/d.pak.zip"},
       {"data/b.pak.zip"},
       {"Patch.2.sig"},
       true,
       {"Patch.1.sig", "data/c.pak.zip"}},
      {"an archive the host's Patch.txt names but that is gone goes straight to its name",
       remote(version1, without(version1_files, "data/a.pak.zip")),
       {"data/a.pak.zip", "maps/d.pak.zip"},
       {"data/b.pak.zip"},
       {"Patch.2.sig"},
       true,
       {"Patch.1.sig", "data/c.pak.zip"}},
      {"an unchanged row whose archive has another size on the host is replaced through staging",
       remote(version1, with(version1_files, "data/a.pak.zip", 99)),
       {"maps/d.pak.zip"},
       {"data/a.pak.zip", "data/b.pak.zip"},
       {"Patch.2.sig"},
       true,
       {"Patch.1.sig", "data/c.pak.zip"}},
      {"a Patch.txt the launcher cannot read: every file the host has counts as served",
       remote("<html>gone</html>\n", {{"data/a.pak.zip", 100}, {"data/c.pak.zip", 70}}),
       {"data/b.pak.zip", "maps/d.pak.zip", "ravenmoor.launcher_2.exe.zip"},
       {"data/a.pak.zip"},
       {"Patch.2.sig"},
       true,
       {}},
      {"a host already in sync: nothing to do",
       remote(local_tree().manifest_text, local_tree().files),
       {},
       {},
       {},
       false,
       {}},
      {"a host in sync whose archive and statement a deep comparison found damaged: both go again",
       differing(remote(local_tree().manifest_text, local_tree().files), {"data/a.pak.zip", "Patch.2.sig"}),
       {},
       {"data/a.pak.zip"},
       {"Patch.2.sig"},
       false,
       {}},
      {"the same Patch.txt without its statement: only the statement",
       remote(local_tree().manifest_text, without(local_tree().files, "Patch.2.sig")),
       {},
       {},
       {"Patch.2.sig"},
       false,
       {}},
      {"rows that no tool of ours writes, or that differ only in case, are never removed",
       remote(manifest(1, {"data/a.pak*0000000A*10", "../outside*00000001*1", "DATA/B.PAK*00000002*2",
                           "C:/x*00000003*3"}),
              {{"data/a.pak.zip", 100},
               {"../outside.zip", 1},
               {"DATA/B.PAK.zip", 2},
               {"C:/x.zip", 3},
               {"index.html", 10}}),
       {"data/b.pak.zip", "maps/d.pak.zip", "ravenmoor.launcher_2.exe.zip"},
       {},
       {"Patch.2.sig"},
       true,
       {}},
  };
  const LocalTree local = local_tree();
  // If the local manifest could not be read, every case would fail with a misleading plan, so the
  // test stops here.
  ASSERT_TRUE(local.manifest.readable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadPlan plan = publish::plan_upload(local, c.host);
    EXPECT_EQ(sorted(plan.direct), sorted(c.direct));
    EXPECT_EQ(sorted(plan.replaced), sorted(c.replaced));
    EXPECT_EQ(sorted(plan.statements), sorted(c.statements));
    EXPECT_EQ(plan.manifest, c.manifest);
    EXPECT_EQ(sorted(plan.removed), sorted(c.removed));
    // Every local file is sent or kept, once.
    Names all = plan.direct;
    all.insert(all.end(), plan.replaced.begin(), plan.replaced.end());
    all.insert(all.end(), plan.statements.begin(), plan.statements.end());
    all.insert(all.end(), plan.kept.begin(), plan.kept.end());
    // Compared as sorted lists and not as sets, so a file planned for two steps shows up twice and
    // fails just as a forgotten one does. Patch.txt is in neither list.
    Names expected;
    for (const auto& [name, size] : local.files) expected.push_back(name);
    EXPECT_EQ(sorted(all), sorted(expected));
  }
}

// A large file's chunk index goes in the step its archive goes in, so always before Patch.txt, and
// leaves with it.
TEST(UploadPlan, ChunkIndexesTravelWithTheirArchives) {
  // Here a.pak and e.pak are unchanged, b.pak changed, d.pak is new and c.pak gone. The local tree
  // has no index for e.pak, although the host still holds one from before. There is no statement
  // in this tree, so none is expected.
  LocalTree local;
  local.manifest_text = manifest(2, {"data/a.pak*0000000A*10", "data/b.pak*0000B002*20",
                                     "maps/d.pak*0000000D*30", "data/e.pak*0000000E*40"});
  local.manifest = publish::read_manifest_text(local.manifest_text);
  local.files = {{"ravenmoor.launcher_2.exe.zip", 500}, {"data/a.pak.zip", 100},
                 {"data/a.pak.zip.chunks", 11},         {"data/b.pak.zip", 200},
                 {"data/b.pak.zip.chunks", 22},         {"maps/d.pak.zip", 300},
                 {"maps/d.pak.zip.chunks", 33},         {"data/e.pak.zip", 400}};
  // Hides the version1 above, which has no row for e.pak.
  const std::string version1 = manifest(1, {"data/a.pak*0000000A*10", "data/b.pak*0000B001*20",
                                            "data/c.pak*0000000C*5", "data/e.pak*0000000E*40"});
  // The index of b.pak differs in size too, 21 against 22 bytes, while that of a.pak is the same
  // as in the local tree.
  std::map<std::string, std::uint64_t> version1_files = {
      {"ravenmoor.launcher_2.exe.zip", 500}, {"data/a.pak.zip", 100},
      {"data/a.pak.zip.chunks", 11},         {"data/b.pak.zip", 180},
      {"data/b.pak.zip.chunks", 21},         {"data/c.pak.zip", 70},
      {"data/c.pak.zip.chunks", 7},          {"data/e.pak.zip", 400},
      {"data/e.pak.zip.chunks", 44}};
  struct Case {
    const char* name;
    RemoteState host;
    // kept is compared by name here, to show that an index may part from its archive: if it is
    // missing on the host, it is sent while the unchanged archive stays where it is. The index of
    // e.pak is removed while e.pak's archive is kept.
    Names direct, replaced, kept, removed;
  };
  // A copy of the host's files that lacks the index of a.pak alone.
  auto without_a_index = version1_files;
  without_a_index.erase("data/a.pak.zip.chunks");
  const std::vector<Case> cases = {
      {"an empty host",
       remote("", {}),
       {"data/a.pak.zip", "data/a.pak.zip.chunks", "data/b.pak.zip", "data/b.pak.zip.chunks",
        "data/e.pak.zip", "maps/d.pak.zip", "maps/d.pak.zip.chunks", "ravenmoor.launcher_2.exe.zip"},
       {},
       {},
       {}},
      {"a host at version 1: each index where its archive goes; the index of a file sent whole now leaves",
       remote(version1, version1_files),
       {"maps/d.pak.zip", "maps/d.pak.zip.chunks"},
       {"data/b.pak.zip", "data/b.pak.zip.chunks"},
       {"data/a.pak.zip", "data/a.pak.zip.chunks", "data/e.pak.zip", "ravenmoor.launcher_2.exe.zip"},
       {"data/c.pak.zip", "data/c.pak.zip.chunks", "data/e.pak.zip.chunks"}},
      {"a host that has an unchanged archive without its index gets the index",
       remote(version1, without_a_index),
       {"data/a.pak.zip.chunks", "maps/d.pak.zip", "maps/d.pak.zip.chunks"},
       {"data/b.pak.zip", "data/b.pak.zip.chunks"},
       {"data/a.pak.zip", "data/e.pak.zip", "ravenmoor.launcher_2.exe.zip"},
       {"data/c.pak.zip", "data/c.pak.zip.chunks", "data/e.pak.zip.chunks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadPlan plan = publish::plan_upload(local, c.host);
    EXPECT_EQ(sorted(plan.direct), sorted(c.direct));
    EXPECT_EQ(sorted(plan.replaced), sorted(c.replaced));
    EXPECT_EQ(sorted(plan.kept), sorted(c.kept));
    EXPECT_EQ(sorted(plan.removed), sorted(c.removed));
    EXPECT_TRUE(plan.manifest);  // moved into place only after every file sent in steps 1 to 3
  }
}

TEST(UploadNames, ManifestRowsStatementsAndRemotePaths) {
  // This reader differs from PatchManifest in two ways that matter to the plan: the launcher's row
  // is among the rows, and paths keep the "/" they have in the file, so adding ".zip" gives the
  // name on the host.
  const auto facts = publish::read_manifest_text(
      "launcher.ver*7\r\nravenmoor.launcher_2.exe*ABCD0123*55\r\n"
      "data/x.pak*0000FFFF*12\r\n");
  EXPECT_TRUE(facts.readable);
  EXPECT_EQ(facts.version, 7);
  ASSERT_EQ(facts.rows.size(), 2u);
  EXPECT_EQ(facts.rows.at("data/x.pak"), (publish::ManifestRow{"0000FFFF", 12}));
  EXPECT_EQ(facts.rows.at("ravenmoor.launcher_2.exe"), (publish::ManifestRow{"ABCD0123", 55}));
  // A web page or an empty file is reported as unreadable and not as a manifest without rows,
  // which would make every file of the host look unlisted.
  EXPECT_FALSE(publish::read_manifest_text("<!DOCTYPE html><html></html>").readable);
  EXPECT_FALSE(publish::read_manifest_text("").readable);

  // A statement's name is "Patch.", the version, perhaps a further part such as "ed25519", and
  // ".sig", at the top of the tree. The same name in a subfolder or with ".zip" behind it is an
  // ordinary file.
  struct Statement {
    const char* name;
    bool statement;
    // The version is compared as a whole number: a test for a "7" before ".sig" would also take
    // Patch.17.sig for version 7, and the plan could then remove or send the wrong statement.
    int belongs_to;  // 0: to neither version 7 nor 17
  };
  for (const auto& s : std::vector<Statement>{{"Patch.7.sig", true, 7},
                                              {"Patch.7.ed25519.sig", true, 7},
                                              {"Patch.17.sig", true, 17},
                                              {"Patch.sig", false, 0},
                                              {"Patch.txt", false, 0},
                                              {"data/Patch.7.sig", false, 0},
                                              {"Patch.7.sig.zip", false, 0}}) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(publish::is_statement_name(s.name), s.statement);
    EXPECT_EQ(publish::statement_belongs_to(s.name, 7), s.belongs_to == 7);
    EXPECT_EQ(publish::statement_belongs_to(s.name, 17), s.belongs_to == 17);
  }

  // A slash is put in between unless the remote already ends in "/" or ":". With "mirror:" a slash
  // would make the path absolute, which for some rclone backends is another place.
  EXPECT_EQ(publish::remote_path("s3:bucket/aux", "Patch.txt"), "s3:bucket/aux/Patch.txt");
  EXPECT_EQ(publish::remote_path("s3:bucket/aux/", "Patch.txt"), "s3:bucket/aux/Patch.txt");
  EXPECT_EQ(publish::remote_path("mirror:", "data/a.zip"), "mirror:data/a.zip");
  EXPECT_EQ(publish::remote_path("/srv/aux", "Patch.txt"), "/srv/aux/Patch.txt");
}

// First the tree lacks the archive of the one file row and must be refused, as a host would
// otherwise get a Patch.txt naming a file it does not have. Then the archive is added, and the
// same tree is accepted.
TEST(UploadLocalTree, RefusesATreeThatLacksAnArchiveAndTakesOnlyTheNewVersionsStatement) {
  TempFolder folder;
  const fs::path tree = folder.path() / "tree";
  write_bytes(tree / "Patch.txt", manifest(3, {"data/a.pak*0000000A*10"}));
  write_bytes(tree / "ravenmoor.launcher_2.exe.zip", "zip");
  // Left over from the version before. The manifest says 3, so this one must not appear in the
  // files to upload.
  write_bytes(tree / "Patch.2.sig", "old statement");
  write_bytes(tree / "Patch.3.sig", "statement");
  const auto lacking = publish::read_local_tree(tree);
  EXPECT_NE(words_of(lacking).find("lacks data/a.pak.zip"), std::string::npos) << words_of(lacking);

  write_bytes(tree / "data" / "a.pak.zip", "zipped");
  write_bytes(tree / "data" / "a.pak.zip.chunks", "index");
  // An index whose archive belongs to no row is left out as well, without an error.
  write_bytes(tree / "data" / "gone.pak.zip.chunks", "index of no row");
  const auto whole = publish::read_local_tree(tree);
  ASSERT_TRUE(whole) << words_of(whole);
  // The sizes are the lengths of the texts written above: "statement" 9, "zipped" 6, "index" 5 and
  // "zip" 3. Patch.txt is not part of this map.
  EXPECT_EQ(whole->files, (std::map<std::string, std::uint64_t>{{"Patch.3.sig", 9},
                                                                {"data/a.pak.zip", 6},
                                                                {"data/a.pak.zip.chunks", 5},
                                                                {"ravenmoor.launcher_2.exe.zip", 3}}));

  EXPECT_NE(words_of(publish::read_local_tree(folder.path() / "none")).find("Patch.txt is missing"),
            std::string::npos);
}

TEST(PublishCommandLine, UploadAndAuditModes) {
  using publish::CommandLine;
  using publish::parse_command_line;
  // A publishing run that uploads afterwards. --upload may be repeated, in either spelling, and
  // the remotes keep their order. The tree to upload is the run's own output folder, the last
  // argument.
  const auto both = parse_command_line(
      {"--version", "3", "--launcher", "l", "--upload", "s3:b/aux", "--upload=mirror:", "game", "out"});
  ASSERT_TRUE(both) << words_of(both);
  EXPECT_EQ(both->kind, CommandLine::run);
  EXPECT_EQ(both->upload_options.remotes, (std::vector<std::string>{"s3:b/aux", "mirror:"}));
  EXPECT_EQ(both->upload_options.tree, "out");

  // Without --version and --launcher the same option means another mode: nothing is published, and
  // the single argument is an existing tree.
  const auto upload = parse_command_line(
      {"--upload", "m:aux", "--dry-run", "--rclone", "/opt/rclone", "--archive-max-age", "60", "tree"});
  ASSERT_TRUE(upload) << words_of(upload);
  EXPECT_EQ(upload->kind, CommandLine::upload_tree);
  EXPECT_EQ(upload->upload_options.tree, "tree");
  EXPECT_TRUE(upload->upload_options.dry_run);
  EXPECT_EQ(upload->upload_options.rclone, "/opt/rclone");
  EXPECT_EQ(upload->upload_options.archive_max_age, 60u);

  // In an audit, the plain arguments are the base URLs of the hosts, in the order given; the tree
  // to compare with needs --tree.
  const auto audit = parse_command_line(
      {"--audit", "--json", "--tree", "t", "--jobs", "3", "http://a/aux/", "http://b/aux/"});
  ASSERT_TRUE(audit) << words_of(audit);
  EXPECT_EQ(audit->kind, CommandLine::audit_hosts);
  EXPECT_TRUE(audit->json);
  EXPECT_EQ(audit->audit_options.tree, "t");
  EXPECT_EQ(audit->audit_options.jobs, 3u);
  EXPECT_EQ(audit->audit_options.urls, (std::vector<std::string>{"http://a/aux/", "http://b/aux/"}));
  // Neither --deep nor --expiry-days was given, so this and the 7 days below are the defaults.
  EXPECT_FALSE(audit->audit_options.deep);
  EXPECT_EQ(audit->audit_options.expiry_days, 7);
  const auto expiring = parse_command_line({"--audit", "--expiry-days", "30", "http://a/aux/"});
  ASSERT_TRUE(expiring) << words_of(expiring);
  EXPECT_EQ(expiring->audit_options.expiry_days, 30);

  const auto deep_audit = parse_command_line({"--audit", "--deep", "http://a/aux/"});
  ASSERT_TRUE(deep_audit) << words_of(deep_audit);
  EXPECT_EQ(deep_audit->kind, CommandLine::audit_hosts);
  EXPECT_TRUE(deep_audit->audit_options.deep);
  const auto deep_upload =
      parse_command_line({"--upload", "m:aux", "--deep", "--rclone-config", "/etc/r.conf", "tree"});
  ASSERT_TRUE(deep_upload) << words_of(deep_upload);
  EXPECT_EQ(deep_upload->kind, CommandLine::upload_tree);
  EXPECT_TRUE(deep_upload->upload_options.deep);
  EXPECT_EQ(deep_upload->upload_options.rclone_config, "/etc/r.conf");

  // Wrong command lines, each with the words that tell the operator why. An option that has no
  // effect in the chosen mode is refused instead of ignored: a --dry-run without --upload, for
  // example, must not look as if it had been obeyed.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--upload", "m:", "a", "b"}, "give the published tree to upload"},
      {{"--upload", "m:"}, "give the published tree to upload"},
      {{"--upload"}, "--upload needs a value"},
      {{"--upload", "m:", "--jobs", "2", "t"}, "--jobs does not go with an upload"},
      {{"--dry-run", "t"}, "--dry-run goes with --upload"},
      {{"--rclone", "r", "--version", "1", "--launcher", "l", "g", "o"}, "--rclone goes with --upload"},
      {{"--upload", "m:", "--archive-max-age", "-1", "t"}, "--archive-max-age takes"},
      {{"--audit"}, "give the base URLs"},
      {{"--audit", "--version", "2", "http://a/"}, "--version does not go with --audit"},
      {{"--audit", "--upload", "m:", "http://a/"}, "--upload does not go with --audit"},
      {{"--json", "--upload", "m:", "t"}, "--json goes with --audit"},
      {{"--tree", "t", "--version", "1", "--launcher", "l", "g", "o"}, "--tree goes with --audit"},
      {{"--deep", "--version", "1", "--launcher", "l", "g", "o"}, "--deep goes with --audit or --upload"},
      {{"--audit", "--expiry-days", "-1", "http://a/"}, "--expiry-days takes a number of days"},
      {{"--expiry-days", "3", "--upload", "m:", "t"}, "--expiry-days goes with --audit"},
      {{"--rclone-config", "r.conf", "--audit", "http://a/"}, "--rclone-config goes with --upload"},
  };
  // The kind is checked along with the words, so that a wrong command line stays distinct from a
  // failure of the work itself.
  for (const auto& c : cases)
    EXPECT_TRUE(refused_with(parse_command_line(c.args), publish::ErrorKind::usage, c.error))
        << ::testing::PrintToString(c.args);
}

TEST(ChildProcess, OutputStatusMissingProgramAndCancel) {
  using publish::ChildFailure;
  // A status other than 0 makes the result a failure, yet what the child wrote on both streams is
  // kept in said, so the caller can show the reason.
  const auto r = publish::run_child("sh", {"-c", "echo out; echo err >&2; exit 3"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChildFailure::exit_status);
  EXPECT_TRUE(r.error().ended_with(3));
  EXPECT_EQ(r.error().said.output, "out\n");
  EXPECT_EQ(r.error().said.errors, "err\n");
  EXPECT_EQ(r.error().words, "exit status 3");

  // Both amounts are larger than the 64 KiB a pipe holds by default on Linux. A parent that read
  // one stream to its end before the other would wait forever, as the child would be blocked
  // writing to the stream nobody reads. The two have to be read together.
  const auto big =
      publish::run_child("sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, true);
  ASSERT_TRUE(big) << big.error().words;
  EXPECT_EQ(big->output.size(), 300000u);
  EXPECT_EQ(big->errors.size(), 200000u);

  // Standard error line by line as it comes, the last line even without its end; standard output
  // shared, here captured.
  std::vector<std::string> lines;
  // The pause makes "three" arrive apart from the first two lines, and it has no line feed, so it
  // can be handed over only once the stream ends.
  const auto by_line =
      publish::run_child("sh", {"-c", "echo out; printf 'one\\ntwo\\n' >&2; sleep 0.1; printf 'three' >&2"},
                         true, nullptr, [&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(by_line) << by_line.error().words;
  EXPECT_EQ(by_line->output, "out\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  // Lines given to the callback are not collected a second time.
  EXPECT_EQ(by_line->errors, "");

  // "$$" is the shell's own process id, so the child started here is itself ended by the signal.
  // That is reported as a kind of its own and not as an exit status.
  const auto killed = publish::run_child("sh", {"-c", "kill -TERM $$"}, true);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind, ChildFailure::signal);
  EXPECT_EQ(killed.error().words, "ended by signal 15");

  // Failing to start differs from a program that ran and failed: there is no status, and the
  // message names the program.
  const auto missing = publish::run_child("no-such-program-here", {}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildFailure::not_started);
  EXPECT_NE(missing.error().words.find("could not start no-such-program-here"), std::string::npos)
      << missing.error().words;

  // Run with and without capturing, since the wait for the child must notice a cancel in both.
  for (const bool capture : {false, true}) {
    // Atomic because the stopper thread sets it while run_child reads it in this one.
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto stopped = publish::run_child("sleep", {"30"}, capture, &cancel);
    // Joined before the first ASSERT, which leaves the function when it fails: destroying a thread
    // that was not joined would end the whole test program.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ChildFailure::interrupted);
    EXPECT_EQ(stopped.error().words, "interrupted");
    // The child would sleep for 30 seconds and is cancelled after 0.2. Less than 10 shows that it
    // was stopped and not waited for, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
