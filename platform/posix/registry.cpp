#include "platform/registry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// The store is one text file in the user's configuration folder, laid out like an exported registry:
//   [HKEY_CURRENT_USER\Software\...]
//   "name"="value"      (@="value" for the default value)
// Backslashes and quotes inside values are escaped with a backslash, line ends as \n.

namespace platform {
namespace {

std::mutex store_lock;

std::string store_folder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/ravenmoor";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/ravenmoor";
  return ".ravenmoor";
}

std::string store_path() { return store_folder() + "/registry.reg"; }

std::string root_name(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? "HKEY_CLASSES_ROOT" : "HKEY_CURRENT_USER";
}

using Store = std::map<std::string, std::map<std::string, std::string>>;

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a quoted text starting at s[i] == '"'; i ends after the closing quote.
bool unquote(const std::string& s, std::size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') {
      ++i;
      return true;
    }
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return false;
}

Store load() {
  Store store;
  std::ifstream in(store_path(), std::ios::binary);
  std::string line, key;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      key = line.substr(1, line.size() - 2);
      store[key];
      continue;
    }
    if (key.empty() || line.empty()) continue;
    std::size_t i = 0;
    std::string name, value;
    if (line[0] == '@') {
      i = 1;
    } else if (!unquote(line, i, name)) {
      continue;
    }
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    if (unquote(line, i, value)) store[key][name] = value;
  }
  return store;
}

bool save(const Store& store) {
  const std::string folder = store_folder();
  ::mkdir((folder.substr(0, folder.rfind('/'))).c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  const std::string tmp = store_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& [key, values] : store) {
      out << '[' << key << "]\n";
      for (const auto& [name, value] : values)
        out << (name.empty() ? std::string("@") : '"' + escape(name) + '"') << "=\"" << escape(value)
            << "\"\n";
      out << '\n';
    }
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), store_path().c_str()) == 0;
}

}  // namespace

long registry_read(RegistryRoot root, const std::string& key, const std::string& name, std::string& out) {
  std::lock_guard lock(store_lock);
  const Store store = load();
  const auto k = store.find(root_name(root) + "\\" + key);
  if (k == store.end()) return 2;  // the key does not exist
  const auto v = k->second.find(name);
  out = v == k->second.end() ? std::string() : v->second;
  return 0;
}

long registry_write(RegistryRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  std::lock_guard lock(store_lock);
  Store store = load();
  auto& values = store[root_name(root) + "\\" + key];
  // The launcher sets the same value at every start: the store is rewritten only when it changes.
  if (const auto v = values.find(name); v != values.end() && v->second == value) return 0;
  values[name] = value;
  return save(store) ? 0 : 5;
}

}  // namespace platform
