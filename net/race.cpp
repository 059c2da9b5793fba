#include "net/race.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>

#include "common/parallel.h"
#include "net/connection_log.h"
#include "net/curl_library.h"

namespace {

struct Race {
  std::mutex lock;
  std::condition_variable decided;
  std::atomic<std::uint8_t> winner_found{0};
  std::vector<DownloadResult> slots;
  std::vector<bool> ended;
  std::size_t ended_count = 0;
  std::string winner;
  std::vector<std::size_t> answered;  // slots of successful probes, in the order they answered
};

// The hosts a file may come from: those that answered, in their order, and those cut short by the
// winner in list order (they had no chance to answer; a probe that failed on its own rules its host
// out).
std::vector<UpdateHost> hosts_cut_short(const std::vector<UpdateHost>& hosts, const Race& race) {
  std::vector<UpdateHost> out;
  if (race.winner.empty()) return out;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (race.slots[i].cut_short) out.push_back(hosts[i]);
  return out;
}

// One line a host of the decided race, in the log.
void log_race(const std::vector<UpdateHost>& hosts, const Race& race) {
  using ConnectionLog::log_line;
  log_line("connecting to " + std::to_string(hosts.size()) + " host(s)");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const DownloadResult& s = race.slots[i];
    const char* status = !s.ok() ? "failed" : (hosts[i] == race.winner ? "WINNER" : "ok");
    char line[1024];
    std::snprintf(line, sizeof line, "  [%u] %-7s %s http=%ld type=%s len=%.0f ip=%s %.0fms",
                  static_cast<unsigned>(i + 1), status, hosts[i].c_str(), static_cast<long>(s.http_code),
                  s.content_type.empty() ? "-" : s.content_type.c_str(),
                  static_cast<double>(s.content_length), s.ip.empty() ? "-" : s.ip.c_str(), s.elapsed_ms);
    std::string entry = line;
    if (!s.effective_url.empty() && s.effective_url.rfind(hosts[i], 0) != 0)
      entry += "\n         redirected to " + s.effective_url;
    if (!s.ok()) entry += "\n         error: " + s.problem.detail;
    log_line(entry);
  }
}

}  // namespace

std::vector<UpdateHost> hosts_to_race(const std::vector<UpdateHost>& hosts, bool https_only) {
  std::vector<UpdateHost> out;
  for (const auto& h : hosts)
    if (!https_only || h.rfind("https://", 0) == 0) out.push_back(h);
  return out;
}

namespace {

// What every probe of one race shares besides the race: the run's switches and the order a test fixed.
struct ProbeRules {
  bool simulate_failure = false;
  const std::atomic<bool>* stop = nullptr;
  // A host whose probe starts only once the race is decided (a test's seam).
  std::string late;
  // Slots of the hosts whose order a test fixed, in that order.
  std::vector<std::size_t> in_order;
};

ProbeRules probe_rules(const RunState& run, const std::vector<UpdateHost>& hosts) {
  ProbeRules rules{run.simulate_failure, &run.stop_requested, transfer_settings().probe_after_decision, {}};
  for (const auto& h : transfer_settings().probes_in_order)
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (hosts[i] == h) rules.in_order.push_back(i);
  return rules;
}

void run_probe(Race& shared, const std::vector<UpdateHost>& hosts, const ProbeRules& rules, std::size_t i) {
  DownloadResult r;
  const auto place = std::find(rules.in_order.begin(), rules.in_order.end(), i);
  const bool ordered = place != rules.in_order.end();
  if (ordered && place != rules.in_order.begin()) {
    std::unique_lock lock(shared.lock);
    shared.decided.wait(lock, [&] { return shared.ended[*(place - 1)]; });
  }
  if (!rules.late.empty() && hosts[i] == rules.late) {
    std::unique_lock lock(shared.lock);
    shared.decided.wait(lock,
                        [&] { return !shared.winner.empty() || shared.ended_count + 1 == hosts.size(); });
  }
  if (rules.simulate_failure)
    r.problem = {Fault::transfer, "", hosts[i], "simulated failure (simulate_failure is set in this build)"};
  else
    r = probe_host(hosts[i], ordered ? nullptr : &shared.winner_found, rules.stop);
  std::lock_guard lock(shared.lock);
  const bool ok = r.ok();
  shared.slots[i] = std::move(r);
  shared.ended[i] = true;
  ++shared.ended_count;
  if (ok) shared.answered.push_back(i);
  if (ok && shared.winner.empty()) {
    shared.winner = hosts[i];
    shared.winner_found.exchange(1);
  }
  shared.decided.notify_all();
}

// The race as it stood when decided: a probe that had not ended was cut short by the winner.
void wait_for_decision(Race& shared, const std::vector<UpdateHost>& hosts, const ProbeRules& rules,
                       std::chrono::steady_clock::time_point started, Race& race) {
  std::unique_lock lock(shared.lock);
  const auto ordered_ended = [&] {
    return std::all_of(rules.in_order.begin(), rules.in_order.end(),
                       [&](std::size_t i) { return shared.ended[i]; });
  };
  shared.decided.wait(lock, [&] {
    return (!shared.winner.empty() && ordered_ended()) || shared.ended_count == hosts.size();
  });
  race.slots = shared.slots;
  race.winner = shared.winner;
  race.answered = shared.answered;
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (shared.ended[i]) continue;
    race.slots[i].problem = {Fault::transfer, "", hosts[i],
                             curl_library().easy_strerror(CURLE_ABORTED_BY_CALLBACK),
                             CURLE_ABORTED_BY_CALLBACK};
    race.slots[i].cut_short = true;
    race.slots[i].elapsed_ms = elapsed_ms;
  }
}

