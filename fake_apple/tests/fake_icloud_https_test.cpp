// The fake over real HTTPS through libcurl: TLS with the throw-away CA, host names through
// CURLOPT_RESOLVE, cookie scoping, the idmsa session rules, two-factor, Find My and stop/start.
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
namespace {

using nlohmann::json;
using namespace vectors;

// One constant feeds the widget key header, the OAuth client id header and the client_id of the
// authorize query, so the three cannot drift apart.
const std::string kWidgetKey = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d";

// What one request brought back. code is libcurl's verdict on the transfer and status the HTTP
// one; after a failed connection status stays 0, so tests of refused or cut connections look at
// code. The headers are a multimap because a name such as Set-Cookie may come several times.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lowercased
  std::string body;

  // The name must be given in lower case, the form on_header stores. A missing header and an empty
  // one look the same to the caller, and with repeated headers just one of them is returned.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // Exceptions are off, so an empty or malformed body gives a discarded value. contains() is false
  // on that, whereas value() still throws on anything that is not an object.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// One libcurl handle with its in-memory cookie engine: a minimal browser for the fake's hosts.
class Browser {
 public:
  explicit Browser(const web::Endpoints& endpoints, bool trust_test_ca = true) : curl_(curl_easy_init()) {
    for (const std::string& entry : endpoints.resolve) resolve_ = curl_slist_append(resolve_, entry.c_str());
    // libcurl keeps a pointer to this list instead of copying it, so the list is a member and
    // lives as long as the handle. It answers for the host names in place of DNS.
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    // Without this, libcurl verifies against its default authorities, which do not include the CA
    // made at start-up.
    if (trust_test_ca) curl_easy_setopt(curl_, CURLOPT_CAINFO, endpoints.ca_file.c_str());
    // This option is what turns the cookie engine on; without it Set-Cookie would be dropped, and
    // the web session with it.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Mozilla/5.0 (corvala fake test)");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::on_header);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::on_body);
  }
  ~Browser() {
    // The handle goes first because it still refers to the list freed after it.
    curl_easy_cleanup(curl_);
    curl_slist_free_all(resolve_);
  }

  // Runs one request on the shared handle, which keeps connections and cookies from call to call.
  // It keeps options as well, so whatever may differ between requests is set anew here. The body
  // is not copied by libcurl; the reference stays valid because the transfer ends before this
  // returns.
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
    // Puts the handle back to a plain GET, since a POST from the previous call would otherwise
    // still be in force.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, forbid_reuse ? 1L : 0L);
    if (method != "GET") {
      // Setting the fields also switches the request to POST. That happens for an empty body too,
      // so a PUT without content is sent with an explicit length of 0.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // This replaces just the method word: a PUT runs as a POST transfer named PUT. The null
    // pointer for GET and POST clears a word left by an earlier call.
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
    // libcurl builds this list for the caller, who has to free it; an empty cookie jar leaves it
    // null and the loop does not run.
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
    for (curl_slist* item = list; item; item = item->next) {
      std::vector<std::string> fields;
      std::string line = item->data;
      // Splits the line at its tabs. For "a, tab, b" the first round takes one character from 0,
      // the second starts at 2 and finds no tab; the length then computed from npos is huge and
      // substr takes the rest, after which the loop ends.
      for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // Field 5 is the cookie's name. Two cookies of one name under different domains share an
      // entry, and the later line wins. For HttpOnly cookies libcurl writes "#HttpOnly_" in front
      // of the domain, which the tests expect in field 0.
      if (fields.size() == 7) out[fields[5]] = fields;
    }
    curl_slist_free_all(list);
    return out;
  }

  bool fresh_connection = false;  // open a new connection for the following requests
  bool forbid_reuse = false;      // close the connection after each of the following requests

 private:
  // libcurl hands over one whole header line at a time, including the status line and the blank
  // one at the end; those have no colon and are passed over. "Retry-After: 120" is stored under
  // "retry-after" with the value "120".
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Cuts the line end. When nothing but the line end is left, find_last_not_of gives npos,
      // npos + 1 wraps to 0 and the whole value is erased.
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Reply*>(user)->headers.emplace(name, value);
    }
    // Returning a different number than was offered would make libcurl abort the transfer.
    return size * count;
  }
  // A body may arrive in several pieces, so each is appended to the reply given as user data.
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
  // Keeps references to both arguments, so the browser and the endpoints must outlive the
  // conversation. Tests that vary the hosts therefore name their changed endpoints as variables
  // first.
  Idmsa(Browser& browser, const web::Endpoints& endpoints) : browser_(browser), endpoints_(endpoints) {}

  // The redirect URI is the home address of the endpoints in use, which is how a test signs in as
  // the China site: it changes home. Session id and scnt are left out until an answer has supplied
  // them, as on a first visit.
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

  Reply send(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> extra = {}) {
    // An extra header replaces the standard one of that name ("Name:" alone drops it).
    std::vector<std::string> all;
    for (const std::string& standard : headers()) {
      // The name is compared with its colon, so a header whose name merely begins alike is not
      // replaced. An extra "Accept: text/html" removes "Accept: application/json"; the match is
      // case-sensitive, so the extra must be spelled as in headers().
      const std::string name = standard.substr(0, standard.find(':') + 1);
      if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
        all.push_back(standard);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    Reply reply = browser_.send(method, endpoints_.auth_root + "/appleauth/auth" + path, body, all);
    // Done for refusals as well, because they can carry a new scnt that the next request has to
    // send.
    absorb(reply);
    return reply;
  }

  // Takes over the values an answer carries and leaves the others as they were, so an answer
  // without a session token does not wipe the one already earned. A test that wants to send an old
  // value has to put it back by hand.
  void absorb(const Reply& reply) {
    if (!reply.header("scnt").empty()) scnt = reply.header("scnt");
    if (!reply.header("x-apple-id-session-id").empty()) session_id = reply.header("x-apple-id-session-id");
    if (!reply.header("x-apple-session-token").empty()) session_token = reply.header("x-apple-session-token");
    if (!reply.header("x-apple-twosv-trust-token").empty()) trust_token = reply.header("x-apple-twosv-trust-token");
  }

  // Opens the SRP exchange with the vectors' fixed A and offers both protocols. The challenge is
  // kept in last_init, where complete_body finds the c it has to return; a second init replaces
  // it.
  Reply init(const std::string& typed_name = kName) {
    Reply reply = send("POST", "/signin/init",
                       json{{"a", base64(padded_A())}, {"accountName", typed_name}, {"protocols", {"s2k", "s2k_fo"}}}.dump());
    last_init = reply.parsed();
    return reply;
  }

  // The proofs come from the vector, so they fit just the exchange with the vectors' A and the
  // fixed b. c is echoed from the latest init, or null when that answer was no object. A trust
  // token, if held, goes along as a one-element list.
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
    // An init that was not answered with 200 is handed back as it is, so the caller sees its
    // status and no complete is sent.
    if (first.status != 200) return first;
    return complete(complete_body(vector, typed_name));
  }

  static std::string base64(const Bytes& data) {
    // Four characters for every three bytes, rounded up: 256 bytes give 4 * 86 = 344, a 32-byte
    // proof 44. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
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
  // EVP_DecodeBlock counts the "=" padding as zero bytes: 344 characters give 258 bytes, of which
  // the last two are not part of the value. The resize cuts them off.
  Bytes out(text.size() / 4 * 3);
  EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(256);
  return out;
}

// Path and query of the authorize page. Idmsa::send puts the auth root and "/appleauth/auth" in
// front; a test that sends it through Browser directly has to add both itself. The redirect URI is
// again the home address of the endpoints.
std::string authorize_query(const web::Endpoints& endpoints) {
  return "/authorize/signin?frame_id=auth-1&skVersion=7&iframeId=auth-1&client_id=" + kWidgetKey +
         "&redirect_uri=" + endpoints.home + "&response_type=code&response_mode=web_message&state=auth-1&authVersion=latest";
}

// The Origin a page on the chosen home site would send, as a complete header line for
// Browser::send.
std::string origin(const web::Endpoints& endpoints, bool china) {
  return "Origin: " + (china ? endpoints.home_cn : endpoints.home);
}

// Trades the idmsa session token for a web session. The cookies it earns stay in the browser, and
// that is what later Find My and validate calls rely on, so they must use the same Browser. An
// empty trust token is sent as an empty string, not left out.
Reply account_login(Browser& browser, const web::Endpoints& endpoints, const std::string& session_token,
                    const std::string& trust_token = {}, bool china = false) {
  const json body = {{"accountCountryCode", "USA"},
                     {"dsWebAuthToken", session_token},
                     {"extended_login", true},
                     {"trustToken", trust_token}};
  return browser.send("POST", (china ? endpoints.setup_cn : endpoints.setup) + "/accountLogin", body.dump(),
                      {origin(endpoints, china)});
}

// Posts one Find My call. The host comes from the caller, either out of the accountLogin answer or
// from the fake, and the browser's cookies are the only credentials.
Reply find_my(Browser& browser, const web::Endpoints& endpoints, const std::string& fmip_url,
              const std::string& call, const json& body) {
  return browser.send("POST", fmip_url + "/fmipservice/client/web/" + call + "?clientBuildNumber=2534Project66",
                      body.dump(), {origin(endpoints, false)});
}

// fmly asks for the family's devices next to the account's own.
json list_body(bool fmly) {
  return {{"clientContext", {{"appName", "iCloud Find (Web)"}, {"apiVersion", "3.0"}, {"fmly", fmly}}}};
}

// Keeps the order of the answer, so comparing with a literal list checks order and number as well
// as the ids. An answer without "content" gives an empty list, a device without an id an empty
// string.
std::vector<std::string> ids_of(const Reply& reply) {
  std::vector<std::string> ids;
  for (const json& device : reply.parsed().value("content", json::array())) ids.push_back(device.value("id", ""));
  return ids;
}

// The error list comes under either of two spellings, and the first non-empty one counts. The
// result is empty when there is no error, so a table row can expect an empty code for success.
std::string first_error_code(const Reply& reply) {
  const json body = reply.parsed();
  for (const char* key : {"serviceErrors", "service_errors"})
    if (body.is_object() && body.contains(key) && !body[key].empty()) return body[key][0].value("code", "");
  return {};
}

