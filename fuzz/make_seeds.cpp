// Writes the seed corpora (fuzz/corpus/<target>/) from the fake Apple's real answers: signs in
// through the web client, keeps the session state files it wrote and the Find My bodies the fake
// sent. Run once inside scripts/with-test-session, then commit what it wrote:
//   scripts/with-test-session build-sanitize/fuzz/make_fuzz_seeds fuzz/corpus
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "icloud/web/cancel.h"
#include "icloud/web/connection.h"
#include "icloud/web/find_my.h"
#include "icloud/web/http.h"
#include "icloud/web/web_client.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "fake_apple/fake_icloud.h"

using namespace corvala;
using namespace corvala::testing;
using nlohmann::json;

namespace {

// Root folder of the corpora. main sets it before the first call to seed, which builds its paths
// from it.
std::filesystem::path corpus;

// Writes one input to corpus/target/name, creating the folder when needed. A file of the same name
// is replaced, so a second run refreshes the corpus. Binary mode keeps the line ends exactly as
// given, which the CRLF seeds depend on.
void seed(const char* target, const std::string& name, const std::string& bytes) {
  const auto dir = corpus / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts a '\r' before each '\n', so "a\nb" becomes "a\r\nb"; a last line without a line end stays
// without one.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Builds an account that signs in with a password alone, so the run never has to supply a code.
// The devices differ on purpose: a name outside ASCII, one with an apostrophe, a family device,
// one with another status that cannot play a sound, and one whose overrides put a null name and a
// whole-number battery level into the record.
FakeAccount account(const std::string& apple_id, bool china) {
  FakeAccount account{.apple_id = apple_id, .password = "seed-password", .second_factor = SecondFactor::none};
  account.china = china;
  account.family_loading_once = true;
  account.devices = {
      {.id = "d1", .name = "Küche", .device_display_name = "iPhone 15"},
      {.id = "d2", .name = "Bo's iPad", .device_class = "iPad", .family = true},
      {.id = "d3", .name = "Alter iPod", .device_class = "iPod", .device_status = "201", .can_play_sound = false},
      {.id = "d4", .overrides = {{"name", nullptr}, {"batteryLevel", 1}, {"deviceDisplayName", "Apple Watch"}}},
  };
  return account;
}

// Signs in with the web client, as the program does, and keeps the session file it wrote.
void session_seeds(const web::Endpoints& endpoints, const std::filesystem::path& dir,
                   const FakeAccount& spec, const std::string& name) {
  web::WebClient client(endpoints);
  client.open_session(spec.apple_id, spec.password, dir, SignIn::reuse_saved);
  // The state path depends on the Apple ID, so both accounts can share dir. The file is read after
  // open_session has returned, as signing in is what writes it.
  const std::string text = read_file(web::state_files(dir, spec.apple_id).session);
  seed("session_state", name + ".session", text);
  seed("session_state", name + "-crlf.session", with_crlf(text));
}

// Collects Find My bodies for an account that session_seeds has already signed in with the same
// dir: the connection gets no password here, just the folder and the Apple ID. The order of the
// requests matters, because they change what the fake answers next.
void find_my_seeds(FakeICloud& fake, const web::Endpoints& endpoints, const std::filesystem::path& dir,
                   const std::string& apple_id) {
  auto cancel = std::make_shared<web::CancelState>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  web::Connection connection(endpoints, dir, apple_id, cancel, counter);

  // The body is saved before it is parsed, so the seed holds the bytes as they were sent. The
  // parsed list is needed just for its server context, which the refreshClient request below hands
  // back.
  const std::string loading = connection.find_my("initClient", web::init_client_body()).body;
  seed("find_my_answers", "init-client-family-loading.json", loading);
  const auto list = web::parse_device_list(loading);
  if (!list) throw std::runtime_error("the fake's device list did not parse");
  seed("find_my_answers", "refresh-client.json",
       connection.find_my("refreshClient", web::refresh_client_body(list->server_context)).body);
  seed("find_my_answers", "play-sound.json", connection.find_my("playSound", web::play_sound_body("d1")).body);

  // Each fault is added right before the request meant to meet it, after the normal answer for
  // that endpoint has been saved.
  fake.add_fault({.endpoint = Endpoint::play_sound, .status = 450});
  seed("find_my_answers", "play-sound-450.json", connection.find_my("playSound", web::play_sound_body("d1")).body);
  fake.add_fault({.endpoint = Endpoint::init_client, .status = 503});
  seed("find_my_answers", "init-client-503.json", connection.find_my("initClient", web::init_client_body()).body);

  // A request without the web session cookies, as after an untrusted accountLogin.
  web::HttpClient bare(endpoints, dir / "bare.cookiejar", false, cancel, counter);
  // The bare client has a cookie jar of its own, so it shares no cookies with connection. It
  // borrows the home address for the Origin header, and builds by hand the request that
  // connection.find_my would otherwise make.
  const std::string home = connection.hosts().home;
  const auto untrusted = bare.send({.method = "POST",
                                    .url = fake.fmip_url() + "/fmipservice/client/web/initClient",
                                    .headers = {"Origin: " + home, "User-Agent: corvala-seeds",
                                                "Content-Type: application/json"},
                                    .body = web::init_client_body()});
  seed("find_my_answers", "init-client-untrusted.json", untrusted.body);

  // Has to stay last: the earlier requests through connection need the cookies that this call
  // expires.
  fake.expire_web_cookies();
  seed("find_my_answers", "init-client-expired.json", connection.find_my("initClient", web::init_client_body()).body);
}

// Seeds both configuration targets from one record. The config_text target encrypts its input
// itself, so it gets plain JSON, while config_bytes gets the file's bytes as they would lie on
// disk.
void config_seeds() {
  const json record = {{"apple_id", "jörg.müller@example.com"},
                       {"device_id", "Qk9HVVMtSUQ="},
                       {"device_name", "Jörgs iPhone"},
                       {"device_model", "iPhone 15 Pro"}};
  const std::string text = nlohmann::ordered_json(record).dump(2, ' ', false);
  seed("config_text", "record.json", text);
  // A record with one field, then one with none; the empty one ends the target's run before the
  // save.
  seed("config_text", "apple-id-only.json", R"({"apple_id": "anna@example.com"})");
  seed("config_text", "empty.json", "{}");
  // Raw file bytes: a sealed record (under this run's throw-away key, which the fuzzer's keyring
  // does not have) and the plain text a hand edit would leave.
  seed("config_bytes", "sealed.bin", _dpapi_encrypt(text));
  seed("config_bytes", "plain.json", text);
}

}  // namespace

// Returns 2 for wrong usage, 1 when a step throws and 0 when it reaches the end.
int main(int argc, char** argv) {
  if (argc != 2 || !std::getenv("CORVALA_TEST_SESSION")) {
    std::fprintf(stderr, "usage (inside scripts/with-test-session): make_fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  corpus = argv[1];
  try {
    FakeICloud fake;
    const auto endpoints = fake.endpoints();
    const auto global = account("alice@example.com", false);
    const auto china = account("li.wei@example.com", true);
    fake.enrol(global);
    fake.enrol(china);
    const auto dir = std::filesystem::temp_directory_path() / "corvala-seeds";
    // Clears what an earlier run may have left, since an exception skips the removal at the end.
    // The sign-ins use reuse_saved, so they must not find old session files here.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    session_seeds(endpoints, dir, global, "global");
    session_seeds(endpoints, dir, china, "china");
    // Needs the global account's sign-in from above, and expires web cookies at its end, so it
    // follows both session_seeds calls.
    find_my_seeds(fake, endpoints, dir, global.apple_id);
    config_seeds();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_fuzz_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
