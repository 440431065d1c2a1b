#pragma once
// How the iCloud client's two state files of an Apple ID are named, wherever they lie: the Apple ID's
// word characters as the stem (so "a.b@c.de" and "ab@c-de" share one), then ".cookiejar" and
// ".session". The session vault keeps them in SESSION_DIR; the web client opens them in the folder it
// is handed.
#include <filesystem>
#include <string_view>

namespace corvala {

struct SessionFileNames {
  std::filesystem::path cookie_jar;
  std::filesystem::path session;
};

SessionFileNames session_file_names(std::string_view apple_id);

// True for a file name that session_file_names gives some Apple ID.
bool is_session_file_name(const std::filesystem::path& file_name);

}  // namespace corvala