// Waits on a condition with a generous bound instead of a fixed sleep.
template <typename Condition>
bool eventually(Condition condition) {
  // The steady clock is unaffected by changes to the system time. The condition is tested before
  // the first wait, so one that already holds costs nothing, and after 20 seconds the answer is
  // false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test a fake of its own, so accounts, switches, queued faults and logs do not leak
// from one test to another.
class FakeICloudHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vectors' proofs were computed for this b. With a random one the fake would send another
    // B, and the stored m1 and m2 would no longer match.
    fake.set_fixed_b(fixed_b());
    endpoints = fake.endpoints();
  }
  FakeICloud fake;
  web::Endpoints endpoints;
};

// ---- sign-in ----

class FakeICloudSignIn : public FakeICloudHttps, public ::testing::WithParamInterface<Vector> {};

// Runs once for each vector, so each password protocol is checked against known values over the
// wire: first the challenge, then the proof built from it.
TEST_P(FakeICloudSignIn, KnownAnswerProofIsAcceptedOverHttps) {
  const Vector& vector = GetParam();
  fake.enrol(account(vector.protocol, SecondFactor::trusted_device));
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);

  // The typed (mixed-case) name is accepted: the fake lowercases I itself.
  const Reply complete = idmsa.sign_in(vector, kTypedName);
  // sign_in has left the challenge here; the values are read after the fact instead of stopping
  // between the two steps.
  const json& init = idmsa.last_init;
  EXPECT_EQ(init["salt"], kSaltBase64);
  EXPECT_EQ(init["iteration"], kIterations);
  EXPECT_EQ(init["protocol"], vector.label);
  const Bytes big_b = decode_padded(init["b"].get<std::string>());
  // The prefix gives a readable difference when B is wrong; the fingerprint on the next line
  // covers the remaining bytes.
  EXPECT_EQ(hex(Bytes(big_b.begin(), big_b.begin() + 16)), vector.b_prefix);
  EXPECT_EQ(hex(sha256(big_b)), vector.b_fingerprint);
  // 409 is success at this point: the password was accepted, a session token is issued, and the
  // account's trusted device still has to confirm.
  EXPECT_EQ(complete.status, 409) << complete.body;
  EXPECT_FALSE(complete.header("x-apple-session-token").empty());
  EXPECT_EQ(complete.parsed().value("authType", ""), "hsa2");
}

INSTANTIATE_TEST_SUITE_P(Protocols, FakeICloudSignIn, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.label); });


// Each row damages one field of a body that would otherwise be accepted. The last row damages
// nothing and has to get through, which shows that the 401s come from the damage and not from the
// set-up.
TEST_F(FakeICloudHttps, SpoiltProofsAreWrongCredentials) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  const Vector& vector = kVectors[0];
  struct Row {
    const char* fault;
    void (*spoil)(json& body);
  };
  const Row rows[] = {
      {"m1 of another exchange", [](json& body) { body["m1"] = kVectors[1].m1; }},
      {"right m1, wrong m2", [](json& body) { body["m2"] = kVectors[1].m2; }},
      {"unknown c", [](json& body) { body["c"] = "d-0-unknown:MSA"; }},
      {"another account than at init", [](json& body) { body["accountName"] = "bob@example.com"; }},
      {"untouched (control row)", [](json&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // A new browser and session for each row, so a refused attempt cannot influence the next.
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    json body = idmsa.complete_body(vector);
    row.spoil(body);
    const Reply reply = idmsa.complete(body);
    // The control row is recognised by the beginning of its label; renaming it would make the test
    // expect a 401.
    if (std::string(row.fault).rfind("untouched", 0) == 0) {
      EXPECT_EQ(reply.status, 409);
    } else {
      EXPECT_EQ(reply.status, 401);
      // The same code for each fault, so the answer does not tell which part of the credentials
      // was wrong.
      EXPECT_EQ(first_error_code(reply), "-20101");
      EXPECT_TRUE(reply.header("x-apple-session-token").empty());
    }
  }
}

// A session is brought to the point where the options request works, then one thing about that
// request is broken. Each row must get a 400 with a reason noted by the fake, and the untouched
// session must still work afterwards.
TEST_F(FakeICloudHttps, IdmsaRefusesClientFaults) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  struct Row {
    const char* fault;
    Reply (*send)(Idmsa& idmsa, const std::string& old_scnt);
  };
  const Row rows[] = {
      {"stale scnt", [](Idmsa& idmsa, const std::string& old_scnt) {
         // Going back to the scnt from before the sign-in is enough, since the sign-in has rotated
         // it since.
         idmsa.scnt = old_scnt;
         return idmsa.send("GET", "");
       }},
      {"no scnt", [](Idmsa& idmsa, const std::string&) {
         idmsa.scnt.clear();
         return idmsa.send("GET", "");
       }},
      {"no session id", [](Idmsa& idmsa, const std::string&) {
         idmsa.session_id.clear();
         return idmsa.send("GET", "");
       }},
      {"no widget key", [](Idmsa& idmsa, const std::string&) {
         return idmsa.send("GET", "", {}, {"X-Apple-Widget-Key:"});
       }},
      {"redirect URI without the port", [](Idmsa& idmsa, const std::string&) {
         return idmsa.send("GET", "", {}, {"X-Apple-OAuth-Redirect-URI: https://www.icloud.test"});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // The authorize page comes first in order to obtain an early scnt, which the stale row sends
    // later.
    ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
    const std::string first_scnt = idmsa.scnt;
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    // If scnt had not changed, the stale row would be sending a current value and would prove
    // nothing.
    ASSERT_NE(idmsa.scnt, first_scnt);
    // Saved before the row runs, because the row overwrites or clears these fields and absorb may
    // take new ones from the refusal.
    const std::string current_scnt = idmsa.scnt, session_id = idmsa.session_id;
    EXPECT_EQ(row.send(idmsa, first_scnt).status, 400);
    EXPECT_FALSE(fake.last_rejection().empty());
    // A refused request changes nothing: the current scnt still works.
    idmsa.scnt = current_scnt;
    idmsa.session_id = session_id;
    EXPECT_EQ(idmsa.send("GET", "").status, 200);
  }
}

TEST_F(FakeICloudHttps, TlsNeedsTheTestCa) {
  Browser browser(endpoints, /*trust_test_ca=*/false);
  Idmsa idmsa(browser, endpoints);
  // The handshake fails on the client's side, so no HTTP request is sent and the fake's count
  // stays at 0.
  EXPECT_EQ(idmsa.send("GET", authorize_query(endpoints)).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fake.total_requests(), 0);
}

// Follows an account without a second factor from the authorize page through accountLogin to lists
// and sounds, and checks the cookies on the way. The order matters: the family list is loading on
// its first request, and the web session is expired at the very end.
TEST_F(FakeICloudHttps, TrustedRunScopesCookiesListsAndRings) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.family_loading_once = true;
  alice.devices = {{.id = "own-1", .name = "Alice's iPhone"},
                   {.id = "fam-1", .name = "Bo's iPad", .device_display_name = "iPad Pro", .device_class = "iPad",
                    .family = true}};
  fake.enrol(alice);
  std::mutex rung_mutex;
  std::vector<std::string> rung;
  fake.on_play_sound([&](const PlaySoundCall& call) {
    // The callback runs while this thread waits inside libcurl, so on another thread; the lock
    // guards the vector between them.
    std::lock_guard lock(rung_mutex);
    rung.push_back(call.device_name);
  });

  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  const Reply login = account_login(browser, endpoints, idmsa.session_token);
  ASSERT_EQ(login.status, 200) << login.body;
  const json document = login.parsed();
  EXPECT_EQ(document["hsaTrustedBrowser"], true);
  EXPECT_EQ(document["hsaChallengeRequired"], false);
  const std::string fmip_url = document["webservices"]["findme"]["url"];
  // The address in the login answer has to be the one the fake names itself; clients learn it from
  // this document.
  EXPECT_EQ(fmip_url, fake.fmip_url());

  auto cookies = browser.cookies();
  // Must stop the test on failure: operator[] below would create an empty entry for a missing
  // cookie, and reading its field would run past the end.
  ASSERT_TRUE(cookies.count("aasp") && cookies.count("X-APPLE-WEBAUTH-TOKEN") && cookies.count("X-APPLE-WEBAUTH-LOGIN"));
  EXPECT_EQ(cookies["aasp"][0], "#HttpOnly_.apple.test");
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-TOKEN"][0], "#HttpOnly_.icloud.test");
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-TOKEN"][3], "TRUE");   // Secure
  EXPECT_NE(cookies["X-APPLE-WEBAUTH-TOKEN"][4], "0");      // persistent
  EXPECT_EQ(cookies["X-APPLE-WEBAUTH-LOGIN"][4], "0");      // session cookie

  // Cookies set by setup.icloud.test reach p01-fmipweb.icloud.test; family devices only with fmly,
  // and the first family list is still loading.
  EXPECT_EQ(ids_of(find_my(browser, endpoints, fmip_url, "initClient", list_body(false))), std::vector<std::string>{"own-1"});
  const Reply loading = find_my(browser, endpoints, fmip_url, "refreshClient", list_body(true));
  // The first request with fmly still lists the account's own device alone, and the member is
  // marked LOADING; the same request repeated brings both devices.
  EXPECT_EQ(ids_of(loading), std::vector<std::string>{"own-1"});
  EXPECT_EQ(loading.parsed()["userInfo"]["membersInfo"].begin()->value("deviceFetchStatus", ""), "LOADING");
  EXPECT_EQ(ids_of(find_my(browser, endpoints, fmip_url, "refreshClient", list_body(true))),
            (std::vector<std::string>{"own-1", "fam-1"}));

  // Returns just the status, as the details are checked from the fake's own log further down.
  const auto play = [&](const std::string& id, bool fmly) {
    return find_my(browser, endpoints, fmip_url, "playSound",
                   {{"device", id}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", fmly}}}})
        .status;
  };
  EXPECT_EQ(play("own-1", false), 200);
  // The family device exists but was not asked for with fmly, so it is refused like the unknown id
  // two lines below.
  EXPECT_EQ(play("fam-1", false), 500);
  EXPECT_EQ(play("fam-1", true), 200);
  EXPECT_EQ(play("nope", true), 500);
  const auto calls = fake.play_sound_calls();
  // The log holds refused calls as well, so all four are there, while the callback further down
  // heard just the two that were answered with 200.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].device_name, "Bo's iPad");
  EXPECT_FALSE(calls[1].fmly);
  EXPECT_EQ(calls[1].status, 500);
  EXPECT_EQ(calls[2].subject, "Find My iPhone Alert");
  {
    std::lock_guard lock(rung_mutex);
    EXPECT_EQ(rung, (std::vector<std::string>{"Alice's iPhone", "Bo's iPad"}));
  }

  const auto validate = [&] {
    return browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status;
  };
  EXPECT_EQ(validate(), 200);
  // Ends the web sessions on the fake's side while the browser keeps its cookies, so the next
  // calls send cookies that are no longer accepted.
  fake.expire_web_cookies();
  EXPECT_EQ(validate(), 421);
  EXPECT_EQ(play("own-1", false), 421);
  // Four calls before the expiry and one after it: requests are counted even when they are refused
  // for want of a session.
  EXPECT_EQ(fake.requests(Endpoint::play_sound), 5);
}

// Walks through the device code from the first refusal to trust, then uses the trust token in a
// second browser. Three codes are submitted in all: the right one too early, a wrong one, and the
// right one after the push.
TEST_F(FakeICloudHttps, TwoFactorByDeviceThenTrustTokenSkipsIt) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  const std::string code_body = json{{"securityCode", {{"code", "123456"}}}}.dump();
  const std::string wrong_body = json{{"securityCode", {{"code", "000000"}}}}.dump();

  // No code was delivered yet, so even the right one is refused.
  EXPECT_EQ(idmsa.send("POST", "/verify/trusteddevice/securitycode", code_body).status, 400);
  // Asks for the code to be pushed; from here on the right code can pass.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
  EXPECT_EQ(fake.codes_pushed(), 1);
  const Reply wrong = idmsa.send("POST", "/verify/trusteddevice/securitycode", wrong_body);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.header("x-apple-i-ercd"), "-21669");
  EXPECT_EQ(first_error_code(wrong), "-21669");
  // Trust cannot be had before a code was accepted.
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 400);

  // The accepted code brings a new session token. absorb has taken it over, so accountLogin below
  // uses the one that has passed the second factor.
  const std::string token_before = idmsa.session_token;
  EXPECT_EQ(idmsa.send("POST", "/verify/trusteddevice/securitycode", code_body).status, 204);
  EXPECT_NE(idmsa.session_token, token_before);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  ASSERT_FALSE(idmsa.trust_token.empty());
  EXPECT_EQ(fake.codes_submitted(), 3);
  const json document = account_login(browser, endpoints, idmsa.session_token, idmsa.trust_token).parsed();
  EXPECT_EQ(document["hsaTrustedBrowser"], true);

  // A later run with the trust token: no second factor; once trust expires, 409 again.
  Browser later(endpoints);
  Idmsa again(later, endpoints);
  // The trust token is all that passes to the new browser, which has no cookies. So it alone must
  // explain the 200 instead of a 409.
  again.trust_token = idmsa.trust_token;
  EXPECT_EQ(again.sign_in(kVectors[0]).status, 200);
  fake.expire_trust_tokens();
  EXPECT_EQ(again.sign_in(kVectors[0]).status, 409);
}

