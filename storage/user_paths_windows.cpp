#include "storage/user_paths.h"

#include <windows.h>

#include <string>

#include "storage/storage_name.h"

namespace corvala {
namespace {

// The process environment in UTF-16, so a profile path outside the ANSI code page survives.
std::wstring environment_variable(const wchar_t* name) {
  std::wstring value;
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  while (size > 0) {
    value.resize(size);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    if (length < size) {
      value.resize(length);
      return value;
    }
    size = length;  // it grew in between
  }
  return std::wstring();
}

}  // namespace

std::filesystem::path user_data_base() {
  const std::wstring appdata = environment_variable(L"APPDATA");
  if (appdata.empty()) return ".";
  return appdata;
}

std::filesystem::path app_data_dir() { return user_data_base() / STORAGE_NAME; }

}  // namespace corvala
