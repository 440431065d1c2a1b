#pragma once
// libcurl's English, to prove a German message carries none of it; and the web client's failure
// message for one request.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "icloud/web/endpoints.h"
#include "icloud/web/http.h"
#include "storage/error.h"

namespace corvala::web {


// Lower-case words of three letters or more.
inline std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (const char c : text + ' ') {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (word.size() >= 3) words.insert(word);
      word.clear();
    }
  }
  return words;
}

// Every English word of libcurl's result texts, plus those of the given error-buffer texts, less
// the technical words German uses as they are.
inline std::set<std::string> english_words(const std::vector<std::string>& more = {}) {
  std::set<std::string> english;
  for (int code = 0; code < CURL_LAST; ++code)
    for (const auto& word : words_of(curl_easy_strerror(static_cast<CURLcode>(code)))) english.insert(word);
  for (const auto& text : more)
    for (const auto& word : words_of(text)) english.insert(word);
  for (const char* shared : {"http", "https", "ssl", "tls", "proxy", "server", "url", "ipv", "port", "code", "name"})
    english.erase(shared);
  return english;
}

inline void expect_no_english(const std::string& message, const std::set<std::string>& english) {
  for (const auto& word : words_of(message)) EXPECT_EQ(english.count(word), 0u) << word << " in: " << message;
}

// What the client can meet with an HTTPS-only handle, its own CA file or the system store, timeouts,
// a size limit in the write callback, a cancel in the progress callback, and the proxy the
// environment may name.
// What the client's HttpClient throws for one request to url, or "no failure".
inline std::string failure_message(const Endpoints& endpoints, const std::string& url,
                                   const std::filesystem::path& jar) {
  HttpClient client(endpoints, jar, false, std::make_shared<CancelState>(),
                    std::make_shared<std::atomic<std::uint64_t>>(0));
  try {
    HttpRequest request;
    request.url = url;
    client.send(request);
  } catch (const Error& error) {
    return error.what();
  }
  return "no failure";
}

}  // namespace corvala::web