// An accepted code may be answered in three ways, two of them with status 409. A client has to
// look at "valid" in the body, not at the status, and must cope with an answer that brings no new
// session token.
TEST_F(FakeICloudHttps, RightCodeAnswers) {
  struct Row {
    CodeAnswer answer;
    int status;
    bool token;
  };
  const Row rows[] = {{CodeAnswer::no_content, 204, true},
                      {CodeAnswer::conflict_valid, 409, true},
                      {CodeAnswer::conflict_valid_no_token, 409, false}};
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // Switches are set by pointer to member and stay set, so each row overwrites the value of the
    // row before it.
    fake.set(&Switches::code_answer, row.answer);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    ASSERT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
    const Reply reply = idmsa.send("POST", "/verify/trusteddevice/securitycode",
                                   json{{"securityCode", {{"code", "123456"}}}}.dump());
    EXPECT_EQ(reply.status, row.status);
    // Looks at this answer's own header: the token field in idmsa would still hold the one from
    // the sign-in.
    EXPECT_EQ(!reply.header("x-apple-session-token").empty(), row.token);
    if (row.status == 409) {
      EXPECT_EQ(reply.parsed()["securityCode"]["valid"], true);
    }
    // Accepted either way: trust follows.
    EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  }
}

// An account without trusted devices: reading the options already sends the SMS, a device push is
// impossible, and a request must name the phone id on file.
TEST_F(FakeICloudHttps, SmsOnlyAccountUsesThePhonePath) {
  FakeAccount alice = account(SrpProtocol::s2k_fo, SecondFactor::sms_only);
  alice.phone_id = 2;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[1]).status, 409);

  const Reply options = idmsa.send("GET", "");
  ASSERT_EQ(options.status, 200);
  EXPECT_EQ(options.parsed()["phoneNumberVerification"]["noTrustedDevices"], true);
  EXPECT_EQ(options.parsed()["phoneNumberVerification"]["trustedPhoneNumbers"][0]["id"], 2);
  EXPECT_EQ(fake.codes_pushed(), 1);  // asking was enough for an SMS
  // The same address gives an HTML page when the Accept header asks for it, with the data embedded
  // in the page.
  const Reply html = idmsa.send("GET", "", {}, {"Accept: text/html"});
  EXPECT_NE(html.body.find("class=\"boot_args\""), std::string::npos);
  EXPECT_NE(html.body.find("bridgeInitiateData"), std::string::npos);

  // 412 twice for different reasons: there is no device to push to, and on the next line phone id
  // 1 is not this account's. Id 2 then goes through.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 412);
  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", json{{"phoneNumber", {{"id", 1}}}, {"mode", "sms"}}.dump()).status, 412);
  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", json{{"phoneNumber", {{"id", 2}}}, {"mode", "sms"}}.dump()).status, 200);
  const Reply accepted = idmsa.send(
      "POST", "/verify/phone/securitycode",
      json{{"phoneNumber", {{"id", 2}}}, {"securityCode", {{"code", "123456"}}}, {"mode", "sms"}}.dump());
  EXPECT_EQ(accepted.status, 200);
  EXPECT_FALSE(accepted.header("x-apple-session-token").empty());
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
}

// The global setup host gives nothing but the domain to use; the same session token must then be
// sent to the China host, which opens the session and sets its cookies for the China domain.
TEST_F(FakeICloudHttps, ChinaAccountIsSentToChinaHosts) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  li.devices = {{.id = "cn-1"}};
  fake.enrol(li);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  const Reply global = account_login(browser, endpoints, idmsa.session_token);
  EXPECT_EQ(global.parsed(), (json{{"domainToUse", "iCloud.com.cn"}}));
  const Reply china = account_login(browser, endpoints, idmsa.session_token, {}, /*china=*/true);
  ASSERT_EQ(china.status, 200);
  EXPECT_EQ(china.parsed()["webservices"]["findme"]["url"], fake.fmip_url(/*china=*/true));
  EXPECT_EQ(browser.cookies()["X-APPLE-WEBAUTH-TOKEN"][0], "#HttpOnly_.icloud.test.cn");
}

// The fault is queued for one answer. The first init gets the 503, and the sign-in that follows
// runs its own init and is answered normally.
TEST_F(FakeICloudHttps, ScriptedFaultsAnswerInOrderAndKeepTheSession) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  fake.add_fault({.endpoint = Endpoint::signin_init, .status = 503});
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
  const std::string scnt = idmsa.scnt;
  EXPECT_EQ(idmsa.init().status, 503);
  EXPECT_NE(idmsa.scnt, scnt);  // a scripted idmsa answer still rotates scnt
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  // One init from the scripted answer and one inside sign_in: scripted answers are counted like
  // real ones.
  EXPECT_EQ(fake.requests(Endpoint::signin_init), 2);
}

// Stopping has to end an idle kept-alive connection and a request still waiting for its answer;
// starting again must serve the old sessions at the old address.
TEST_F(FakeICloudHttps, StopCutsConnectionsAndStartServesAgain) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  const int port = fake.port();
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);  // leaves a keep-alive connection open

  // A request held by the fake is cut too.
  fake.add_fault({.endpoint = Endpoint::authorize_signin, .delay = std::chrono::minutes(10)});
  Reply held;
  std::thread holder([&] {
    Browser other(endpoints);
    Idmsa waiting(other, endpoints);
    held = waiting.send("GET", authorize_query(endpoints));
  });
  // Waits until the fake has the request; stopping earlier could cut the connection before it was
  // held.
  ASSERT_TRUE(eventually([&] { return fake.requests(Endpoint::authorize_signin) == 1; }));
  fake.stop();
  // The join also makes held readable here, since the other thread writes it.
  holder.join();
  EXPECT_NE(held.code, CURLE_OK);
  EXPECT_FALSE(fake.running());
  // Nothing answers now, so absorb finds no new values and the session id and scnt stay as they
  // were for the request after the restart.
  EXPECT_NE(idmsa.send("PUT", "/verify/trusteddevice/securitycode").code, CURLE_OK);

  fake.start();
  // The endpoints and the browser's host entries contain the port, so a different one would leave
  // both useless.
  EXPECT_EQ(fake.port(), port);
  // Sessions survive: the same idmsa session goes on.
  EXPECT_EQ(idmsa.send("PUT", "/verify/trusteddevice/securitycode").status, 202);
}

// ---- Apple's 2025-2026 behaviour ----

const std::string kDeviceCodePath = "/verify/trusteddevice/securitycode";

// The code is sent as a JSON string; leading zeros, as in "000000", would be lost in a number.
std::string device_code_body(const std::string& code) { return json{{"securityCode", {{"code", code}}}}.dump(); }

// 2 is the phone id the tests' accounts answer to unless a test sets another.
json phone_body(int id = 2, const std::string& mode = "sms") { return {{"phoneNumber", {{"id", id}}}, {"mode", mode}}; }

// Adds the code to the same body that requests it, since a submission has to name the phone and
// mode as well.
json phone_code_body(const std::string& code, int id = 2) {
  json body = phone_body(id);
  body["securityCode"] = {{"code", code}};
  return body;
}

