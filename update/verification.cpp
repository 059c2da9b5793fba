// The check of a signed update: the statement of Patch.txt's version, from the host that served
// Patch.txt, read and compared before any file of the game folder is touched.
#include <chrono>

#include "common/text_file.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "update/sha256.h"
#include "update/trust.h"
#include "update/worker.h"

namespace {
// A statement lists a path, a size and a hash per row: a few hundred bytes a row, so this holds far
// more rows than a game has files.
constexpr std::uint64_t max_statement_bytes = 128u << 20;
}  // namespace

AcceptedUpdate accepted_signed_update() {
  AcceptedUpdate a;
  const auto text = read_text_file(signed_version_file);
  if (!text) return a;
  // "<version> <SHA-256 of Patch.txt>"; a version alone was written before the SHA-256 was kept.
  const std::int32_t v = parse_int32(text->c_str());
  if (v <= 0) return a;
  a.version = v;
  const std::size_t blank = text->find(' ');
  if (blank != std::string::npos) {
    std::string sha = text->substr(blank + 1);
    while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
    if (sha.size() == 64) a.manifest_sha256 = sha;
  }
  return a;
}

void store_signed_update(const AcceptedUpdate& accepted) {
  // Unrecorded, the floor stays where it was: an older signed update is refused only from the version
  // recorded before. The log says so.
  if (!write_text_file(signed_version_file,
                       std::to_string(accepted.version) + " " + accepted.manifest_sha256 + "\n"))
    ConnectionLog::log_line(std::string("signature: ") + signed_version_file +
                            " could not be written: " + platform::last_error_text());
}

bool UpdateWorker::verify_update() {
  using ConnectionLog::log_line;
  const std::string name = statement_file_name(launcher_ver);
  auto refuse = [&](const std::string& why) {
    log_line("signature: " + why);
    end_run({Fault::unverified, name, base_url(), why});
    return false;
  };
  display->set_status(control::status_line, "Verifying the update...");
  // Fetched without recording the transfer's failure as the run's problem: what the player reads
  // first is that the update could not be verified, with the transfer's words after it.
  DownloadRequest q;
  q.base_url = base_url();
  q.path = name;
  std::string bytes;
  q.memory = &bytes;
  q.max_bytes = max_statement_bytes;
  q.stop = &stop_requested;
  const DownloadResult got = ::download(q, transfer_handle());
  if (got.cut_short) return false;  // the window closed: nothing to tell
  if (!got.ok()) return refuse("the signed statement could not be fetched: " + got.problem.detail);
  const StatementReading reading = read_signed_statement(bytes, *trust.key);
  if (!reading.ok()) return refuse(reading.error());
  const Statement& s = *reading;
  const auto manifest_size = file_byte_size(manifest_file_name);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const AcceptedUpdate accepted = accepted_signed_update();
  const Check agrees = statement_agrees(s, *this, sha256_file(manifest_file_name), manifest_size.value_or(0),
                                        {trust.channel, now, accepted});
  if (!agrees) return refuse(agrees.error());
  const AcceptedUpdate now_accepted{s.version, s.manifest_sha256};
  if (now_accepted != accepted) store_signed_update(now_accepted);
  signed_content = SignedContent::of(s);
  log_line("signature: version " + std::to_string(s.version) + " signed " + utc_text(s.created) + ", " +
           std::to_string(s.files.size()) + " files");
  return true;
}
