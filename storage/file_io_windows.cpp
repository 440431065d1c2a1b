/*
 * Reads files whole and replaces them through a sibling file, with Win32 calls. Both public
 * writers go through replace_file, which gets a new sibling from create_temporary_beside, writes
 * and closes it, then moves it over the target; the durable variant flushes the file and asks for
 * a write-through move. temporary_target takes the sibling's name apart from the right, so it must
 * change together with the code that builds the name.
 */
#include "storage/file_io.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "storage/file_failures.h"

namespace corvala {
namespace {

// Owns one file handle. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, marks the
// empty state, not null.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Clears the handle even when closing fails, so the destructor never closes it a second time;
  // closing an empty one counts as success.
  bool close() {
    if (!valid()) return true;
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// ".<target>.<process id>-<counter>.tmp"; temporary_target must recognise these names.
constexpr std::wstring_view kTemporaryEnd = L".tmp";

bool is_number(std::wstring_view text) {
  // all_of is true for an empty range, so emptiness is ruled out first.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// A fresh file next to the target, never one that exists: process id plus a per-process counter,
// CREATE_NEW for whatever else may be there.
HANDLE create_temporary_beside(const std::filesystem::path& target, std::filesystem::path& temp) {
  // Shared by all threads of the process; the atomic increment gives each attempt its own number.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir / (L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(counter++) + std::wstring(kTemporaryEnd));
    const HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another number; other errors would come back, so they end
    // the loop at once. After 100 taken names the caller gets an invalid handle.
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  // Others may replace the file (rename over it) while it is read.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail_read(path);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) fail_read(path);
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

namespace {

// Written beside path and moved over it; durable also flushes the bytes and the move to disk.
void replace_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  std::filesystem::path temp;
  FileHandle file(create_temporary_beside(path, temp));
  if (!file.valid()) fail_write(path);
  const bool written = write_all(file.get(), bytes) && (!durable || FlushFileBuffers(file.get()));
  // The target may already exist, so replacing it must be allowed explicitly.
  const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  // The sibling was opened without sharing, so it must be closed before it can be moved. close
  // stands first so that it also runs after a failed write, as the deletion below needs the handle
  // gone too.
  if (!file.close() || !written || !MoveFileExW(temp.c_str(), path.c_str(), move_flags)) {
    DeleteFileW(temp.c_str());
    fail_write(path);
  }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  replace_file(path, bytes, /*durable=*/true);
}

void write_working_file(const std::filesystem::path& path, std::string_view bytes) {
  replace_file(path, bytes, /*durable=*/false);
}

std::optional<std::filesystem::path> temporary_target(const std::filesystem::path& file_name) {
  const std::wstring name = file_name.filename().wstring();
  // Something must stand between the leading dot and ".tmp"; this also keeps the length computed
  // below from wrapping around.
  if (name.size() <= 1 + kTemporaryEnd.size() || name.front() != L'.' || !name.ends_with(kTemporaryEnd)) {
    return std::nullopt;
  }
  // ".config.json.4321-7.tmp" becomes "config.json.4321-7"; the last dash splits off the counter
  // 7, then the last dot splits off the process id 4321, leaving "config.json". Searching from the
  // right lets the target's own name contain dots and dashes.
  std::wstring_view rest = std::wstring_view(name).substr(1, name.size() - 1 - kTemporaryEnd.size());
  const size_t dash = rest.rfind(L'-');
  if (dash == std::wstring_view::npos || !is_number(rest.substr(dash + 1))) return std::nullopt;
  rest = rest.substr(0, dash);
  const size_t dot = rest.rfind(L'.');
  // A dot at position 0 would mean an empty target name.
  if (dot == std::wstring_view::npos || dot == 0 || !is_number(rest.substr(dot + 1))) return std::nullopt;
  return std::filesystem::path(std::wstring(rest.substr(0, dot)));
}

void create_private_directories(const std::filesystem::path& dir) {
  // Below APPDATA the profile's inherited access list already keeps other users out.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The outcome is judged by whether the folder is there now, not by the error of the creation, so
  // a folder that already exists passes.
  if (!std::filesystem::is_directory(dir, ec)) {
    fail_create_folder(dir);
  }
}

}  // namespace corvala