// The JSON inside the HTML page's <script class="boot_args">.
json boot_args(const Reply& reply) {
  const std::string open = "class=\"boot_args\">";
  const std::size_t start = reply.body.find(open);
  // The search begins at the opening tag, so an earlier script's end is not taken. If the tag is
  // missing, start is npos and this search fails too; both cases give null.
  const std::size_t end = reply.body.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return json();
  // Skips the 18 characters of the tag: with start 100 and end 150 the JSON is the 32 characters
  // from 118.
  return json::parse(reply.body.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

// A full device-code sign-in; the trust token it earned.
std::string earn_trust_token(FakeICloud& fake, const web::Endpoints& endpoints) {
  // Uses EXPECT throughout because ASSERT does not compile in a function that returns a value;
  // after a failure the caller gets an empty token, which it can check. The code is asked from the
  // fake, so it is right under rotating codes too.
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
  EXPECT_EQ(idmsa.send("POST", kDeviceCodePath, device_code_body(fake.current_code(kName))).status, 204);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
  return idmsa.trust_token;
}

// Signs an account without 2FA in; the accountLogin answer (its web session is in the browser).
Reply open_web_session(Browser& browser, const web::Endpoints& endpoints) {
  // The conversation ends here, but the cookies earned by accountLogin remain in the caller's
  // browser and keep the web session open.
  Idmsa idmsa(browser, endpoints);
  EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  return account_login(browser, endpoints, idmsa.session_token);
}

// Options and SMS requests may answer 409 with the same body as a plain 200, or refuse with 412.
// Whether a code was sent is checked twice: in the fake's count of deliveries and by submitting
// the code.
TEST_F(FakeICloudHttps, OptionsAndPhoneRequestAnswers) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  struct Row {
    const char* name;
    bool options_conflict;
    PhoneRequestAnswer answer;
    int options_status, put_status;
    const char* error_code;  // of the PUT
  };
  const Row rows[] = {
      {"plain 200s (reference bodies)", false, PhoneRequestAnswer::sent, 200, 200, ""},
      {"409 is an answer", true, PhoneRequestAnswer::sent_as_conflict, 409, 409, ""},
      {"SMS refused", false, PhoneRequestAnswer::refused, 200, 412, ""},
      {"SMS cannot be sent to this number", false, PhoneRequestAnswer::refused_cannot_send, 200, 412, "-28248"},
  };
  // Filled by the first row and compared with in the later ones, so the plain 200 row has to stay
  // first in the table.
  json reference_options, reference_put;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::options_conflict, row.options_conflict);
    fake.set(&Switches::phone_request_answer, row.answer);
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);

    const Reply options = idmsa.send("GET", "");
    EXPECT_EQ(options.status, row.options_status);
    const Reply html = idmsa.send("GET", "", {}, {"Accept: text/html"});
    EXPECT_EQ(html.status, row.options_status);
    EXPECT_TRUE(boot_args(html).contains("direct"));
    const Reply put = idmsa.send("PUT", "/verify/phone", phone_body().dump());
    EXPECT_EQ(put.status, row.put_status);
    EXPECT_EQ(first_error_code(put), row.error_code);
    // The error header must agree with the code in the body, and both are empty when there is no
    // error.
    EXPECT_EQ(put.header("x-apple-i-ercd"), row.error_code);

    // 409 counts as sent; of the statuses in the table just 412 means that no SMS went out.
    const bool sent = row.put_status != 412;
    EXPECT_EQ(fake.code_deliveries(Delivery::sms), sent ? 1 : 0);
    if (reference_options.is_null()) {
      reference_options = options.parsed();
      reference_put = put.parsed();
    }
    EXPECT_EQ(options.parsed(), reference_options);
    if (sent) {
      EXPECT_EQ(put.parsed(), reference_put);
    }
    // A sent SMS code passes; a refused request delivered nothing that could.
    EXPECT_EQ(idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump()).status,
              sent ? 200 : 400);
  }
}

// Sends request bodies that are wrong in one point each and checks both the answer and what the
// fake logged about the body. The rows share one session, and the order is part of the test: the
// accepted PUT delivers the code that the last row submits.
TEST_F(FakeICloudHttps, PhoneBodiesAreCheckedAndLogged) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::sms_only);
  alice.phone_id = 3;
  alice.phone_non_fteu = false;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
  const json phone = idmsa.send("GET", "").parsed()["phoneNumberVerification"]["trustedPhoneNumber"];
  EXPECT_EQ(phone["nonFTEU"], false);
  EXPECT_EQ(phone["pushMode"], "sms");

  // Works on a copy of the body, so each row can have its own value of the flag.
  const auto with_fteu = [](json body, json value) {
    body["phoneNumber"]["nonFTEU"] = value;
    return body;
  };
  json numeric_code = with_fteu(phone_code_body("123456", 3), false);
  // The right digits as a number instead of a string; the refusal must come from the type alone.
  numeric_code["securityCode"]["code"] = 123456;
  struct Row {
    const char* fault;  // empty: an accepted control row
    const char* method;
    const char* path;
    json body;
    int status;
    std::optional<int> phone_id;
    const char* mode;
    // What the log should say about the body: whether the code was a string, and whether the flag
    // was present, whatever its value. A request without a code counts as not a string.
    bool code_is_string, non_fteu_sent;
  };
  const Row rows[] = {
      {"wrong phone id", "PUT", "/verify/phone", with_fteu(phone_body(2), false), 412, 2, "sms", false, true},
      {"voice for an SMS phone", "PUT", "/verify/phone", with_fteu(phone_body(3, "voice"), false), 400, 3, "voice",
       false, true},
      {"nonFTEU not echoed", "PUT", "/verify/phone", phone_body(3), 400, 3, "sms", false, false},
      {"nonFTEU changed", "PUT", "/verify/phone", with_fteu(phone_body(3), true), 400, 3, "sms", false, true},
      {"", "PUT", "/verify/phone", with_fteu(phone_body(3), false), 200, 3, "sms", false, true},
      {"code as a number", "POST", "/verify/phone/securitycode", numeric_code, 400, 3, "sms", false, true},
      {"", "POST", "/verify/phone/securitycode", phone_code_body("123456", 3), 200, 3, "sms", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(*row.fault ? row.fault : std::string("accepted ") + row.method);
    fake.reset_counters();
    EXPECT_EQ(idmsa.send(row.method, row.path, row.body.dump()).status, row.status);
    // An empty fault label marks an accepted row, and there the fake must have noted no reason for
    // refusal.
    EXPECT_EQ(fake.last_rejection().empty(), !*row.fault);
    const auto calls = fake.phone_code_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].endpoint, row.method == std::string("PUT") ? Endpoint::phone_code_request
                                                                 : Endpoint::phone_code_submit);
    EXPECT_EQ(calls[0].phone_id, row.phone_id);
    EXPECT_EQ(calls[0].mode, row.mode);
    EXPECT_EQ(calls[0].code_is_string, row.code_is_string);
    EXPECT_EQ(calls[0].non_fteu_sent, row.non_fteu_sent);
    EXPECT_EQ(calls[0].status, row.status);
  }
}

// Settles which of several codes is valid after a series of deliveries. With rotating codes a
// later delivery voids the earlier ones; with a fixed code repetition is harmless; an offline code
// works on the device path without a delivery until a push voids it.
TEST_F(FakeICloudHttps, WhichCodePasses) {
  enum class Pick { account_code, first_issued, newest };
  struct Row {
    const char* name;
    SecondFactor factor;
    bool rotating, offline;
    std::vector<std::string> deliveries;  // "push", "sms", "options" (GET AUTH)
    // account_code is "123456" whatever was delivered. The other two index the list of issued
    // codes, so a row that uses them needs at least one delivery.
    Pick pick;
    bool phone_path;
    int status;
    bool voided;  // refused as voided by a later request
  };
  const SecondFactor device = SecondFactor::trusted_device, sms = SecondFactor::sms_only;
  const Row rows[] = {
      {"fixed code after a push", device, false, false, {"push"}, Pick::account_code, false, 204, false},
      {"fixed code survives a second request", device, false, false, {"push", "push"}, Pick::account_code, false, 204,
       false},
      {"rotating: newest of push then SMS", device, true, false, {"push", "sms"}, Pick::newest, true, 200, false},
      {"rotating: push code voided by the SMS", device, true, false, {"push", "sms"}, Pick::first_issued, false, 400,
       true},
      {"rotating: automatic SMS voided by the requested one", sms, true, false, {"options", "sms"},
       Pick::first_issued, true, 400, true},
      {"rotating: the automatic SMS alone", sms, true, false, {"options"}, Pick::newest, true, 200, false},
      {"offline code without a delivery", device, false, true, {}, Pick::account_code, false, 204, false},
      {"offline code voided by a later push", device, true, true, {"push"}, Pick::account_code, false, 400, true},
      {"offline code is for the device path only", device, false, true, {}, Pick::account_code, true, 400, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Enrolling again also gives the account the second factor this row asks for.
    fake.enrol(account(SrpProtocol::s2k, row.factor));  // fresh codes
    fake.set(&Switches::rotating_codes, row.rotating);
    fake.set(&Switches::offline_code, row.offline);
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    // Before a delivery the code is the account's fixed one, with or without rotation; the
    // mixed-case name finds the account as well.
    EXPECT_EQ(fake.current_code(kTypedName), "123456");

    std::vector<std::string> issued;
    for (const std::string& delivery : row.deliveries) {
      if (delivery == "push") {
        EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
      }
      if (delivery == "sms") {
        EXPECT_EQ(idmsa.send("PUT", "/verify/phone", phone_body().dump()).status, 200);
      }
      if (delivery == "options") {
        EXPECT_EQ(idmsa.send("GET", "").status, 200);
      }
      // Recorded after each delivery. For "push, sms" with rotation the first entry is the push
      // code, now void, and the last one the SMS code that should pass.
      issued.push_back(fake.current_code(kName));
      EXPECT_EQ(issued.back().size(), 6u);
      EXPECT_EQ(issued.back().find_first_not_of("0123456789"), std::string::npos);
      if (row.rotating) {
        // The first new code must differ from the account's fixed one, later ones from the code
        // just before them.
        EXPECT_NE(issued.back(), issued.size() == 1 ? "123456" : issued[issued.size() - 2]);
      }
    }
    const auto count = [&](const char* kind) { return static_cast<int>(std::count(row.deliveries.begin(), row.deliveries.end(), kind)); };
    EXPECT_EQ(fake.code_deliveries(Delivery::device_push), count("push"));
    // Reading the options counts as an SMS because the rows that do it have an SMS-only account.
    EXPECT_EQ(fake.code_deliveries(Delivery::sms), count("sms") + count("options"));

    const std::string code = row.pick == Pick::account_code ? "123456"
                              : row.pick == Pick::first_issued ? issued.front()
                                                               : issued.back();
    const Reply reply = row.phone_path
                            ? idmsa.send("POST", "/verify/phone/securitycode", phone_code_body(code).dump())
                            : idmsa.send("POST", kDeviceCodePath, device_code_body(code));
    // An accepted code gives 200 on the phone path and 204 on the device path, hence the two
    // success values in the table.
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 400) {
      EXPECT_EQ(reply.header("x-apple-i-ercd"), "-21669");
    }
    // A voided code and one that was not valid in the first place both give 400 with the same
    // error; the fake's own reason tells them apart.
    EXPECT_EQ(fake.last_rejection().find("voided") != std::string::npos, row.voided);
  }
}

