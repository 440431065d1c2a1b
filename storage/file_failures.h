#pragma once
// What a failed file operation tells the user, the same on every platform.
#include <filesystem>

#include "storage/error.h"
#include "storage/utf8.h"

namespace corvala {

[[noreturn]] inline void fail_read(const std::filesystem::path& path) {
  throw Error("Die Datei " + quoted(path) + " konnte nicht gelesen werden.");
}

[[noreturn]] inline void fail_write(const std::filesystem::path& path) {
  throw Error("Die Datei " + quoted(path) + " konnte nicht geschrieben werden.");
}

[[noreturn]] inline void fail_create_folder(const std::filesystem::path& dir) {
  throw Error("Der Ordner " + quoted(dir) + " konnte nicht angelegt werden.");
}

}  // namespace corvala
