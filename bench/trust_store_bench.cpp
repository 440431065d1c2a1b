// CPU time of the client's thread per new TLS connection to the fake Apple, with the system's
// certificates as shipped (libcurl's own bundle and CA folder) plus the fake's test CA in a copy of
// that bundle, so the fake passes:
//   libcurl's store   CURLOPT_CAINFO = the copy, libcurl's CA folder left set: the store is built
//                     for every connection, as the program's connections did;
//   shared store      the same bundle and folder loaded once (icloud/web/trust_store.h), every
//                     connection handed a reference, as the program's connections do now;
//   test CA only      CURLOPT_CAINFO = the fake's CA alone, what the tests see.
// Each connection carries one GET and is closed. Run: build/bench/trust_store_bench
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "fake_apple/fake_icloud.h"
#include "icloud/web/trust_store.h"

namespace {

constexpr int kConnections = 25;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// CPU ms of each new connection with one GET, after one connection that warms up OpenSSL.
std::vector<double> connections(const corvala::web::Endpoints& endpoints, const std::function<void(CURL*)>& trust) {
  curl_slist* resolve = nullptr;
  for (const std::string& entry : endpoints.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  std::vector<double> cpu_ms;
  for (int n = 0; n <= kConnections; ++n) {
    const double start = thread_cpu_ms();
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, (endpoints.home + "/").c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    trust(easy);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (result != CURLE_OK) {
      std::printf("connection failed: %s\n", curl_easy_strerror(result));
      break;
    }
    if (n > 0) cpu_ms.push_back(thread_cpu_ms() - start);
  }
  curl_slist_free_all(resolve);
  return cpu_ms;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  corvala::testing::FakeICloud fake;
  const auto endpoints = fake.endpoints();

  CURL* probe = curl_easy_init();
  char* bundle = nullptr;
  char* folder = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
  const std::string system_bundle = bundle ? bundle : "";
  const std::string system_folder = folder ? folder : "";
  curl_easy_cleanup(probe);
  if (system_bundle.empty()) {
    std::printf("libcurl names no CA bundle here; nothing to measure\n");
    return 0;
  }
  const auto copy = std::filesystem::temp_directory_path() / ("corvala-bundle-" + std::to_string(getpid()) + ".pem");
  std::ofstream(copy, std::ios::binary) << read_all(system_bundle) << "\n" << read_all(fake.ca_file());
  const char* folder_or_null = system_folder.empty() ? nullptr : system_folder.c_str();

  const double build_start = thread_cpu_ms();
  const corvala::web::TrustStore shared = corvala::web::load_trust_store(copy.c_str(), folder_or_null);
  const double build_ms = thread_cpu_ms() - build_start;

  struct Row {
    const char* label;
    std::function<void(CURL*)> trust;
  };
  const std::vector<Row> rows = {
      {"libcurl's store (bundle copy + CA folder)",
       [&](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CAINFO, copy.c_str()); }},
      {"shared store (same bundle + folder, once)",
       [&](CURL* easy) { corvala::web::verify_against(easy, shared.get()); }},
      {"test CA only",
       [&](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CAINFO, fake.ca_file().c_str()); }},
  };
  std::printf("bundle %s, CA folder %s; CPU ms of the client thread per new connection (one GET), %d connections\n",
              system_bundle.c_str(), system_folder.empty() ? "(none)" : system_folder.c_str(), kConnections);
  std::printf("%-44s %10s %10s\n", "", "median", "min");
  for (const Row& row : rows) {
    std::vector<double> cpu = connections(endpoints, row.trust);
    if (cpu.empty()) continue;
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-44s %10.2f %10.2f\n", row.label, cpu[cpu.size() / 2], cpu.front());
  }
  std::printf("(the shared store's one-time build: %.2f ms CPU)\n", build_ms);
  std::filesystem::remove(copy);
  return 0;
}