// complete answers 409 although the browser is trusted, and accountLogin alone shows whether the
// trust token still counts. A client that asked for a code right after the 409 would bother the
// user for nothing.
TEST_F(FakeICloudHttps, ConflictDespiteAValidTrustTokenLeavesTrustToAccountLogin) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  const std::string trust_token = earn_trust_token(fake, endpoints);
  ASSERT_FALSE(trust_token.empty());
  fake.set(&Switches::conflict_despite_trust, true);
  struct Row {
    const char* name;
    bool expire_first;
    bool trusted;
  };
  const Row rows[] = {{"valid trust token", false, true}, {"expired trust token", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This spoils the token for good, so the expired row has to come last.
    if (row.expire_first) fake.expire_trust_tokens();
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    // Given to the new conversation by hand; complete_body then puts it into the list of trust
    // tokens.
    idmsa.trust_token = trust_token;
    const Reply complete = idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(complete.status, 409);
    ASSERT_FALSE(complete.header("x-apple-session-token").empty());
    const auto completes = fake.complete_calls();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_TRUE(completes[0].trust_token_sent);
    EXPECT_FALSE(completes[0].pause2fa);

    const json document = account_login(browser, endpoints, idmsa.session_token, trust_token).parsed();
    EXPECT_EQ(document["hsaTrustedBrowser"], row.trusted);
    // Without trust accountLogin still answers, but the cookie that opens the web session is
    // withheld.
    EXPECT_EQ(browser.cookies().count("X-APPLE-WEBAUTH-TOKEN"), row.trusted ? 1u : 0u);
    // accountLogin must not count as touching the second factor, whereas reading the options two
    // lines below does.
    EXPECT_FALSE(fake.second_factor_touched());
    EXPECT_EQ(idmsa.send("GET", "").status, 200);
    EXPECT_TRUE(fake.second_factor_touched());
  }
}

// An account that is sent to another route for device codes. Both forms of the options announce
// it, the push is accepted but its code is refused, and the SMS path remains the one that leads to
// trust.
TEST_F(FakeICloudHttps, BridgeRouteAccount) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
  alice.bridge_route = true;
  fake.enrol(alice);
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);

  const json options = idmsa.send("GET", "").parsed();
  const json direct = boot_args(idmsa.send("GET", "", {}, {"Accept: text/html"})).value("direct", json::object());
  // The same signals have to be in the JSON answer and in the data embedded in the HTML page,
  // since a client may read either.
  for (const json& signal : {options, direct}) {
    EXPECT_EQ(signal.value("authInitialRoute", ""), "auth/bridge/step");
    EXPECT_EQ(signal.value("hasTrustedDevices", false), true);
  }
  // The phone data sits at the top level in the JSON answer but under "twoSV" in the page.
  for (const json& bridge : {options["bridgeInitiateData"], direct["twoSV"]["bridgeInitiateData"]}) {
    EXPECT_EQ(bridge["phoneNumberVerification"]["trustedPhoneNumbers"][0]["id"], 2);
    EXPECT_EQ(bridge["trustedPhoneNumber"]["id"], 2);
  }

  // A pushed code exists but never passes the legacy endpoint.
  EXPECT_EQ(idmsa.send("PUT", kDeviceCodePath).status, 202);
  const Reply device_code = idmsa.send("POST", kDeviceCodePath, device_code_body("123456"));
  // The right code gets the same answer as a wrong one, so the error alone does not reveal the
  // route.
  EXPECT_EQ(device_code.status, 400);
  EXPECT_EQ(first_error_code(device_code), "-21669");

  // Clears the counts so that the next check sees one bridge request and its reason for refusal.
  fake.reset_counters();
  EXPECT_EQ(idmsa.send("POST", "/bridge/step/0", "{}").status, 400);
  EXPECT_EQ(fake.requests(Endpoint::bridge), 1);
  EXPECT_NE(fake.last_rejection().find("bridge"), std::string::npos);

  EXPECT_EQ(idmsa.send("PUT", "/verify/phone", phone_body().dump()).status, 200);
  EXPECT_EQ(idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump()).status, 200);
  EXPECT_EQ(idmsa.send("GET", "/2sv/trust").status, 204);
}

// A scripted answer replaces the real one entirely: its headers arrive, and nothing of the normal
// answer does. Some rows answer 200 and hide the refusal in a header, which a client must not take
// for success.
TEST_F(FakeICloudHttps, ScriptedSignInAnswersCarryHeadersAndSkipTheHandler) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  struct Row {
    const char* name;
    Fault fault;
    const char* header;  // expected on the answer, lowercased
    const char* value;
  };
  const Row rows[] = {
      {"init 429 with Retry-After",
       {.endpoint = Endpoint::signin_init, .status = 429, .headers = {{"Retry-After", "120"}}}, "retry-after", "120"},
      {"init 200 hiding a 401",
       {.endpoint = Endpoint::signin_init, .status = 200, .headers = {{"X-Apple-I-Rscd", "401"}}}, "x-apple-i-rscd",
       "401"},
      {"complete 200 hiding a 401",
       {.endpoint = Endpoint::signin_complete, .status = 200, .headers = {{"X-Apple-I-Rscd", "401"}}},
       "x-apple-i-rscd", "401"},
      {"complete 403", {.endpoint = Endpoint::signin_complete, .status = 403}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    fake.add_fault(row.fault);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    const bool at_init = row.fault.endpoint == Endpoint::signin_init;
    // For a fault at complete, sign_in first runs a real init, which has to succeed for the fault
    // to be reached.
    const Reply reply = at_init ? idmsa.init() : idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(reply.status, row.fault.status);
    if (*row.header) {
      EXPECT_EQ(reply.header(row.header), row.value);
    }
    // Only the script answered: no SRP values, no token, for an account that needs no second factor.
    EXPECT_FALSE(reply.parsed().contains("b"));
    // The account has no second factor, so a real complete would have brought a token with its
    // 200; finding none shows that just the script answered.
    EXPECT_TRUE(reply.header("x-apple-session-token").empty());
    // Scripted answers to complete are logged with their status like real ones; a fault at init
    // means that complete was not sent.
    EXPECT_EQ(fake.complete_calls().size(), at_init ? 0u : 1u);
    if (!at_init) {
      EXPECT_EQ(fake.complete_calls()[0].status, row.fault.status);
    }
    // The script is used up: the same idmsa session signs in.
    EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
  }
}

// Queues faults for several hosts and checks with the exchange log which connection each request
// used and in what order the answers came.
TEST_F(FakeICloudHttps, SetupAndFindMyFaultsAndFreshConnections) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  Browser browser(endpoints);
  const Reply login = open_web_session(browser, endpoints);
  ASSERT_EQ(login.status, 200);
  const std::string fmip_url = fake.fmip_url();
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};

  // A 421 repeated on a fresh connection shows as such in the log. The misdirected connection is
  // closed, as the fake would answer 421 on it again.
  fake.add_fault({.endpoint = Endpoint::play_sound, .status = 421});
  fake.reset_counters();
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "initClient", list_body(true)).status, 200);
  // The option applies to the transfer itself: the request still goes out on the open connection,
  // which is closed after its answer.
  browser.forbid_reuse = true;
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 421);
  browser.forbid_reuse = false;
  browser.fresh_connection = true;
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 200);
  browser.fresh_connection = false;
  auto log = fake.exchanges();
  ASSERT_EQ(log.size(), 3u);
  // The refused ring went over the list's connection, and the repetition below over a new one,
  // which the log can tell apart by number.
  EXPECT_FALSE(log[1].new_connection);
  EXPECT_EQ(log[1].connection, log[0].connection);
  EXPECT_TRUE(log[2].new_connection);
  EXPECT_NE(log[2].connection, log[1].connection);
  EXPECT_EQ(log[2].origin, endpoints.home);

  // Throttled setup answers with Retry-After; 450 followed by accountLogin 421.
  fake.add_fault({.endpoint = Endpoint::validate, .status = 503});
  // Two faults wait for accountLogin, this 429 and the 421 two lines on. They are used up in the
  // order they were added, whatever goes to other endpoints in between.
  fake.add_fault({.endpoint = Endpoint::account_login, .status = 429, .headers = {{"Retry-After", "120"}}});
  fake.add_fault({.endpoint = Endpoint::play_sound, .status = 450});
  fake.add_fault({.endpoint = Endpoint::account_login, .status = 421});
  fake.reset_counters();
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status, 503);
  // The token need not be real, since the script answers before it would matter.
  const Reply throttled = account_login(browser, endpoints, "any-token");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header("retry-after"), "120");
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 450);
  EXPECT_EQ(account_login(browser, endpoints, "any-token").status, 421);
  // With the queue empty the ring is answered normally: neither the 450 nor the refused logins
  // ended the web session.
  EXPECT_EQ(find_my(browser, endpoints, fmip_url, "playSound", ring).status, 200);
  log = fake.exchanges();
  std::vector<int> statuses;
  for (const Exchange& exchange : log) statuses.push_back(exchange.status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 450, 421, 200}));
}

// Pending terms show in accountLogin and in validate, yet Find My works. The account has no
// devices, so the list has to be present as an empty array and not be left out.
TEST_F(FakeICloudHttps, TermsPendingAndTheEmptyList) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "terms pending" : "terms accepted");
    FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
    alice.terms_pending = pending;
    fake.enrol(alice);  // no devices at all
    Browser browser(endpoints);
    const Reply login = open_web_session(browser, endpoints);
    EXPECT_EQ(login.parsed().contains("termsUpdateNeeded"), pending);
    const Reply validate = browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)});
    // A missing key reads as false here, so this holds whether validate omits the flag or sends
    // false.
    EXPECT_EQ(validate.parsed().value("termsUpdateNeeded", false), pending);

    const Reply list = find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true));
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.parsed()["content"], json::array());
    EXPECT_EQ(list.parsed()["userInfo"]["hasMembers"], false);
  }
  Browser browser(endpoints);
  fake.reset_counters();
  // Fetching the terms and reporting them as done are refused, but counted, so a test can prove
  // that a client tried to.
  EXPECT_EQ(browser.send("GET", endpoints.setup + "/getTerms", {}, {origin(endpoints, false)}).status, 400);
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/repairDone", "{}", {origin(endpoints, false)}).status, 400);
  EXPECT_EQ(fake.requests(Endpoint::get_terms), 1);
  EXPECT_EQ(fake.requests(Endpoint::repair_done), 1);
  EXPECT_NE(fake.last_rejection().find("terms"), std::string::npos);
}

