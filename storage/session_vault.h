#pragma once
#include <array>
#include <filesystem>
#include <string_view>

namespace corvala {

extern const std::filesystem::path SESSION_DIR;  // computed once, at start

// The iCloud client's two plain state files for an Apple ID, the cookie file first.
std::array<std::filesystem::path, 2> _session_file_paths(std::string_view apple_id);

// Their encrypted copies, in the same order: what a seal writes and an unseal reads.
std::array<std::filesystem::path, 2> _sealed_copy_paths(std::string_view apple_id);

// Restores the plain files from their encrypted copies. Never fails.
void _decrypt_session_files(std::string_view apple_id);

// Encrypts the plain files into their copies and deletes them. Throws Error after both were handled.
void _encrypt_session_files(std::string_view apple_id);

}  // namespace corvala
