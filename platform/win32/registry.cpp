#include "platform/registry.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

HKEY root_key(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}

}  // namespace

long registry_read(RegistryRoot root, const std::string& key, const std::string& name, std::string& out) {
  const auto wide_key = win32::wide(key), wide_name = win32::wide(name);
  if (!wide_key || !wide_name) return ERROR_NO_UNICODE_TRANSLATION;
  HKEY handle = nullptr;
  const LONG status = ::RegOpenKeyExW(root_key(root), wide_key->c_str(), 0, KEY_QUERY_VALUE, &handle);
  if (status != ERROR_SUCCESS) return status;
  const wchar_t* value_name = wide_name->empty() ? nullptr : wide_name->c_str();
  // MAX_PATH characters hold every value the launcher reads; a longer one is read whole and the
  // caller decides how much of it to keep.
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  LONG read =
      ::RegQueryValueExW(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (read == ERROR_MORE_DATA) {
    buf.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    read =
        ::RegQueryValueExW(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size);
  }
  ::RegCloseKey(handle);
  std::string value;
  // The stored text may or may not carry its terminating null: the text ends at the first one.
  if (read == ERROR_SUCCESS)
    value = win32::utf8(std::wstring(buf.data(), wcsnlen(buf.data(), size / sizeof(wchar_t))));
  out = value;
  return 0;
}

long registry_write(RegistryRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  const auto wide_key = win32::wide(key), wide_name = win32::wide(name), wide_value = win32::wide(value);
  if (!wide_key || !wide_name || !wide_value) return ERROR_NO_UNICODE_TRANSLATION;
  HKEY handle = nullptr;
  LONG status = ::RegCreateKeyExW(root_key(root), wide_key->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // REG_SZ is stored with its terminating null.
  status = ::RegSetValueExW(handle, wide_name->empty() ? nullptr : wide_name->c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(wide_value->c_str()),
                            static_cast<DWORD>((wide_value->size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(handle);
  return status;
}

}  // namespace platform
