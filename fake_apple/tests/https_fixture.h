/*
 * Turns a method, a URL and a JSON body into libcurl transfers, and carries sign-in state from one
 * request to the next. Browser sends the requests and holds the cookies; Idmsa borrows a Browser,
 * adds the sign-in headers and picks up the tokens that replies hand back. A sign-in runs init,
 * then complete, then the code steps if the account has a second factor. Its session token then
 * goes to account_login, and find_my must use that same Browser, because the web session lives in
 * its cookies. The fixture fixes the server's b first, since the vectors' proofs hold for that b
 * alone.
 */
#pragma once
// The fake over real HTTPS through libcurl, as a browser would speak to it: the shared fixture and
// the small request helpers of the fake's HTTPS tests.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_apple/fake_icloud.h"
#include "fake_apple/srp_server.h"
#include "fake_apple/tests/test_vectors.h"

namespace corvala::testing {

using nlohmann::json;
using namespace vectors;

// Sent as two of the headers and as client_id in authorize_query, so one constant keeps the three
// equal.
inline const std::string kWidgetKey = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d";

struct Reply {
  CURLcode code = CURLE_OK;
  // Stays 0 when the transfer ends before a response arrives; code then tells why.
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lowercased
  std::string body;

  // Looks up the lowercase name only, so ask for "location", not "Location". An absent header and
  // an empty one both give an empty string, and for a repeated name such as set-cookie just one of
  // the values comes back.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of
  // throwing. Its is_object() is false, which callers can test before they read fields.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// One libcurl handle with its in-memory cookie engine: a minimal browser for the fake's hosts.
class Browser {
 public:
  explicit Browser(const web::Endpoints& endpoints, bool trust_test_ca = true) : curl_(curl_easy_init()) {
    // The entries map the fake's host names to its address, so URLs keep their real host names for
    // TLS and cookies without any DNS lookup.
    for (const std::string& entry : endpoints.resolve) resolve_ = curl_slist_append(resolve_, entry.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    // Without the test CA, libcurl checks the certificate against its default roots, so a test can
    // see the connection fail.
    if (trust_test_ca) curl_easy_setopt(curl_, CURLOPT_CAINFO, endpoints.ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Mozilla/5.0 (corvala fake test)");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::on_header);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::on_body);
  }
  ~Browser() {
    // The handle goes first, because it still points at the resolve list until it is cleaned up.
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
  }

  // Runs one blocking request on the shared handle. The handle remembers its options, so each one
  // that varies is set again here; otherwise a GET after a PUT would still carry the PUT's method
  // and body. Redirects are not followed, so a 302 comes back as it is.
  Reply send(const std::string& method, const std::string& url, const std::string& body = {},
             const std::vector<std::string>& headers = {}) {
    Reply reply;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    if (!body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    // Both callbacks get this local Reply through their user pointer, which is good only until
    // send returns; the next call points them at its own.
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    // Resets the handle to a plain GET. Setting POSTFIELDS below turns it into a POST again, so a
    // body passed along with GET is not sent.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, forbid_reuse ? 1L : 0L);
    if (method != "GET") {
      // libcurl keeps the pointer and does not copy the bytes, so body has to live until perform
      // returns. The explicit size on the next line lets an empty body go out as a request of
      // length 0.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // Renames the POST for methods such as PUT; nullptr removes the name left by an earlier
    // request.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "POST" ? nullptr : method.c_str());
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    return reply;
  }

  // Cookie lines in Netscape format: domain, subdomains, path, secure, expiry, name, value.
  std::map<std::string, std::vector<std::string>> cookies() {
    std::map<std::string, std::vector<std::string>> out;
    curl_slist* list = nullptr;
    // libcurl allocates this list for the caller, who has to free it.
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
    for (curl_slist* item = list; item; item = item->next) {
      std::vector<std::string> fields;
      std::string line = item->data;
      for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // For the last field tab is npos, and the huge length makes substr take the rest of the
        // line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Keyed by cookie name alone: if two domains set the same name, the later line wins. Lines
      // without exactly seven fields are skipped.
      if (fields.size() == 7) out[fields[5]] = fields;
    }
    curl_slist_free_all(list);
    return out;
  }

  bool fresh_connection = false;  // open a new connection for the following requests
  bool forbid_reuse = false;      // close the connection after each of the following requests

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so everything is
      // erased.
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Reply*>(user)->headers.emplace(name, value);
    }
    // Any other return value makes libcurl abort the transfer.
    return size * count;
  }
  // A body may arrive in several pieces, so each is appended.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
  }

  CURL* curl_;
  curl_slist* resolve_ = nullptr;
};

// An idmsa conversation: the OAuth headers plus the newest session id and scnt.
class Idmsa {
 public:
  // Keeps references only: the browser and the endpoints must outlive this object.
  Idmsa(Browser& browser, const web::Endpoints& endpoints) : browser_(browser), endpoints_(endpoints) {}

