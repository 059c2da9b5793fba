#include "net/build_hosts.h"

#include <algorithm>

#include "ravenmoor_build_config.h"

// The switches come from the build's CMake options of the same names. What each selects is in
// host_candidates; ignore_conn_errors lets a file that one host fails to bring come from the other hosts
// that answered (off: the first host's failure ends the run OFFLINE), and simulate_failure makes every
// probe fail, so that a build can show what a player without a host sees.
const HostSwitches build_switches{
    RAVENMOOR_ONLY_IP != 0,    RAVENMOOR_ONLY_MAIN != 0,          RAVENMOOR_ONLY_MAIN_AND_ZENITH != 0,
    RAVENMOOR_ONLY_QUILL != 0, RAVENMOOR_IGNORE_CONN_ERRORS != 0, RAVENMOOR_SIMULATE_FAILURE != 0};

HostNames build_host_names() {
  return {RAVENMOOR_QUILL_HOST, RAVENMOOR_MAIN_HOST, RAVENMOOR_ZENITH_MIRROR_HOST,
          RAVENMOOR_SECOND_MIRROR_HOST, RAVENMOOR_IP_MIRROR};
}

std::vector<std::string> host_candidates(const HostNames& n, const HostSwitches& s) {
  auto url = [](const char* scheme, const std::string& host, const char* path) {
    return host.empty() ? std::string() : scheme + host + path;
  };
  const std::string quill = url("https://", n.quill, RAVENMOOR_QUILL_BASE_PATH);
  const std::string main = url("http://", n.main, RAVENMOOR_MAIN_BASE_PATH);
  const std::string zenith = url("http://", n.zenith_mirror, RAVENMOOR_MIRROR_BASE_PATH);
  const std::string second = url("http://", n.second_mirror, RAVENMOOR_MIRROR_BASE_PATH);
  const std::string ip = url("http://", n.ip_mirror, RAVENMOOR_MIRROR_BASE_PATH);
  // Precedence: a switch that narrows the list further wins over a wider one. only_ip: the IP mirror
  // alone; only_main: the main host alone; only_quill: the quill host alone; only_main_and_zenith: the
  // main host and the zenith mirror; none of them: all four candidates (never the IP mirror).
  if (s.only_ip) return {ip};
  if (s.only_main) return {main};
  if (s.only_quill) return {quill};
  if (s.only_main_and_zenith) return {main, zenith};
  return {quill, main, zenith, second};
}

std::string scheme_twin(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return "http://" + url.substr(8);
  if (url.rfind("http://", 0) == 0) return "https://" + url.substr(7);
  return {};
}

void add_host_once(std::vector<UpdateHost>& list, const std::string& url) {
  if (url.empty() || std::find(list.begin(), list.end(), url) != list.end()) return;
  list.push_back(url);
}

std::vector<UpdateHost> expand_hosts(const std::vector<std::string>& candidates) {
  std::vector<UpdateHost> list;
  for (const auto& entry : candidates) {
    if (entry.empty()) continue;
    if (entry.find("://") != std::string::npos) {
      add_host_once(list, entry);
      add_host_once(list, scheme_twin(entry));
    } else {
      add_host_once(list, "https://" + entry);
      add_host_once(list, "http://" + entry);
    }
  }
  return list;
}

const std::vector<UpdateHost>& update_hosts() {
  static const std::vector<UpdateHost> hosts =
      expand_hosts(host_candidates(build_host_names(), build_switches));
  return hosts;
}

const char* website_address() { return RAVENMOOR_WEBSITE; }
const char* build_label() { return RAVENMOOR_BUILD_TYPE; }
