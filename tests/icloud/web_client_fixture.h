#pragma once
// The web client against the fake Apple, over real HTTPS on 127.0.0.1: the shared fixture.
#include "icloud/web/web_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "fake_apple/fake_icloud.h"
#include "icloud/sign_in.h"
#include "icloud/web/session_state.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"

namespace corvala::web {

using corvala::testing::CodeAnswer;
using corvala::testing::Endpoint;
using corvala::testing::FakeAccount;
using corvala::testing::FakeDevice;
using corvala::testing::FakeICloud;
using corvala::testing::Fault;
using corvala::testing::OptionsLayout;
using corvala::testing::SecondFactor;
using corvala::testing::SrpProtocol;
using corvala::testing::Switches;

inline constexpr const char* kAppleId = "alice.example@example.com";
inline constexpr const char* kPassword = "Corr3ct-H0rse-Battery";
inline constexpr const char* kCode = "042917";

inline FakeAccount default_account() {
  FakeAccount account;
  account.apple_id = kAppleId;
  account.password = kPassword;
  account.code = kCode;
  FakeDevice phone;
  phone.id = "dev-phone";
  phone.name = "Alices iPhone";
  FakeDevice ipad;
  ipad.id = "dev-ipad";
  ipad.name = "Alices iPad";
  ipad.device_display_name = "iPad Pro";
  ipad.device_class = "iPad";
  FakeDevice mac;
  mac.id = "dev-mac";
  mac.name = "Alices Mac";
  mac.device_display_name = "MacBook Air";
  mac.device_class = "Mac";
  account.devices = {phone, ipad, mac};
  return account;
}

inline Fault fault(Endpoint endpoint, int status, int times = 1, std::string body = {},
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  Fault f;
  f.endpoint = endpoint;
  f.status = status;
  f.times = times;
  f.body = std::move(body);
  f.delay = delay;
  return f;
}

inline std::filesystem::path fresh_dir() {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("corvala-web-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  return dir;
}

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A new process: nothing survives but the two files in dir.
  void restart() { client = std::make_unique<WebClient>(fake.endpoints()); }

  using Arrange = std::function<void(FakeAccount&, FakeICloud&)>;

  // Every table row starts here, so nothing one row set reaches the next: a new folder and client,
  // the fake's switches and faults at their defaults, `arrange` applied to the account and the fake,
  // the account enrolled (and returned) and the fake's counters cleared.
  FakeAccount start_row(const Arrange& arrange = nullptr, FakeAccount account = default_account()) {
    TearDown();
    fake.reset_switches();
    if (arrange) arrange(account, fake);
    fake.enrol(account);
    fake.reset_counters();
    restart();
    return account;
  }

  std::shared_ptr<ICloudSession> open(std::string_view apple_id = kAppleId, std::string_view password = kPassword) {
    return client->open_session(apple_id, password, dir, SignIn::reuse_saved);
  }

  // First run with a code: open, enter the code, trust.
  std::shared_ptr<ICloudSession> sign_in_with_code() {
    auto session = open();
    EXPECT_TRUE(session->requires_2fa());
    EXPECT_TRUE(session->validate_2fa_code(kCode));
    if (!session->is_trusted_session()) session->trust_session();
    EXPECT_TRUE(session->is_trusted_session());
    return session;
  }

  std::shared_ptr<ICloudDevice> device(ICloudSession& session, const std::string& id) {
    for (auto& d : session.devices())
      if (d->content().value("id", "") == id) return d;
    ADD_FAILURE() << "no device " << id;
    return nullptr;
  }

  StateFiles files() const { return state_files(dir, kAppleId); }
  std::optional<SessionState> saved() const { return load_session_state(files().session); }

  // Everything secret this test knows of: none may appear in an error message.
  std::vector<std::string> secrets() const {
    std::vector<std::string> values = {kPassword, kCode};
    if (auto state = saved()) {
      for (const std::string* token : {&state->session_token, &state->trust_token, &state->scnt})
        if (token->size() >= 6) values.push_back(*token);
    }
    std::ifstream jar(files().cookie_jar);
    for (std::string line; std::getline(jar, line);) {
      const auto tab = line.rfind('\t');
      if (tab != std::string::npos && line.size() - tab > 6) values.push_back(line.substr(tab + 1));
    }
    return values;
  }

  std::string error_of(const std::function<void()>& action) {
    std::string message = "(no error)";
    try {
      action();
    } catch (const Error& e) {
      message = e.what();
    }
    for (const auto& secret : secrets()) EXPECT_TRUE(message.find(secret) == std::string::npos) << "secret in message";
    return message;
  }

  int srp_attempts() const { return fake.requests(Endpoint::signin_complete); }

  // The requests the fake saw, in order, with its answers: "validate=200 initClient=200 ...".
  std::string trace() const {
    std::string text;
    for (const auto& exchange : fake.exchanges())
      text += std::string(text.empty() ? "" : " ") + testing::endpoint_name(exchange.endpoint) + "=" +
              std::to_string(exchange.status);
    return text + " | " + fake.last_rejection();
  }

  FakeICloud fake;
  std::filesystem::path dir = fresh_dir();
  std::unique_ptr<WebClient> client;
};

}  // namespace corvala::web
