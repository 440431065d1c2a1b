/*
 * Reads files whole and replaces them through a sibling file, with POSIX calls. Both public
 * writers go through replace_file, which creates the sibling, writes all bytes, closes it and
 * renames it over the target; the durable variant also syncs the file before the rename and the
 * folder after it. The sibling lives in the target's folder because rename cannot cross file
 * systems. temporary_target undoes the sibling's naming, so the two must change together.
 */
#include "storage/file_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/file_failures.h"

namespace corvala {
namespace {

// Owns one descriptor; a negative one from a failed open may be held too, and closing it does
// nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  // Writers check this result, since some file systems report a failed write only at close. fd_ is
  // cleared even on failure, so the destructor cannot close a number that has since been given to
  // another file.
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// mkstemp fills these with letters and digits; temporary_target must recognise the result.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Makes the rename itself survive a crash; a failure here loses nothing that was already written.
void sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_read(path);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_read(path);
    }
    // Only a read of zero bytes marks the end; a short read just leads to another round.
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

namespace {

// Written beside path and renamed over it; durable also flushes the bytes and the rename to disk.
void replace_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  // A bare file name has an empty parent, and the folder must have a name to be opened for
  // syncing.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // mkstemp overwrites the X's in this string, so afterwards it holds the real name for rename and
  // unlink.
  std::string temp_name = (dir / ("." + path.filename().string() + std::string(kTemporarySuffix))).string();
  // mkstemp creates the file 0600.
  FileDescriptor fd(::mkstemp(temp_name.data()));
  if (fd.get() < 0) fail_write(path);
  // The bytes must reach the disk before the rename does, or a crash could leave the target's name
  // on incomplete data.
  const bool written = write_all(fd.get(), bytes) && (!durable || ::fsync(fd.get()) == 0);
  // close comes first so that it runs even when writing failed; the rename happens only after both
  // succeeded.
  if (!fd.close() || !written || ::rename(temp_name.c_str(), path.c_str()) != 0) {
    ::unlink(temp_name.c_str());
    fail_write(path);
  }
  if (durable) sync_directory(dir);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  replace_file(path, bytes, /*durable=*/true);
}

void write_working_file(const std::filesystem::path& path, std::string_view bytes) {
  replace_file(path, bytes, /*durable=*/false);
}

std::optional<std::filesystem::path> temporary_target(const std::filesystem::path& file_name) {
  const std::string name = file_name.filename().string();
  // The shortest match is a dot, one character and the 7-character suffix: ".a.AbC123" has 9
  // characters, and cutting 1 in front and 7 behind leaves "a".
  if (name.size() < 1 + 1 + kTemporarySuffix.size() || name.front() != '.') return std::nullopt;
  const std::string_view suffix = std::string_view(name).substr(name.size() - kTemporarySuffix.size());
  if (suffix.front() != '.' || !std::all_of(suffix.begin() + 1, suffix.end(), is_ascii_letter_or_digit)) {
    return std::nullopt;
  }
  return name.substr(1, name.size() - 1 - kTemporarySuffix.size());
}

void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    struct stat info {};
    // mkdir also fails for folders that exist, such as "/" at the start of an absolute path, so
    // what counts is whether a folder, or a link to one, is there. Existing folders keep their
    // mode.
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    fail_create_folder(dir);
  }
}

}  // namespace corvala
