/*
 * Builds the two state file names from an Apple ID's word characters and recognises names of that
 * form.
 */
#include "storage/session_file_names.h"

#include <string>

#include "storage/utf8.h"
#include "storage/word_chars.h"

namespace corvala {
namespace {

constexpr std::string_view kCookieJarEnd = ".cookiejar";
constexpr std::string_view kSessionEnd = ".session";

}  // namespace

SessionFileNames session_file_names(std::string_view apple_id) {
  const std::string stem = keep_word_characters(apple_id);
  return {path_from_utf8(stem + std::string(kCookieJarEnd)), path_from_utf8(stem + std::string(kSessionEnd))};
}

bool is_session_file_name(const std::filesystem::path& file_name) {
  const std::string name = path_to_utf8(file_name);
  for (const std::string_view end : {kCookieJarEnd, kSessionEnd}) {
    if (!name.ends_with(end)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - end.size());
    // A stem counts only if filtering leaves it unchanged: "abcde.session" passes, while
    // "ab-c.session" does not, as its "-" would have been removed.
    return keep_word_characters(stem) == stem;
  }
  return false;
}

}  // namespace corvala
