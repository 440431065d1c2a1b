#include "icloud/web/cookie_jar.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/line_ends.h"
#include "storage/secret.h"

namespace corvala::web {

namespace {

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

// One line of libcurl's cookie list: domain, subdomains, path, secure, expires, name, value.
struct CookieLine {
  std::string_view name;
  long long expires = 0;  // 0: until the session ends
};

// "#HttpOnly_" lines are cookies; other "#" lines are comments.
bool is_cookie_line(std::string_view line) {
  return !line.empty() && (line[0] != '#' || line.starts_with("#HttpOnly_"));
}

std::optional<CookieLine> read_cookie_line(std::string_view line) {
  std::string_view fields[7];
  int n = 0;
  for (; n < 7; ++n) {
    const auto tab = line.find('\t');
    fields[n] = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      ++n;
      break;
    }
    line.remove_prefix(tab + 1);
  }
  if (n < 6) return std::nullopt;
  return CookieLine{fields[5], std::atoll(std::string(fields[4]).c_str())};
}

}  // namespace

CookieJar::CookieJar(CURL* easy, std::filesystem::path path, bool load, bool writes)
    : easy_(easy), path_(std::move(path)), writes_(writes) {
  const std::string jar = path_.string();
  // Session cookies are kept and reloaded (COOKIESESSION stays 0): iCloud relies on them.
  curl_easy_setopt(easy_, CURLOPT_COOKIEJAR, jar.c_str());
  if (writes_) {
    // libcurl reads the jar again before every transfer; it is written after every response, so
    // the two agree.
    curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, load ? jar.c_str() : "");
    if (load) curl_easy_setopt(easy_, CURLOPT_COOKIELIST, "RELOAD");
  } else {
    // The jar on disk stays as it is for now, so it is read once, by hand: read again before each
    // transfer, it would bring back cookies dropped since.
    curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
    if (load) load_once();
  }
}

CookieJar::~CookieJar() {
  // The jar is written after every response; writing it again at cleanup could recreate a plain file
  // that the session vault has sealed away in the meantime.
  curl_easy_setopt(easy_, CURLOPT_COOKIEJAR, nullptr);
}

void CookieJar::after_response() {
  if (writes_) flush();
}

void CookieJar::flush() {
  // libcurl writes the jar through a temporary file (created 0600 like the one it replaces) only
  // when the jar already exists; otherwise it would open it directly.
  std::error_code ignored;
  if (!std::filesystem::exists(path_, ignored)) write_working_file(path_, "# Netscape HTTP Cookie File\n");
  curl_easy_setopt(easy_, CURLOPT_COOKIELIST, "FLUSH");
}

void CookieJar::load_once() {
  std::string text;
  try {
    text = with_lf_line_ends(read_file(path_));
  } catch (const Error&) {
    return;  // no jar yet, or unreadable: no cookies
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!is_cookie_line(line)) continue;
    curl_easy_setopt(easy_, CURLOPT_COOKIELIST, line.c_str());
  }
}

void CookieJar::set_writes(bool on) {
  writes_ = on;
  if (on) flush();
}

bool CookieJar::has(std::string_view name) {
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
  List owned(cookies);
  const auto now = static_cast<long long>(std::time(nullptr));
  for (curl_slist* line = cookies; line; line = line->next) {
    const auto cookie = read_cookie_line(line->data);
    if (!cookie || cookie->name != name) continue;
    if (cookie->expires != 0 && cookie->expires < now) continue;
    return true;
  }
  return false;
}

void CookieJar::forget(std::string_view name) {
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
  List owned(cookies);
  // libcurl has no call to drop one cookie: empty the engine and put back all the others.
  std::vector<std::string> kept;
  for (curl_slist* line = cookies; line; line = line->next) {
    const auto cookie = read_cookie_line(line->data);
    if (!cookie || cookie->name != name) kept.emplace_back(line->data);
  }
  curl_easy_setopt(easy_, CURLOPT_COOKIELIST, "ALL");
  for (const std::string& line : kept) curl_easy_setopt(easy_, CURLOPT_COOKIELIST, line.c_str());
  // libcurl reads the jar file again before it writes it or sends the next request: the file must
  // not bring the cookie back.
  if (!writes_) return;
  std::string text = "# Netscape HTTP Cookie File\n";
  for (const std::string& line : kept) text += line + "\n";
  write_working_file(path_, text);
  wipe(text);
}

void CookieJar::reload() {
  curl_easy_setopt(easy_, CURLOPT_COOKIELIST, "ALL");
  load_once();
}

bool holds_cookies(std::string_view jar_text) {
  std::string text = with_lf_line_ends(jar_text);  // holds cookie values: wiped below
  std::string_view rest = text;
  bool found = false;
  while (!rest.empty() && !found) {
    const auto end = rest.find('\n');
    found = is_cookie_line(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  wipe(text);
  return found;
}

void CookieJar::clear() {
  curl_easy_setopt(easy_, CURLOPT_COOKIELIST, "ALL");
  if (writes_) write_working_file(path_, "# Netscape HTTP Cookie File\n");
}

}  // namespace corvala::web