  std::vector<std::string> headers() const {
    std::vector<std::string> out = {"X-Apple-Widget-Key: " + kWidgetKey,
                                    "X-Apple-OAuth-Client-Id: " + kWidgetKey,
                                    "X-Apple-OAuth-Client-Type: firstPartyAuth",
                                    "X-Apple-OAuth-Redirect-URI: " + endpoints_.home,
                                    "X-Apple-OAuth-Require-Grant-Code: true",
                                    "X-Apple-OAuth-Response-Mode: web_message",
                                    "X-Apple-OAuth-Response-Type: code",
                                    "X-Apple-OAuth-State: auth-00000000-0000-4000-8000-000000000000",
                                    "Accept: application/json"};
    // Left out until a reply has supplied them, so the first request of a conversation carries
    // neither this nor scnt.
    if (!session_id.empty()) out.push_back("X-Apple-ID-Session-Id: " + session_id);
    if (!scnt.empty()) out.push_back("scnt: " + scnt);
    return out;
  }

  // Sends one request below /appleauth/auth and then absorbs the reply, whatever its status, so
  // the next call goes on with the newest values.
  Reply send(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> extra = {}) {
    // An extra header replaces the standard one of that name ("Name:" alone drops it).
    std::vector<std::string> all;
    for (const std::string& standard : headers()) {
      const std::string name = standard.substr(0, standard.find(':') + 1);
      // Compares the name with its colon and is case-sensitive: an extra "Accept: text/html"
      // replaces the standard Accept, while "accept: text/html" would be added beside it.
      if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
        all.push_back(standard);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    Reply reply = browser_.send(method, endpoints_.auth_root + "/appleauth/auth" + path, body, all);
    absorb(reply);
    return reply;
  }

  // A header missing from the reply leaves the old value standing, so a token earned earlier
  // survives replies that do not mention it.
  void absorb(const Reply& reply) {
    if (!reply.header("scnt").empty()) scnt = reply.header("scnt");
    if (!reply.header("x-apple-id-session-id").empty()) session_id = reply.header("x-apple-id-session-id");
    if (!reply.header("x-apple-session-token").empty()) session_token = reply.header("x-apple-session-token");
    if (!reply.header("x-apple-twosv-trust-token").empty()) trust_token = reply.header("x-apple-twosv-trust-token");
  }

  Reply init(const std::string& typed_name = kName) {
    Reply reply = send("POST", "/signin/init",
                       json{{"a", base64(padded_A())}, {"accountName", typed_name}, {"protocols", {"s2k", "s2k_fo"}}}.dump());
    // Kept for complete_body, which needs the "c" of this answer. After a failed init this may be
    // a discarded value.
    last_init = reply.parsed();
    return reply;
  }

  // Pairs the vector's fixed proofs with the "c" from the last init, so init has to come first;
  // without a usable answer "c" is null. An earned or assigned trust token goes out as an array of
  // one, otherwise the array is empty.
  json complete_body(const Vector& vector, const std::string& typed_name = kName) const {
    return {{"accountName", typed_name},
            {"c", last_init.is_object() ? last_init.value("c", json()) : json()},
            {"m1", vector.m1},
            {"m2", vector.m2},
            {"rememberMe", true},
            {"trustTokens", trust_token.empty() ? json::array() : json{trust_token}}};
  }

  Reply complete(const json& body) { return send("POST", "/signin/complete?isRememberMeEnabled=true", body.dump()); }

  // signin/init + signin/complete with the vectors' a (the fake must hold the fixed b).
  Reply sign_in(const Vector& vector, const std::string& typed_name = kName) {
    const Reply first = init(typed_name);
    // A refused init is handed back as the result, so callers see its status instead of one from a
    // pointless complete.
    if (first.status != 200) return first;
    return complete(complete_body(vector, typed_name));
  }

  static std::string base64(const Bytes& data) {
    // Four characters for every started group of three bytes: 256 bytes give 4 * 86 = 344.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    return out;
  }

  std::string session_id, scnt, session_token, trust_token;
  json last_init;

 private:
  Browser& browser_;
  const web::Endpoints& endpoints_;
};

// base64 of a 256-byte value, as the fake sends B.
inline Bytes decode_padded(const std::string& text) {
  // 344 characters decode to 258 bytes, because EVP_DecodeBlock counts the "==" padding as two
  // zero bytes. The resize to 256 cuts them off.
  Bytes out(text.size() / 4 * 3);
  EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(256);
  return out;
}

// The path and query of the sign-in page, to be passed to Idmsa::send as its path.
inline std::string authorize_query(const web::Endpoints& endpoints) {
  return "/authorize/signin?frame_id=auth-1&skVersion=7&iframeId=auth-1&client_id=" + kWidgetKey +
         "&redirect_uri=" + endpoints.home + "&response_type=code&response_mode=web_message&state=auth-1&authVersion=latest";
}

// Gives the whole header line, ready for Browser::send.
inline std::string origin(const web::Endpoints& endpoints, bool china) {
  return "Origin: " + (china ? endpoints.home_cn : endpoints.home);
}

// Trades the session token for a web session, whose cookies stay in the browser. The china flag
// switches the setup host and the Origin together. An empty trust token is still sent, as an empty
// string.
inline Reply account_login(Browser& browser, const web::Endpoints& endpoints, const std::string& session_token,
                    const std::string& trust_token = {}, bool china = false) {
  const json body = {{"accountCountryCode", "USA"},
                     {"dsWebAuthToken", session_token},
                     {"extended_login", true},
                     {"trustToken", trust_token}};
  return browser.send("POST", (china ? endpoints.setup_cn : endpoints.setup) + "/accountLogin", body.dump(),
                      {origin(endpoints, china)});
}

inline Reply find_my(Browser& browser, const web::Endpoints& endpoints, const std::string& fmip_url,
              const std::string& call, const json& body) {
  return browser.send("POST", fmip_url + "/fmipservice/client/web/" + call + "?clientBuildNumber=2534Project66",
                      body.dump(), {origin(endpoints, false)});
}

inline json list_body(bool fmly) {
  return {{"clientContext", {{"appName", "iCloud Find (Web)"}, {"apiVersion", "3.0"}, {"fmly", fmly}}}};
}

// Needs a JSON object as the body, since value() throws on anything else. An object without
// "content" gives an empty list.
inline std::vector<std::string> ids_of(const Reply& reply) {
  std::vector<std::string> ids;
  for (const json& device : reply.parsed().value("content", json::array())) ids.push_back(device.value("id", ""));
  return ids;
}

// Tries both spellings of the error list and gives the code of its first entry. A body that is not
// an object, or has no errors, gives an empty string.
inline std::string first_error_code(const Reply& reply) {
  const json body = reply.parsed();
  for (const char* key : {"serviceErrors", "service_errors"})
    if (body.is_object() && body.contains(key) && !body[key].empty()) return body[key][0].value("code", "");
  return {};
}

// Waits on a condition with a generous bound instead of a fixed sleep.
template <typename Condition>
bool eventually(Condition condition) {
  // The steady clock keeps the 20 seconds right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so it runs at least once, and once more after the
  // last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so accounts, switches and logs of the fake do not
// leak from one test into another.
class FakeICloudHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set_fixed_b(fixed_b());
    endpoints = fake.endpoints();
  }
  FakeICloud fake;
  web::Endpoints endpoints;
};


inline const std::string kDeviceCodePath = "/verify/trusteddevice/securitycode";

inline std::string device_code_body(const std::string& code) { return json{{"securityCode", {{"code", code}}}}.dump(); }

inline json phone_body(int id = 2, const std::string& mode = "sms") { return {{"phoneNumber", {{"id", id}}}, {"mode", mode}}; }

// The same phone block as the request for the code, with the code added, so both name the same
// phone id.
inline json phone_code_body(const std::string& code, int id = 2) {
  json body = phone_body(id);
  body["securityCode"] = {{"code", code}};
  return body;
}

// The JSON inside the HTML page's <script class="boot_args">.
inline json boot_args(const Reply& reply) {
  const std::string open = "class=\"boot_args\">";
  const std::size_t start = reply.body.find(open);
  // If the opening tag is missing, start is npos and this search finds nothing either, so one
  // check below covers both.
  const std::size_t end = reply.body.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return json();
  // The opening text is 18 characters long: with start 100 and end 150 this takes 32 characters
  // from 118. Malformed JSON gives a discarded value.
  return json::parse(reply.body.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

// A full device-code sign-in; the trust token it earned.
inline std::string earn_trust_token(FakeICloud& fake, const web::Endpoints& endpoints) {
  // The checks here are EXPECT, because the fatal ASSERT macros work only in functions that return
  // void. After a failed step the rest still runs, and the token may come back empty.
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
  EXPECT_EQ(idmsa.send("POST", kDeviceCodePath, device_code_body(fake.current_code(kName))).status, 204);
  // The trust token arrives in a header of this reply, and send has already absorbed it.
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  return idmsa.trust_token;
}

// Signs an account without 2FA in; the accountLogin answer (its web session is in the browser).
inline Reply open_web_session(Browser& browser, const web::Endpoints& endpoints) {
  // The Idmsa ends with this function; what lasts is the browser's cookies, so later calls must
  // use the same browser.
  Idmsa idmsa(browser, endpoints);
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  return account_login(browser, endpoints, idmsa.session_token);
}

}  // namespace corvala::testing