// Separates the iteration count the fake announces from the one its verifier was made with. A
// client can thus be given a count it ought to refuse, while a correct proof for the real count
// still passes.
TEST_F(FakeICloudHttps, IterationAnswerIsScriptedWhileTheRealCountVerifies) {
  struct Row {
    int real;
    std::optional<json> answer;  // nullopt: the real count; null: no "iteration" key
  };
  // The real counts go from 1 to 1000000. The scripted ones are zero, negative, one above a
  // million, one above the largest signed 32-bit number, a fraction, a string, and null for a
  // missing key.
  const Row rows[] = {{1, std::nullopt},    {1000000, std::nullopt}, {1000, 0},     {1000, -1},
                      {1000, 1000001},      {1000, 2147483648LL},    {1000, 1.5},   {1000, "20000"},
                      {1000, json(nullptr)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.real) + " / " + (row.answer ? row.answer->dump() : "real"));
    FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
    alice.iterations = row.real;
    alice.iteration_answer = row.answer;
    fake.enrol(alice);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    const json& init = idmsa.last_init;
    if (!row.answer)
      EXPECT_EQ(init["iteration"], row.real);
    else if (row.answer->is_null())
      EXPECT_FALSE(init.contains("iteration"));
    else
      EXPECT_EQ(init["iteration"], *row.answer);

    // The proof of a client that used the real count passes.
    const Bytes key = srp::password_key(kPassword, salt(), row.real, SrpProtocol::s2k);
    const Bytes verifier = srp::verifier(srp::private_key(key, salt()));
    // Uses the B that the fake sent and the known b, which works because the fixture fixed b.
    const auto proofs = srp::expected_proofs(verifier, fixed_b(), padded_A(),
                                             decode_padded(init["b"].get<std::string>()), kName, salt());
    ASSERT_TRUE(proofs);
    json body = idmsa.complete_body(kVectors[0]);
    // Replaces the vector's proofs, which belong to another count; the remaining fields of the
    // body are right as they are.
    body["m1"] = Idmsa::base64(proofs->m1);
    body["m2"] = Idmsa::base64(proofs->m2);
    EXPECT_EQ(idmsa.complete(body).status, 409);
  }
}

// The account can sign in on the global idmsa host but not on the China one, while its web session
// lives on the China setup host. The exchange log proves which host each request went to.
TEST_F(FakeICloudHttps, ChinaAccountSignsInOnTheGlobalIdmsaHostOnly) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  li.global_idmsa_only = true;
  li.devices = {{.id = "cn-1"}};
  fake.enrol(li);
  web::Endpoints global_idmsa = endpoints;  // a China account's home, on the global idmsa host
  // Just the home changes, so the redirect URI is that of the China site while the idmsa host
  // stays global. The second copy changes the idmsa host as well.
  global_idmsa.home = endpoints.home_cn;
  web::Endpoints china_idmsa = global_idmsa;
  china_idmsa.auth_root = endpoints.auth_root_cn;
  struct Row {
    const char* name;
    // A reference: the endpoint variants above must outlive the table, and Idmsa keeps a reference
    // to them in turn.
    const web::Endpoints& via;
    int status;
    const char* host;
  };
  const Row rows[] = {{"China idmsa host", china_idmsa, 401, "idmsa.apple.test.cn"},
                      {"global idmsa host", global_idmsa, 200, "idmsa.apple.test"}};
  std::string session_token;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(row.via);
    Idmsa idmsa(browser, row.via);
    const Reply reply = idmsa.sign_in(kVectors[0]);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 401) {
      EXPECT_EQ(first_error_code(reply), "-20101");
    }
    const auto log = fake.exchanges();
    // One init and one complete; the entry checked below is the complete.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].host, row.host);
    EXPECT_EQ(log[1].redirect_uri, endpoints.home_cn);
    // The last row wins, so the global host must stay last: its token is the one used for
    // accountLogin below.
    session_token = idmsa.session_token;
  }

  Browser browser(endpoints);
  fake.reset_counters();
  EXPECT_EQ(account_login(browser, endpoints, session_token).parsed(), (json{{"domainToUse", "iCloud.com.cn"}}));
  EXPECT_EQ(account_login(browser, endpoints, session_token, {}, /*china=*/true).status, 200);
  const auto log = fake.exchanges();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "setup.icloud.test");
  EXPECT_EQ(log[1].host, "setup.icloud.test.cn");
  EXPECT_EQ(log[1].origin, endpoints.home_cn);

  // Without the global idmsa name only the China idmsa host can be reached.
  const web::Endpoints reduced = fake.endpoints_without_global_idmsa();
  Browser fallback(reduced);
  Idmsa unresolved(fallback, reduced);
  // The name has no entry in the browser's list, so libcurl falls back to DNS, where a .test name
  // does not exist.
  EXPECT_EQ(unresolved.init().code, CURLE_COULDNT_RESOLVE_HOST);
  web::Endpoints reduced_cn = reduced;
  reduced_cn.auth_root = reduced.auth_root_cn;
  Idmsa china(fallback, reduced_cn);
  // The same browser reaches the China host, so the failure above was about the missing name and
  // not about the browser.
  EXPECT_EQ(china.init().status, 200);
}

// Covers signing in to Find My with the password alone: complete still answers 409, accountLogin
// reports an untrusted browser, and the session opens Find My without a second factor. Each row
// changes one link of that chain.
TEST_F(FakeICloudHttps, PasswordOnlyFindMySessions) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::trusted_device);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  struct Row {
    const char* name;
    Pause2fa mode;
    bool ask;         // complete sends "pause2FA": true
    bool token;       // the 409 carries a session token
    bool one_factor;  // accountLogin offers canLaunchWithOneFactor (and validate knows the session)
    int find_my;      // initClient and playSound
  };
  const Row rows[] = {
      {"switch off: pause2FA ignored", Pause2fa::off, true, true, false, 421},
      {"switch on, normal complete", Pause2fa::on, false, true, false, 421},
      {"password-only session", Pause2fa::on, true, true, true, 200},
      {"no session token", Pause2fa::no_session_token, true, false, false, 0},
      {"no one-factor launch", Pause2fa::no_one_factor_launch, true, true, false, 421},
      {"Find My answers 421", Pause2fa::find_my_421, true, true, true, 421},
      {"Find My answers 450", Pause2fa::find_my_450, true, true, true, 450},
  };
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::pause2fa, row.mode);
    fake.reset_counters();
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.init().status, 200);
    json body = idmsa.complete_body(kVectors[0]);
    // Sent just in some rows; the row without it shows that the switch alone does not open the
    // way.
    if (row.ask) body["pause2FA"] = true;
    const Reply complete = idmsa.complete(body);
    EXPECT_EQ(complete.status, 409);
    EXPECT_EQ(!complete.header("x-apple-session-token").empty(), row.token);
    ASSERT_EQ(fake.complete_calls().size(), 1u);
    // The log records what the client asked for, even when the switch is off and the wish is
    // ignored.
    EXPECT_EQ(fake.complete_calls()[0].pause2fa, row.ask);
    EXPECT_EQ(fake.codes_pushed(), 0);
    // Without a token accountLogin cannot be tried, so the Find My status of that row is a
    // placeholder that is not compared.
    if (!row.token) continue;

    const json document = account_login(browser, endpoints, idmsa.session_token, "").parsed();
    EXPECT_EQ(document["hsaTrustedBrowser"], false);
    EXPECT_EQ(document["hsaChallengeRequired"], true);
    EXPECT_TRUE(document["webservices"].contains("findme"));
    EXPECT_EQ(document["apps"]["find"].contains("canLaunchWithOneFactor"), row.one_factor);
    auto cookies = browser.cookies();
    // The token cookie is missing in each of these rows, also where Find My works; the login
    // cookie is there.
    EXPECT_EQ(cookies.count("X-APPLE-WEBAUTH-TOKEN"), 0u);
    EXPECT_EQ(cookies.count("X-APPLE-WEBAUTH-LOGIN"), 1u);

    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, row.find_my);
    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "playSound", ring).status, row.find_my);
    const Reply validate = browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)});
    EXPECT_EQ(validate.status, 421);
    // The status is 421 either way. The body tells a session that is known but not fully signed in
    // from one that is not known.
    EXPECT_EQ(validate.parsed() == (json{{"success", false}, {"error", 1}}), row.one_factor);
    if (row.find_my == 200) {
      Browser stranger(endpoints);  // only that session's cookies open Find My
      EXPECT_EQ(find_my(stranger, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 421);
    }
  }
}

// With a required client set, requests that name an old browser or old build labels are refused.
// In this table 400 comes from that check alone; a request that passes it gets the answer it would
// get without a session.
TEST_F(FakeICloudHttps, RequiredClientIdentity) {
  const std::string agent = "Mozilla/5.0 (corvala fake test)";  // what Browser sends
  // The user agent, the build number and the mastering number that a request is compared with.
  fake.set(&Switches::required_client, ClientIdentity{agent, "2534Project66", "2534B22"});
  const std::string fmip = fake.fmip_url() + "/fmipservice/client/web/initClient";
  const std::string validate = endpoints.setup + "/validate";
  const std::string labels = "?clientBuildNumber=2534Project66&clientMasteringNumber=2534B22";
  const std::string authorize = endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints);
  struct Row {
    const char* name;
    std::string method, url;
    std::vector<std::string> headers;
    int status;  // past the check: the answer the request itself earns
  };
  const std::string home = origin(endpoints, false);
  const Row rows[] = {
      {"idmsa with a stale User-Agent", "GET", authorize, {"User-Agent: Mozilla/4.0 (stale)"}, 400},
      {"idmsa with the required one", "GET", authorize, {}, 200},
      {"Find My without labels", "POST", fmip, {home}, 400},
      {"Find My with an old build", "POST", fmip + "?clientBuildNumber=2400Project1&clientMasteringNumber=2534B22",
       {home}, 400},
      {"Find My with the labels", "POST", fmip + labels, {home}, 421},
      {"setup without labels", "POST", validate, {home}, 421},
      {"setup with an old mastering number", "POST",
       validate + "?clientBuildNumber=2534Project66&clientMasteringNumber=2400B1", {home}, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(endpoints);
    // The rows' own headers replace the browser's defaults, which is how a stale User-Agent is
    // sent.
    EXPECT_EQ(browser.send(row.method, row.url, row.method == "POST" ? "{}" : "", row.headers).status, row.status);
    EXPECT_EQ(fake.last_rejection().find("required") != std::string::npos, row.status == 400);
  }
  fake.reset_counters();
  Browser browser(endpoints);
  browser.send("GET", authorize, {}, {"User-Agent: Mozilla/4.0 (stale)"});
  browser.send("POST", fmip + labels, "{}", {home});
  browser.send("POST", validate, "{}", {home});
  // Three requests but two entries: an agent is listed once, in the order of first appearance.
  EXPECT_EQ(fake.user_agents_seen(), (std::vector<std::string>{"Mozilla/4.0 (stale)", agent}));
  // The idmsa request adds no entry here. The setup request without labels shows as a pair of
  // empty strings.
  EXPECT_EQ(fake.build_labels_seen(), (std::vector<BuildLabels>{{"2534Project66", "2534B22"}, {"", ""}}));
  fake.set(&Switches::required_client, std::nullopt);
  EXPECT_EQ(browser.send("GET", authorize, {}, {"User-Agent: Mozilla/4.0 (stale)"}).status, 200);
}

