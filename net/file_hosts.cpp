/*
 * Keeps one ordered host list and sets of marks beside it, all under one mutex. The marks never
 * reorder or shorten the list; usable and struck filter it on each call and return copies. With
 * hosts A, B, C, where B stalled and C is unreachable, usable gives A and struck gives B.
 */
#include "net/file_hosts.h"

void FileHosts::assign(std::vector<UpdateHost> answered, std::vector<UpdateHost> unproven) {
  std::lock_guard lock(lock_);
  hosts_ = std::move(answered);
  answered_ = {hosts_.begin(), hosts_.end()};
  // A host that also answered is skipped here, so it keeps its earlier place.
  for (auto& h : unproven)
    if (!answered_.count(h)) hosts_.push_back(std::move(h));
  struck_.clear();
  stalled_.clear();
  unreachable_.clear();
}

// assign takes the lock itself; holding it here would deadlock.
void FileHosts::clear() { assign({}); }

std::vector<UpdateHost> FileHosts::usable() {
  std::lock_guard lock(lock_);
  std::vector<UpdateHost> out;
  for (const auto& h : hosts_)
    if (!struck_.count(h) && !stalled_.count(h) && !unreachable_.count(h)) out.push_back(h);
  return out;
}

bool FileHosts::answered(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return answered_.count(host) != 0;
}

std::vector<UpdateHost> FileHosts::answered_hosts() {
  std::lock_guard lock(lock_);
  std::vector<UpdateHost> out;
  for (const auto& h : hosts_)
    if (answered_.count(h)) out.push_back(h);
  return out;
}

// Testing and marking are one locked step, so only one of several threads striking the same host
// gets true.
bool FileHosts::strike_off(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return struck_.insert(host).second;
}

bool FileHosts::struck_off(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return struck_.count(host) != 0;
}

bool FileHosts::mark_stalled(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return stalled_.insert(host).second;
}

bool FileHosts::stalled(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  return stalled_.count(host) != 0;
}

void FileHosts::mark_unreachable(const UpdateHost& host) {
  std::lock_guard lock(lock_);
  // A host that answered the probe is never ruled out for the run.
  if (!answered_.count(host)) unreachable_.insert(host);
}

std::vector<UpdateHost> FileHosts::struck() {
  std::lock_guard lock(lock_);
  std::vector<UpdateHost> out;
  for (const auto& h : hosts_)
    if ((struck_.count(h) || stalled_.count(h)) && !unreachable_.count(h)) out.push_back(h);
  return out;
}
