// The one store of trusted certificates that every connection shares: it verifies the server's
// chain as a store of libcurl's own would, libcurl still checks the host name, and the system's
// store, which does not know the fake's test CA, refuses the fake.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_apple/fake_icloud.h"
#include "icloud/web/system_trust.h"
#include "icloud/web/trust_store.h"
#include "storage/file_io.h"

namespace corvala::web {
namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One GET on a connection of its own, the trust set up by `trust`.
CURLcode fetch(const std::string& url, const std::vector<std::string>& resolve, const std::function<void(CURL*)>& trust) {
  CURL* easy = curl_easy_init();
  curl_slist* entries = nullptr;
  for (const std::string& entry : resolve) entries = curl_slist_append(entries, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, entries);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  trust(easy);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(entries);
  return result;
}

// The bundle libcurl was built with; empty where it has none (Windows).
std::string system_bundle() {
  CURL* easy = curl_easy_init();
  char* bundle = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
  std::string path = bundle ? bundle : "";
  curl_easy_cleanup(easy);
  return path;
}

class SharedTrustStore : public ::testing::Test {
 protected:
  testing::FakeICloud fake;
  const Endpoints endpoints = fake.endpoints();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("corvala-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));

  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A bundle file with these PEM texts, one after the other.
  std::string bundle_of(const std::vector<std::string>& texts, const char* name) {
    const auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    for (const std::string& text : texts) out << text << "\n";
    return path.string();
  }
};

TEST_F(SharedTrustStore, OneStoreServesEveryConnectionAndChecksChainAndHostName) {
  const std::string system = system_bundle();
  if (system.empty() || !std::filesystem::exists(system)) GTEST_SKIP() << "libcurl names no CA bundle here";
  // The system's certificates as shipped, with the fake's CA added, as a user's bundle with one more root.
  const TrustStore with_fake = load_trust_store(bundle_of({read_file(system), read_file(fake.ca_file())}, "bundle.pem").c_str(), nullptr);
  ASSERT_TRUE(with_fake);
  const TrustStore without_fake = load_trust_store(system.c_str(), nullptr);
  ASSERT_TRUE(without_fake);
  const auto use = [](X509_STORE* store) { return [store](CURL* easy) { verify_against(easy, store); }; };

  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    EXPECT_EQ(fetch(endpoints.home + "/", endpoints.resolve, use(with_fake.get())), CURLE_OK);
  }
  EXPECT_EQ(fetch(endpoints.home + "/", endpoints.resolve, use(without_fake.get())), CURLE_PEER_FAILED_VERIFICATION);

  // A name the fake's certificate does not carry, on the same address: libcurl's host check refuses it.
  const std::string port = std::to_string(fake.port());
  EXPECT_EQ(fetch("https://elsewhere.example:" + port + "/", {"elsewhere.example:" + port + ":127.0.0.1"},
                  use(with_fake.get())),
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(SharedTrustStore, SystemStoreRefusesTheFakesTestCa) {
  EXPECT_EQ(fetch(endpoints.home + "/", endpoints.resolve, [](CURL* easy) { use_system_trust_store(easy); }),
            CURLE_PEER_FAILED_VERIFICATION);
  // The second connection uses the store the first one built.
  EXPECT_EQ(fetch(endpoints.home + "/", endpoints.resolve, [](CURL* easy) { use_system_trust_store(easy); }),
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(SharedTrustStore, BundlesWithoutCertificatesGiveNoStore) {
  EXPECT_FALSE(load_trust_store(bundle_of({"kein Zertifikat"}, "empty.pem").c_str(), nullptr));
  EXPECT_FALSE(load_trust_store((folder / "missing.pem").string().c_str(), nullptr));
}

}  // namespace
}  // namespace corvala::web