// The same wrong client, but refused at accountLogin alone and under a misleading message about
// the session token. Other hosts let it pass, so the sign-in looks healthy until then.
TEST_F(FakeICloudHttps, RequiredClientRefusedAtAccountLoginOnly) {
  const std::string agent = "Mozilla/5.0 (corvala fake test)";  // what Browser sends
  fake.set(&Switches::required_client, ClientIdentity{agent, "2534Project66", "2534B22",
                                          IdentityRefusal::account_login_invalid_session_token});
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  const std::string stale = "User-Agent: Mozilla/4.0 (stale)";
  const json refused = {{"success", false}, {"error", "Invalid Session Token"}};
  const std::string login_body =
      json{{"accountCountryCode", "USA"}, {"dsWebAuthToken", "any-token"}, {"extended_login", true}}.dump();
  const std::string home = origin(endpoints, false);
  struct Row {
    const char* name;
    std::string method, url;
    std::vector<std::string> headers;
    int status;
    bool refused;  // the Invalid Session Token answer
  };
  const Row rows[] = {
      {"idmsa with a stale User-Agent passes", "GET", endpoints.auth_root + "/appleauth/auth" + authorize_query(endpoints),
       {stale}, 200, false},
      {"Find My with an old build passes", "POST",
       fake.fmip_url() + "/fmipservice/client/web/initClient?clientBuildNumber=2400Project1", {home}, 421, false},
      {"accountLogin with a stale User-Agent", "POST", endpoints.setup + "/accountLogin", {home, stale}, 400, true},
      {"accountLogin with an old build", "POST", endpoints.setup + "/accountLogin?clientBuildNumber=2400Project1",
       {home}, 400, true},
      {"accountLogin from the required client", "POST", endpoints.setup + "/accountLogin", {home}, 421, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset_counters();
    Browser browser(endpoints);
    const Reply reply = browser.send(row.method, row.url, row.method == "POST" ? login_body : "", row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.parsed() == refused, row.refused) << reply.body;
    // The client sees a message about the token, whereas the fake notes the real reason.
    EXPECT_EQ(fake.last_rejection().find("required") != std::string::npos, row.refused);
    if (row.refused) {
      // A refused login must not hand out cookies that a later request could carry along.
      EXPECT_TRUE(reply.header("set-cookie").empty());
    }
  }
  // A whole sign-in under a stale User-Agent looks fine until accountLogin.
  fake.reset_counters();
  Browser browser(endpoints);
  Idmsa idmsa(browser, endpoints);
  // Just this request carries the stale agent; the init after it uses the browser's own, so both
  // show up in the list below.
  EXPECT_EQ(idmsa.send("GET", authorize_query(endpoints), {}, {stale}).status, 200);
  EXPECT_EQ(idmsa.init().status, 200);
  EXPECT_EQ(fake.user_agents_seen(), (std::vector<std::string>{"Mozilla/4.0 (stale)", agent}));
}

// ---- what accountLogin and the code request may refuse ----

TEST_F(FakeICloudHttps, RegionAnswersForAChinaAccount) {
  FakeAccount li = account(SrpProtocol::s2k, SecondFactor::none);
  li.china = true;
  fake.enrol(li);
  struct Row {
    RegionAnswer answer;
    int status;
    const char* domain;
    bool location;
  };
  // The redirect can come as a 200 or a 302, with or without a Location, and may name a domain the
  // client does not know.
  const Row rows[] = {{RegionAnswer::domain_200, 200, "iCloud.com.cn", false},
                      {RegionAnswer::domain_302, 302, "iCloud.com.cn", false},
                      {RegionAnswer::domain_302_with_location, 302, "iCloud.com.cn", true},
                      {RegionAnswer::unknown_region_302, 302, "iCloud.example", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.domain + std::string(" ") + std::to_string(row.status) + (row.location ? " + Location" : ""));
    fake.set(&Switches::region_answer, row.answer);
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
    fake.reset_counters();
    const Reply global = account_login(browser, endpoints, idmsa.session_token);
    EXPECT_EQ(global.status, row.status);
    EXPECT_EQ(global.parsed(), (json{{"domainToUse", row.domain}}));
    // libcurl does not follow redirects unless told to, so the 302 itself arrives here and its
    // Location can be inspected.
    EXPECT_EQ(global.header("location"), row.location ? endpoints.home_cn + "/" : "");
    EXPECT_TRUE(global.header("set-cookie").empty());
    // The China setup host signs the same token in whatever the global host answered.
    EXPECT_EQ(account_login(browser, endpoints, idmsa.session_token, {}, /*china=*/true).status, 200);
    if (row.location) {
      // A client that followed the Location would show in the log with the home host's name.
      browser.send("GET", global.header("location"));
      const auto log = fake.exchanges();
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].host, "www.icloud.test.cn");
    }
  }
}

// accountLogin answers 200 and reports a trusted browser in each row, yet some sessions are
// incomplete. It shows in missing cookies, in a 421, or in an error body behind a 200.
TEST_F(FakeICloudHttps, WebSessionGrants) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  const json missing_token_error = {{"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}};
  const json missing_token_body = {{"success", false}, {"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}};
  struct Row {
    WebSessionGrant grant;
    bool terms;
    std::vector<std::string> withheld;  // cookies accountLogin does not set
    int find_my;                        // initClient and playSound
    json find_my_body;                  // null: the device list
    int validate;
  };
  const Row rows[] = {
      {WebSessionGrant::full, false, {}, 200, nullptr, 200},
      {WebSessionGrant::no_web_token, false, {"X-APPLE-WEBAUTH-TOKEN"}, 421, missing_token_error, 421},
      {WebSessionGrant::token_refused, false, {}, 200, missing_token_body, 200},
      {WebSessionGrant::terms_partial, true,
       {"X-APPLE-WEBAUTH-TOKEN", "X-APPLE-WEBAUTH-VALIDATE", "X-APPLE-DS-WEB-SESSION-TOKEN"}, 421, missing_token_error,
       421},
  };
  const std::vector<std::string> always = {"X-APPLE-WEBAUTH-USER", "X-APPLE-WEBAUTH-LOGIN", "X-APPLE-WEBAUTH-HSA-LOGIN",
                                           "X-APPLE-UNIQUE-CLIENT-ID"};
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.grant));
    alice.terms_pending = row.terms;
    // Enrolled again for each row because the pending terms are part of the account.
    fake.enrol(alice);
    fake.set(&Switches::web_session_grant, row.grant);
    Browser browser(endpoints);
    const Reply login = open_web_session(browser, endpoints);
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.parsed()["hsaTrustedBrowser"], true);
    EXPECT_EQ(login.parsed().contains("termsUpdateNeeded"), row.terms);
    auto cookies = browser.cookies();
    for (const std::string& name : always) EXPECT_EQ(cookies.count(name), 1u) << name;
    for (const char* name : {"X-APPLE-WEBAUTH-TOKEN", "X-APPLE-WEBAUTH-VALIDATE", "X-APPLE-DS-WEB-SESSION-TOKEN"}) {
      const bool withheld = std::count(row.withheld.begin(), row.withheld.end(), name) > 0;
      EXPECT_EQ(cookies.count(name), withheld ? 0u : 1u) << name;
    }

    fake.reset_counters();
    // Both calls are sent before the first is checked, list first, and both must give the same
    // kind of answer.
    for (const Reply& reply : {find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)),
                               find_my(browser, endpoints, fake.fmip_url(), "playSound", ring)}) {
      EXPECT_EQ(reply.status, row.find_my);
      if (row.find_my_body.is_null()) {
        EXPECT_EQ(ids_of(reply), std::vector<std::string>{"d1"});
      } else {
        EXPECT_EQ(reply.parsed(), row.find_my_body);
      }
    }
    EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status,
              row.validate);
    const bool partial = row.grant != WebSessionGrant::full;
    for (const Exchange& exchange : fake.exchanges()) EXPECT_EQ(exchange.partial_session, partial);
    // For the refused token the log shows 200, the status sent, although the body reported an
    // error.
    EXPECT_EQ(fake.play_sound_calls().at(0).status, row.find_my);
    EXPECT_EQ(fake.requests(Endpoint::get_terms) + fake.requests(Endpoint::repair_done), 0);

    // Sessions keep the grant they were made under; a new one after switching back is whole.
    fake.set(&Switches::web_session_grant, WebSessionGrant::full);
    fake.reset_counters();
    // The old browser must see the same result as before the switch, and the new one opened below
    // a working list.
    EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, row.find_my);
    Browser later(endpoints);
    ASSERT_EQ(open_web_session(later, endpoints).status, 200);
    EXPECT_EQ(find_my(later, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 200);
    // The first entry belongs to the old session and the last to the new one; in between are the
    // sign-in requests of the new browser.
    const auto log = fake.exchanges();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().partial_session, partial);
    EXPECT_FALSE(log.back().partial_session);
  }
}

