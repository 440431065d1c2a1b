// The fake over real HTTPS through libcurl: TLS with the throw-away CA, host names through
// CURLOPT_RESOLVE, cookie scoping, the idmsa session rules, two-factor, Find My and stop/start.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_vectors.h"
#include "fake_icloud.h"

namespace corvala::testing {
namespace {

using nlohmann::json;
using namespace vectors;

// Sent both as the widget key and as the OAuth client ID, so the two headers agree.
const std::string kWidgetKey = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d";

// What one request brought back. A failed transfer does not throw: code holds libcurl's error, and
// status stays 0 when no response arrived, which sets a refused connection apart from an HTTP
// error.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lowercased
  std::string body;

  // The name must be given in lowercase. A missing header and one with an empty value both come
  // back as an empty string.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A body that is not JSON gives a discarded value here instead of an exception.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// One libcurl handle with its in-memory cookie engine: a minimal browser for the fake's hosts.
class Browser {
 public:
  // Without trust_test_ca, libcurl keeps its default CA store, so a certificate signed only by the
  // test CA fails the TLS check and the error shows in Reply::code.
  explicit Browser(const web::Endpoints& endpoints, bool trust_test_ca = true) : curl_(curl_easy_init()) {
    for (const std::string& entry : endpoints.resolve) resolve_ = curl_slist_append(resolve_, entry.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    if (trust_test_ca) curl_easy_setopt(curl_, CURLOPT_CAINFO, endpoints.ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Mozilla/5.0 (corvala fake test)");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::on_header);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::on_body);
  }
  // libcurl keeps a pointer to the resolve list, not a copy, so the handle must go before the
  // list.
  ~Browser() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
  }

  // The handle is reused, so cookies and open connections carry over from call to call, and so do
  // options: whatever varies between requests has to be set again here. Redirects are not
  // followed, so the caller sees the 3xx reply itself.
  Reply send(const std::string& method, const std::string& url, const std::string& body = {},
             const std::vector<std::string>& headers = {}) {
    Reply reply;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    if (!body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    // Clears the POST state of an earlier call. It has to come before POSTFIELDS, which turns the
    // request into a POST again; set afterwards, it would make that request a GET.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    if (method != "GET") {
      // libcurl does not copy these bytes; body outlives the transfer because the caller's string
      // lives until send returns. The explicit size also resets the one left by the previous
      // request.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // A PUT, for example, is built as a POST with its verb replaced. The nullptr removes a verb
    // left by an earlier call, without which a GET after a PUT would go out as PUT.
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
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
    for (curl_slist* item = list; item; item = item->next) {
      std::vector<std::string> fields;
      std::string line = item->data;
      for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // At the last field tab is npos, and substr stops at the end of the line. A line ending in
        // a tab still yields an empty seventh field, so a cookie without a value is kept.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Keyed by cookie name alone: if two domains set the same name, the later line replaces the
      // earlier one.
      if (fields.size() == 7) out[fields[5]] = fields;
    }
    curl_slist_free_all(list);
    return out;
  }

 private:
  // libcurl passes one whole header line per call. The status line and the closing blank line hold
  // no colon and are skipped. Returning anything but the full byte count would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A value of only "\r\n" finds no other character; npos + 1 wraps to 0 and the whole value
      // is erased.
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Reply*>(user)->headers.emplace(name, value);
    }
    return size * count;
  }
  // A body may arrive in several pieces, hence append.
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
    if (!session_id.empty()) out.push_back("X-Apple-ID-Session-Id: " + session_id);
    if (!scnt.empty()) out.push_back("scnt: " + scnt);
    return out;
  }

  // Every exchange sends the newest session headers and then absorbs the reply, so requests must
  // run one after another. Extra headers are added to the standing ones and do not replace them.
  Reply send(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> extra = {}) {
    std::vector<std::string> all = headers();
    all.insert(all.end(), extra.begin(), extra.end());
    Reply reply = browser_.send(method, endpoints_.auth_root + "/appleauth/auth" + path, body, all);
    absorb(reply);
    return reply;
  }

