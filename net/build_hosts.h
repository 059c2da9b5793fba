#pragma once
// The update hosts compiled into the launcher and the rules that turn them into base URLs.
#include <string>
#include <vector>

// One base URL: scheme, host, and a base path that begins and ends with "/".
using UpdateHost = std::string;

// Build switches, fixed when the launcher is built (CMake options RAVENMOOR_ONLY_IP and so on); the
// log header prints them in this order.
struct HostSwitches {
  bool only_ip;
  bool only_main;
  bool only_main_and_zenith;
  bool only_quill;
  bool ignore_conn_errors;
  bool simulate_failure;
};
extern const HostSwitches build_switches;

// Host names of this build (each a name or address with an optional ":port").
struct HostNames {
  std::string quill, main, zenith_mirror, second_mirror, ip_mirror;
};
HostNames build_host_names();

// The candidate base URLs in force under the switches (empty entries for hosts without a name).
std::vector<std::string> host_candidates(const HostNames& names, const HostSwitches& switches);
// Expands candidates into their HTTP and HTTPS forms, without empties or duplicates.
std::vector<UpdateHost> expand_hosts(const std::vector<std::string>& candidates);

// The host list of this build, built once.
const std::vector<UpdateHost>& update_hosts();

// The same base URL under the other scheme, or empty text.
std::string scheme_twin(const std::string& url);
void add_host_once(std::vector<UpdateHost>& list, const std::string& url);

// The address of the game's web site (no trailing "/").
const char* website_address();
// "Release" or the kind of build this is.
const char* build_label();
