#pragma once
// The hosts a file may come from in one run: the race's winner first, then the other hosts that
// answered the probe in the order they answered, then those whose probe was cut short because
// another host had won (they never had the chance to answer; a host whose probe failed on its own is
// never asked). A host that served a bad archive, or that stalled, goes to the back for the rest of
// the run: it is asked only when the others failed. A host whose probe was cut short and that then
// could not be reached at all is not asked again.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/build_hosts.h"

class FileHosts {
 public:
  // answered: in the order they answered the probe; unproven: those cut short.
  void assign(std::vector<UpdateHost> answered, std::vector<UpdateHost> unproven = {});
  void clear();
  // The hosts in their order, without those sent to the back or unreachable.
  std::vector<UpdateHost> usable();
  // Whether the host answered the race's probe (rather than being cut short, or unknown).
  bool answered(const UpdateHost& host);
  // Those that answered the probe, in the order they answered.
  std::vector<UpdateHost> answered_hosts();
  // Sends the host to the back for a bad archive (or a manifest it could not send); false when it
  // already was struck off.
  bool strike_off(const UpdateHost& host);
  bool struck_off(const UpdateHost& host);
  // Sends the host to the back because it stalled; false when it already had stalled.
  bool mark_stalled(const UpdateHost& host);
  bool stalled(const UpdateHost& host);
  // A host cut short in the race that then could not be reached: asked no more in this run.
  void mark_unreachable(const UpdateHost& host);
  // Those sent to the back (struck off or stalled), in their order; never the unreachable.
  std::vector<UpdateHost> struck();

 private:
  std::mutex lock_;
  std::vector<UpdateHost> hosts_;
  std::set<UpdateHost> answered_, struck_, stalled_, unreachable_;
};