// The winner becomes the run's host, with the hosts files may come from; no winner ends the run.
bool settle_race(RunState& run, const std::vector<UpdateHost>& hosts, const Race& race) {
  using ConnectionLog::log_line;
  if (!race.winner.empty()) {
    log_line("result: using " + race.winner);
    run.settle_on_host(race.winner);
    std::vector<UpdateHost> answered;
    for (std::size_t i : race.answered) answered.push_back(hosts[i]);
    run.file_hosts.assign(std::move(answered), hosts_cut_short(hosts, race));
    return true;
  }
  if (run.stop_requested.load()) return false;
  std::string errors;
  for (const auto& s : race.slots) {
    const std::string& error = s.problem.detail;
    if (s.ok() || errors.find(error) != std::string::npos) continue;
    if (!errors.empty()) errors += " / ";
    errors += error;
  }
  run.end_run(
      {Fault::no_host, "", "",
       "Couldn't connect to the update server (" + std::to_string(hosts.size()) + " attempts): " + errors});
  log_line("result: no host responded, playing offline");
  return false;
}

}  // namespace

bool race_hosts(RunState& run) {
  using ConnectionLog::log_line;
  run.display->set_status(control::status_line, "Connecting...");
  run.display->set_status(control::detail_line, "");
  const std::vector<UpdateHost> hosts = hosts_to_race(*run.hosts, run.https_only);
  if (hosts.empty()) {
    run.end_run(
        {Fault::no_host, "", "",
         "No update server can be reached over https; this launcher takes its updates over https only"});
    log_line("result: no https host, playing offline");
    return false;
  }
  // The probes share the race with whoever outlives the other: a probe still in a step its library
  // does not interrupt (a TLS handshake loading its certificates) goes on after the race is decided,
  // and the run waits for it only when it next races or ends.
  run.wait_for_race_probes();
  auto shared = std::make_shared<Race>();
  shared->slots.resize(hosts.size());
  shared->ended.resize(hosts.size());
  run.file_hosts.clear();

  // Every host at once: the first answer wins, so no probe may wait for a free thread.
  const auto started = std::chrono::steady_clock::now();
  auto rules = std::make_shared<const ProbeRules>(probe_rules(run, hosts));
  run.keep_race_probes(start_threads(static_cast<unsigned>(hosts.size()), [shared, hosts, rules](unsigned i) {
    run_probe(*shared, hosts, *rules, i);
  }));
  Race race;
  wait_for_decision(*shared, hosts, *rules, started, race);
  log_race(hosts, race);
  return settle_race(run, hosts, race);
}