  // A reply that lacks a header leaves the earlier value in place, so a token survives later
  // replies that do not repeat it.
  void absorb(const Reply& reply) {
    if (!reply.header("scnt").empty()) scnt = reply.header("scnt");
    if (!reply.header("x-apple-id-session-id").empty()) session_id = reply.header("x-apple-id-session-id");
    if (!reply.header("x-apple-session-token").empty()) session_token = reply.header("x-apple-session-token");
    if (!reply.header("x-apple-twosv-trust-token").empty()) trust_token = reply.header("x-apple-twosv-trust-token");
  }

  // signin/init + signin/complete with the vectors' a and the given proofs.
  Reply sign_in(const Vector& vector, const std::string& typed_name = kName, std::string m1 = {}, std::string m2 = {}) {
    const Reply init = send("POST", "/signin/init",
                            json{{"a", base64(padded_A())}, {"accountName", typed_name}, {"protocols", {"s2k", "s2k_fo"}}}.dump());
    // A refused init is returned as it is, so the caller sees its status; last_init then keeps its
    // previous value.
    if (init.status != 200) return init;
    last_init = init.parsed();
    // The c from init ties this request to that exchange. The braces around trust_token make a
    // JSON array of one string, where parentheses would make a plain string.
    json complete = {{"accountName", typed_name},
                     {"c", last_init["c"]},
                     {"m1", m1.empty() ? vector.m1 : m1},
                     {"m2", m2.empty() ? vector.m2 : m2},
                     {"rememberMe", true},
                     {"trustTokens", trust_token.empty() ? json::array() : json{trust_token}}};
    return send("POST", "/signin/complete?isRememberMeEnabled=true", complete.dump());
  }

  // Four characters for every three bytes begun: 256 bytes give 4 * 86 = 344. EVP_EncodeBlock also
  // writes a closing NUL, which falls on the string's own terminator.
  static std::string base64(const Bytes& data) {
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
Bytes decode_padded(const std::string& text) {
  // EVP_DecodeBlock counts the padding as zero bytes: 344 characters give 258 bytes, and the
  // resize to 256 drops the two extra ones.
  Bytes out(text.size() / 4 * 3);
  EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(256);
  return out;
}

std::vector<std::string> web_headers(const web::Endpoints& endpoints) { return {"Origin: " + endpoints.home}; }

class FakeICloudHttps : public ::testing::Test {
 protected:
  // The proofs in the vectors hold for one server secret only, so b is fixed before a test signs
  // in.
  void SetUp() override {
    fake.set_fixed_b(fixed_b());
    endpoints = fake.endpoints();
  }
  FakeICloud fake;
  web::Endpoints endpoints;
};

// ---- sign-in ----

class FakeICloudSignIn : public FakeICloudHttps, public ::testing::WithParamInterface<Vector> {};

TEST_P(FakeICloudSignIn, KnownAnswerProofIsAcceptedOverHttps) {
  const Vector& vector = GetParam();
  fake.enrol(account(vector.protocol, SecondFactor::trusted_device));
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);

  // The typed (mixed-case) name is accepted: the fake lowercases I itself.
  const Reply complete = idmsa.sign_in(vector, kTypedName);
  const json& init = idmsa.last_init;
  EXPECT_EQ(init["salt"], kSaltBase64);
  EXPECT_EQ(init["iteration"], kIterations);
  EXPECT_EQ(init["protocol"], vector.label);
  const Bytes big_b = decode_padded(init["b"].get<std::string>());
  // The 16-byte prefix gives a readable difference on failure; the hash below covers all 256
  // bytes.
  EXPECT_EQ(hex(Bytes(big_b.begin(), big_b.begin() + 16)), vector.b_prefix);
  EXPECT_EQ(hex(sha256(big_b)), vector.b_fingerprint);
  // 409 with a session token means the password proof was accepted and the second factor is still
  // due.
  EXPECT_EQ(complete.status, 409) << complete.body;
  EXPECT_FALSE(complete.header("x-apple-session-token").empty());
  EXPECT_EQ(complete.parsed().value("authType", ""), "hsa2");
}

// The label doubles as test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, FakeICloudSignIn, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvala::testing
