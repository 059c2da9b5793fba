#include "net/race.h"

#include <cstdio>

#include "common/parallel.h"
#include "net/connection_log.h"

namespace {

struct Race {
  std::mutex lock;
  std::atomic<std::uint8_t> winner_found{0};
  std::vector<ProbeResult> slots;
  std::string winner;
  std::vector<std::size_t> answered;  // slots of successful probes, in the order they answered
};

// The hosts a file may come from: those that answered in their order, then those cut short by the
// winner in list order (they had no chance to answer; a probe that failed on its own rules its host
// out).
std::vector<UpdateHost> hosts_for_files(const std::vector<UpdateHost>& hosts, const Race& race) {
  std::vector<UpdateHost> out;
  for (std::size_t i : race.answered) out.push_back(hosts[i]);
  if (race.winner.empty()) return out;
  const std::string aborted = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (!race.slots[i].ok && race.slots[i].error == aborted) out.push_back(hosts[i]);
  return out;
}

}  // namespace

std::vector<UpdateHost> hosts_to_race(const std::vector<UpdateHost>& hosts, bool https_only) {
  std::vector<UpdateHost> out;
  for (const auto& h : hosts)
    if (!https_only || h.rfind("https://", 0) == 0) out.push_back(h);
  return out;
}

bool race_hosts(RunState& run) {
  using ConnectionLog::log_line;
  run.display->set_status(control::status_line, "Connecting...");
  run.display->set_status(control::detail_line, "");
  const std::vector<UpdateHost> hosts = hosts_to_race(*run.hosts, run.https_only);
  if (hosts.empty()) {
    run.record(
        {Fault::no_host, "", "",
         "No update server can be reached over https; this launcher takes its updates over https only"});
    log_line("result: no https host, playing offline");
    run.offline.exchange(true);
    return false;
  }
  Race race;
  race.slots.resize(hosts.size());
  run.file_hosts.clear();

  // Every host at once: the first answer wins, so no probe may wait for a free thread.
  run_on_threads(static_cast<unsigned>(hosts.size()), [&](unsigned i) {
    ProbeResult r;
    if (run.simulate_failure)
      r.error = "simulated failure (simulate_failure is set in this build)";
    else
      r = probe_host(hosts[i], &race.winner_found, &run.stop_requested);
    std::lock_guard lock(race.lock);
    const bool ok = r.ok;
    race.slots[i] = std::move(r);
    if (ok) race.answered.push_back(i);
    if (ok && race.winner.empty()) {
      race.winner = hosts[i];
      race.winner_found.exchange(1);
    }
  });

  log_line("connecting to " + std::to_string(hosts.size()) + " host(s)");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const ProbeResult& s = race.slots[i];
    const char* status = !s.ok ? "failed" : (hosts[i] == race.winner ? "WINNER" : "ok");
    char line[1024];
    std::snprintf(line, sizeof line, "  [%u] %-7s %s http=%ld type=%s len=%.0f ip=%s %.0fms",
                  static_cast<unsigned>(i + 1), status, hosts[i].c_str(), static_cast<long>(s.http_code),
                  s.content_type.empty() ? "-" : s.content_type.c_str(), s.length,
                  s.ip.empty() ? "-" : s.ip.c_str(), s.elapsed_ms);
    std::string entry = line;
    if (!s.effective_url.empty() && s.effective_url.rfind(hosts[i], 0) != 0)
      entry += "\n         redirected to " + s.effective_url;
    if (!s.error.empty()) entry += "\n         error: " + s.error;
    log_line(entry);
  }

  if (!race.winner.empty()) {
    log_line("result: using " + race.winner);
    run.base_url = race.winner;
    run.file_hosts.assign(hosts_for_files(hosts, race));
    return true;
  }
  if (run.stop_requested.load()) return false;
  std::string errors;
  for (const auto& s : race.slots) {
    if (s.error.empty() || errors.find(s.error) != std::string::npos) continue;
    if (!errors.empty()) errors += " / ";
    errors += s.error;
  }
  run.record(
      {Fault::no_host, "", "",
       "Couldn't connect to the update server (" + std::to_string(hosts.size()) + " attempts): " + errors});
  log_line("result: no host responded, playing offline");
  run.offline.exchange(true);
  return false;
}
