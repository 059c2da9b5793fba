/*
 * Keeps the ordered host list and the set of struck-off hosts under one mutex; usable and struck
 * split the list between them.
 */
#include "net/host_list.h"

void FileHosts::assign(std::vector<UpdateHost> hosts) {
  std::lock_guard lock(lock_);
  hosts_ = std::move(hosts);
  // Marks do not carry over to a new list.
  struck_.clear();
}

void FileHosts::clear() { assign({}); }

std::vector<UpdateHost> FileHosts::usable() {
  std::lock_guard lock(lock_);
  std::vector<UpdateHost> out;
  for (const auto& h : hosts_)
    if (!struck_.count(h)) out.push_back(h);
  return out;
}

bool FileHosts::strike_off(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  // insert reports whether the host was new, so only the first strike returns true.
  return struck_.insert(host).second;
}

bool FileHosts::struck_off(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return struck_.count(host) != 0;
}

std::vector<UpdateHost> FileHosts::struck() {
  std::lock_guard lock(lock_);
  std::vector<UpdateHost> out;
  for (const auto& h : hosts_)
    if (struck_.count(h)) out.push_back(h);
  return out;
}
