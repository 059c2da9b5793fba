#pragma once
// The hosts a file may come from in one run: the race's winner first, then the other hosts that
// answered the probe in the order they answered, then those whose probe was cut short because
// another host had won (they never had the chance to answer; a host whose probe failed on its own is
// never asked). A host that served a bad archive is struck off for the rest of the run.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/hosts.h"

class FileHosts {
 public:
  void assign(std::vector<UpdateHost> hosts);
  void clear();
  // The hosts in their order, without those struck off.
  std::vector<UpdateHost> usable();
  // Strikes the host off; false when it already was.
  bool strike_off(const UpdateHost& host);
  bool struck_off(const UpdateHost& host);
  // Those struck off, in their order.
  std::vector<UpdateHost> struck();

 private:
  std::mutex lock_;
  std::vector<UpdateHost> hosts_;
  std::set<UpdateHost> struck_;
};
