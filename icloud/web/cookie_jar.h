#pragma once
// The cookies of one session: libcurl's cookie engine on the session's handle, and the jar file
// on disk that keeps them from one run to the next.
#include <filesystem>
#include <string_view>

#include <curl/curl.h>

namespace corvala::web {

class CookieJar {
 public:
  // Attaches the jar file at path to easy, which must outlive the jar. The file is read first only
  // when load is set; without writes it is left alone until set_writes(true).
  CookieJar(CURL* easy, std::filesystem::path path, bool load, bool writes);
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Writes the jar file after a response, while writes are on.
  void after_response();
  // While off, the jar file is left as it is; turning it on writes the cookies now.
  void set_writes(bool on);

  bool has(std::string_view name);
  // Drops every cookie of that name (from the file too, while writes are on).
  void forget(std::string_view name);
  // Forgets every cookie, in memory and in the file.
  void clear();
  // Replaces the cookies in memory with those of the jar file as it is now.
  void reload();

 private:
  void flush();
  void load_once();

  CURL* easy_;
  std::filesystem::path path_;
  bool writes_;
};

// Whether the text of a jar file holds at least one cookie line.
bool holds_cookies(std::string_view jar_text);

}  // namespace corvala::web