// The request for a code can be refused with 403, either in general or when the sign-in reused
// state from before a restart. The rows try each kind of stored state on its own, so the cause of
// a refusal is clear.
TEST_F(FakeICloudHttps, CodeDeliveryRefusals) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::trusted_device));
  // The first run: a whole sign-in with the bootstrap page, trusted afterwards.
  Browser first_run(endpoints);
  // Holds the cookies, session id, scnt and trust token from before the restart that the rows pick
  // from.
  Idmsa stored(first_run, endpoints);
  ASSERT_EQ(stored.send("GET", authorize_query(endpoints)).status, 200);
  ASSERT_EQ(stored.sign_in(kVectors[0]).status, 409);
  ASSERT_EQ(stored.send("PUT", kDeviceCodePath).status, 202);
  ASSERT_EQ(stored.send("POST", kDeviceCodePath, device_code_body("123456")).status, 204);
  ASSERT_EQ(stored.send("GET", "/2sv/trust").status, 204);
  fake.expire_trust_tokens();  // the stored trust is no longer honoured: complete answers 409

  // Which piece of old state a row brings along. The last value has cookies too, but ones issued
  // after the restart, which must not count as old.
  enum class Start { stored_cookies, stored_session_id, stored_trust_token, clean, cookies_after_restart };
  struct Row {
    const char* name;
    CodeDeliveryRefusal refusal;
    Start start;
    bool phone;
    int status;
  };
  using enum CodeDeliveryRefusal;
  const Row rows[] = {
      {"no refusal, stored cookies", none, Start::stored_cookies, false, 202},
      {"replayed: stored cookies", push_403_on_replayed_state, Start::stored_cookies, false, 403},
      {"replayed: stored session id", push_403_on_replayed_state, Start::stored_session_id, false, 403},
      {"replayed: stored trust token", push_403_on_replayed_state, Start::stored_trust_token, false, 403},
      {"replayed: SMS request", push_403_on_replayed_state, Start::stored_cookies, true, 403},
      {"replayed: clean start", push_403_on_replayed_state, Start::clean, false, 202},
      {"replayed: cookies issued after the restart", push_403_on_replayed_state, Start::cookies_after_restart, false,
       202},
      {"always: clean start", always_403, Start::clean, false, 403},
      {"always: SMS request", always_403, Start::clean, true, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::code_delivery_refusal, row.refusal);
    // State issued before this mark counts as stored from here on, including what the previous row
    // left in first_run.
    fake.mark_restart();  // each row is a new run of the program
    fake.reset_counters();
    Browser fresh(endpoints);
    Browser& browser = row.start == Start::stored_cookies ? first_run : fresh;
    if (row.start == Start::cookies_after_restart) {
      // A throw-away conversation collects cookies in the browser; the session id it received is
      // dropped, so just the cookies carry over.
      ASSERT_EQ(Idmsa(browser, endpoints).send("GET", authorize_query(endpoints)).status, 200);
    }
    Idmsa idmsa(browser, endpoints);
    if (row.start == Start::stored_session_id) {
      idmsa.session_id = stored.session_id;
      idmsa.scnt = stored.scnt;
    }
    if (row.start == Start::stored_trust_token) idmsa.trust_token = stored.trust_token;
    // The row with a stored session id skips the authorize page, whose answer could replace the id
    // and scnt under test.
    if (row.start != Start::stored_session_id) {
      ASSERT_EQ(idmsa.send("GET", authorize_query(endpoints)).status, 200);
    }
    ASSERT_EQ(idmsa.sign_in(kVectors[0]).status, 409);
    // The sign-in has rotated scnt, so the stored copy follows to stay usable for the same
    // session.
    if (row.start == Start::stored_session_id) stored.scnt = idmsa.scnt;
    const Reply put = row.phone ? idmsa.send("PUT", "/verify/phone", phone_body().dump())
                                : idmsa.send("PUT", kDeviceCodePath);
    EXPECT_EQ(put.status, row.status);
    const bool refused = row.status == 403;
    if (refused) {
      EXPECT_EQ(put.parsed(), (json{{"statusCode", "403"}, {"error", "Forbidden"}}));
    }
    // The refusal still carries an scnt, so the submission below is a valid request of the same
    // session.
    EXPECT_FALSE(put.header("scnt").empty());
    EXPECT_EQ(fake.codes_pushed(), refused ? 0 : 1);
    const auto completes = fake.complete_calls();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].trust_token_sent, row.start == Start::stored_trust_token);
    const bool replayed = row.start != Start::clean && row.start != Start::cookies_after_restart;
    // The fake judges old state at complete and logs it whatever the refusal setting, so this is
    // checked in each row.
    EXPECT_EQ(completes[0].replayed_state, replayed);
    // A refused request issued no code: the right one still fails.
    const Reply submit = row.phone ? idmsa.send("POST", "/verify/phone/securitycode", phone_code_body("123456").dump())
                                   : idmsa.send("POST", kDeviceCodePath, device_code_body("123456"));
    // 400 after a refusal, because no code was issued; otherwise the phone path gives 200 and the
    // device path 204.
    EXPECT_EQ(submit.status, refused ? 400 : row.phone ? 200 : 204);
  }
}

// accountLogin may refuse tokens issued before a restart, or any token at all. The answer is the
// same in both cases, so a client learns the difference by trying a fresh token.
TEST_F(FakeICloudHttps, SessionTokenRefusals) {
  fake.enrol(account(SrpProtocol::s2k, SecondFactor::none));
  const auto sign_in = [&] {
    Browser browser(endpoints);
    Idmsa idmsa(browser, endpoints);
    EXPECT_EQ(idmsa.sign_in(kVectors[0]).status, 200);
    // The browser is gone after this, so the token is all that carries over to accountLogin.
    return idmsa.session_token;
  };
  const std::string stored = sign_in();
  // Divides the two sign-ins: the token above now counts as old, the one below as fresh.
  fake.mark_restart();
  const std::string fresh = sign_in();
  const json refused = {{"success", false}, {"error", "Invalid Session Token"}};
  struct Row {
    const char* name;
    SessionTokenRefusal refusal;
    // A reference, also for the literal in the last row: the string made from it lives as long as
    // the table, because the braces bind it directly.
    const std::string& token;
    int status;
  };
  using enum SessionTokenRefusal;
  const Row rows[] = {
      {"no refusal, stored token", none, stored, 200},
      {"stale: stored token", stale_session_token_400, stored, 400},
      {"stale: fresh token", stale_session_token_400, fresh, 200},
      {"all: fresh token", refuse_all_tokens_400, fresh, 400},
      {"all: unknown token", refuse_all_tokens_400, "unknown", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.set(&Switches::session_token_refusal, row.refusal);
    Browser browser(endpoints);
    const Reply reply = account_login(browser, endpoints, row.token);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.parsed() == refused, row.status == 400) << reply.body;
    // The cookie must come with the 200 and stay away with the 400.
    EXPECT_EQ(browser.cookies().count("X-APPLE-WEBAUTH-TOKEN"), row.status == 200 ? 1u : 0u);
  }
}

// ---- 421: a misdirected connection stays misdirected ----

TEST_F(FakeICloudHttps, MisdirectedConnectionIsRefusedAgain) {
  FakeAccount alice = account(SrpProtocol::s2k, SecondFactor::none);
  alice.devices = {{.id = "d1"}};
  fake.enrol(alice);
  const json ring = {{"device", "d1"}, {"subject", "Find My iPhone Alert"}, {"clientContext", {{"fmly", true}}}};
  struct Row {
    const char* name;
    Endpoint first;  // gets the scripted 421
    const char* call;
  };
  const Row rows[] = {{"playSound", Endpoint::play_sound, "playSound"},
                      {"initClient", Endpoint::init_client, "initClient"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Browser browser(endpoints);
    ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
    const std::string fmip = fake.fmip_url();
    // Opens the Find My connection before the counters are cleared, so the faulty request reuses
    // it.
    ASSERT_EQ(find_my(browser, endpoints, fmip, "initClient", list_body(true)).status, 200);
    fake.add_fault({.endpoint = row.first, .status = 421});
    // A marker: if the repeated 421s consumed faults, this one would be gone when the new
    // connection asks for it.
    fake.add_fault({.endpoint = Endpoint::play_sound, .status = 450});  // left for a later connection
    fake.reset_counters();
    const json first_body = row.first == Endpoint::play_sound ? ring : list_body(true);
    EXPECT_EQ(find_my(browser, endpoints, fmip, row.call, first_body).status, 421);
    // The same connection: every endpoint answers 421, and no fault is used up.
    EXPECT_EQ(find_my(browser, endpoints, fmip, "initClient", list_body(true)).status, 421);
    EXPECT_EQ(find_my(browser, endpoints, fmip, "playSound", ring).status, 421);
    auto log = fake.exchanges();
    ASSERT_EQ(log.size(), 3u);
    // The first 421 is the scripted one; just the repetitions on that connection carry the mark.
    EXPECT_FALSE(log[0].misdirected_again);
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].connection, log[0].connection);
      EXPECT_TRUE(log[i].misdirected_again);
      EXPECT_EQ(log[i].status, 421);
    }
    // A new connection is answered as usual: the queued 450, then the ring.
    Browser other(endpoints);
    ASSERT_EQ(open_web_session(other, endpoints).status, 200);
    // The new connection receives the 450 that was left in the queue, and the next ring goes
    // through.
    EXPECT_EQ(find_my(other, endpoints, fmip, "playSound", ring).status, 450);
    EXPECT_EQ(find_my(other, endpoints, fmip, "playSound", ring).status, 200);
    log = fake.exchanges();
    EXPECT_NE(log.back().connection, log[0].connection);
    EXPECT_FALSE(log.back().misdirected_again);
  }

  // A 421 for an expired web session, or a scripted one from setup, says nothing about the connection.
  Browser browser(endpoints);
  ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
  ASSERT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 200);
  // Makes Find My answer 421 for the session, while the fault on the next line makes setup answer
  // 421 by script.
  fake.expire_web_cookies();
  fake.add_fault({.endpoint = Endpoint::validate, .status = 421});
  fake.reset_counters();
  EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "initClient", list_body(true)).status, 421);
  EXPECT_EQ(browser.send("POST", endpoints.setup + "/validate", "null", {origin(endpoints, false)}).status, 421);
  ASSERT_EQ(open_web_session(browser, endpoints).status, 200);
  EXPECT_EQ(find_my(browser, endpoints, fake.fmip_url(), "playSound", ring).status, 200);
  const auto log = fake.exchanges();
  ASSERT_GE(log.size(), 4u);
  // The first and last entries are both Find My calls, one refused and one answered, over one
  // connection: the expired session did not spoil it.
  EXPECT_EQ(log.front().connection, log.back().connection);
  // Skips the two refused requests and looks for the accountLogin of the new sign-in, which goes
  // to the same host as the validate before it.
  const auto setup_after = std::find_if(log.begin() + 2, log.end(), [](const Exchange& e) {
    return e.endpoint == Endpoint::account_login;
  });
  ASSERT_NE(setup_after, log.end());
  EXPECT_EQ(setup_after->connection, log[1].connection);  // the validate's connection, reused
  for (const Exchange& exchange : log) EXPECT_FALSE(exchange.misdirected_again);
}

}  // namespace
}  // namespace corvala::testing
