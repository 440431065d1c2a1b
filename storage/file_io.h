#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Reads a whole file as bytes. Throws Error naming the file when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes bytes to a temporary file in the same folder, flushes it and renames it over path,
// so a crash never leaves a half-written file. Files are created 0600 where modes exist.
// Throws Error naming the file on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Replaces path as write_file_atomically does (a reader sees the old bytes or the new, never a
// part; the same temporary names) but does not wait for the disk: for working files that exist
// only while the program works with them and come back from elsewhere after a crash, the plain
// session files. Throws Error naming the file on failure.
void write_working_file(const std::filesystem::path& path, std::string_view bytes);

// When file_name is the name of a temporary file of write_file_atomically, the name of the file it
// was meant to replace; otherwise none. Only a crash between writing and renaming leaves one behind.
std::optional<std::filesystem::path> temporary_target(const std::filesystem::path& file_name);

// Deletes the temporary files that interrupted writes (write_file_atomically) left beside the given
// files. Returns the ones that could not be deleted. A missing folder is fine and stays missing.
std::vector<std::filesystem::path> remove_temporaries_of(std::span<const std::filesystem::path> files);

using FileNameMatcher = std::function<bool(const std::filesystem::path& file_name)>;
// Deletes the regular files of folder whose names match and adds those that stay to failed.
// Links and folders are never touched, whatever their names.
void remove_matching_files(const std::filesystem::path& folder, const FileNameMatcher& matches,
                           std::vector<std::filesystem::path>& failed);

// Creates a folder and its parents (0700 where modes exist); an existing folder is fine.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace corvala
