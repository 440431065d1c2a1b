#include "icloud/web/session_state.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "icloud/trust_end.h"
#include "storage/file_io.h"

namespace corvala::web {
namespace {

class SessionStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvala-session-state-" + std::to_string(::getpid()));
  const std::filesystem::path file = dir / "anna.session";
};

// Every field a value of its own: one that save or load left out would come back empty or default.
const SessionState kEveryField = {
    .account = "anna@example.com",
    .region = "cn",
    .client_id = "auth-0f0e0d0c-0b0a-4908-8706-050403020100",
    .scnt = "scnt-wert",
    .session_id = "sitzung-1",
    .session_token = "token-2",
    .trust_token = "vertrauen-3",
    .account_country = "DEU",
    .auth_attributes = "attribute-4",
    .dsid = "12345678",
    .findme_url = "https://p01-fmipweb.icloud.com",
    .trusted_until = "1792567680",
};

TEST_F(SessionStateFile, EveryFieldSurvivesSaveAndLoad) {
  save_session_state(file, kEveryField);
  EXPECT_EQ(load_session_state(file), kEveryField);
}

// The keys are a file format: files written by earlier versions must keep loading.
TEST_F(SessionStateFile, ReadsTheKeysEarlierVersionsWrote) {
  std::ofstream(file) << R"({
  "format": 1,
  "account": "anna@example.com",
  "region": "cn",
  "client_id": "auth-0f0e0d0c-0b0a-4908-8706-050403020100",
  "scnt": "scnt-wert",
  "session_id": "sitzung-1",
  "session_token": "token-2",
  "trust_token": "vertrauen-3",
  "account_country": "DEU",
  "auth_attributes": "attribute-4",
  "dsid": "12345678",
  "findme_url": "https://p01-fmipweb.icloud.com",
  "saved_at": "2026-01-31T12:00:00Z"
}
)";
  SessionState expected = kEveryField;
  expected.trusted_until.clear();  // not known to those versions
  EXPECT_EQ(load_session_state(file), expected);
}


TEST(SessionState, TrustHasEndedOnlyForASavedDateThatHasPassed) {
  const std::string tomorrow = std::to_string(static_cast<long long>(std::time(nullptr)) + 24 * 60 * 60);
  const struct {
    std::string trusted_until;
    bool ended;
  } rows[] = {{"", false}, {"1", true}, {"1792567680x", false}, {"soon", false}, {tomorrow, false}, {"-5", true}};
  for (const auto& row : rows) {
    SessionState state;
    state.trusted_until = row.trusted_until;
    EXPECT_EQ(state.trust_has_ended(), row.ended) << row.trusted_until;
  }
}

// The settings read the trust's end from the file the web client wrote, without the web client: both
// must agree on what the saved value means.
TEST_F(SessionStateFile, TrustEndIsReadFromTheSavedFileAsTheClientMeansIt) {
  save_session_state(file, kEveryField);
  const auto end = trust_end_in_session_text(read_file(file));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->time_since_epoch(), std::chrono::seconds(*kEveryField.trust_end()));
  EXPECT_EQ(*kEveryField.trust_end(), 1792567680);

  for (const char* unknown : {"", "soon", "1792567680x", "0", "-5"}) {
    SessionState state = kEveryField;
    state.trusted_until = unknown;
    save_session_state(file, state);
    EXPECT_FALSE(trust_end_in_session_text(read_file(file))) << unknown;
  }
  EXPECT_FALSE(trust_end_in_session_text("kein JSON"));
  EXPECT_FALSE(trust_end_in_session_text(R"({"trusted_until": 1792567680})"));
}

}  // namespace
}  // namespace corvala::web
