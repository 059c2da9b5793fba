#include "platform/registry.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}

}  // namespace

long registry_read(RegistryRoot root, const std::string& key, const std::string& name, std::string& out) {
  HKEY handle = nullptr;
  const LONG status = ::RegOpenKeyExA(root_key(root), key.c_str(), 0, KEY_QUERY_VALUE, &handle);
  if (status != ERROR_SUCCESS) return status;
  const char* value_name = name.empty() ? nullptr : name.c_str();
  // MAX_PATH bytes hold every value the launcher reads; a longer one is read whole and the caller
  // decides how much of it to keep.
  std::vector<char> buf(MAX_PATH);
  DWORD size = static_cast<DWORD>(buf.size());
  LONG read =
      ::RegQueryValueExA(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (read == ERROR_MORE_DATA) {
    buf.resize(size);
    read =
        ::RegQueryValueExA(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  }
  ::RegCloseKey(handle);
  std::string value;
  // The stored text may or may not carry its terminating null: the text ends at the first one.
  if (read == ERROR_SUCCESS) value.assign(buf.data(), strnlen(buf.data(), size));
  out = value;
  return 0;
}

long registry_write(RegistryRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  HKEY handle = nullptr;
  LONG status = ::RegCreateKeyExA(root_key(root), key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // REG_SZ is stored with its terminating null.
  status =
      ::RegSetValueExA(handle, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1));
  ::RegCloseKey(handle);
  return status;
}

}  // namespace platform
