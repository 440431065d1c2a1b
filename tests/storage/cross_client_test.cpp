// Linux only: what the program stores, other Secret Service clients read, and the other way round.
// secret-tool (libsecret) and Python's secretstorage each run as a process of their own; the secret
// passes through a private file, never a command line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/credential_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::read_bytes;
using test::write_bytes;

constexpr const char* kSecretStorage = R"(
import sys, secretstorage
action, user = sys.argv[1], sys.argv[2]
collection = secretstorage.get_default_collection(secretstorage.dbus_init())
attributes = {"service": "Velmora", "username": user}
if action == "store":
    collection.create_item("Velmora: " + user, attributes, sys.stdin.buffer.read(), replace=True,
                           content_type=sys.argv[3])
else:
    for item in collection.search_items(attributes):
        sys.stdout.buffer.write(item.get_secret())
        break
)";

class CrossClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-cross-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write_bytes(dir_ / "second_client.py", kSecretStorage);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the command with the bytes on standard input; its standard output. Each run is a new
  // client with a new session, which KWallet gets wrong about once in two hundred (see
  // with_libsecret): a failed run is tried once more.
  std::string run(const std::string& command, const std::string& input = "") {
    write_bytes(dir_ / "in", input);
    const std::string line = command + " <'" + (dir_ / "in").string() + "' >'" + (dir_ / "out").string() + "'";
    EXPECT_TRUE(std::system(line.c_str()) == 0 || std::system(line.c_str()) == 0) << command;
    return read_bytes(dir_ / "out");
  }
  std::string python(const std::string& arguments) {
    return "/usr/bin/python3 '" + (dir_ / "second_client.py").string() + "' " + arguments;
  }

  std::filesystem::path dir_;
};

TEST_F(CrossClient, PasswordsCrossBetweenTheProgramAndOtherClients) {
  const std::string password = "Grüße aus Köln – €, 🔔";
  enum class Side { program, secret_tool, secretstorage };
  const struct {
    const char* name;
    Side writer;
    Side reader;
    const char* content_type;  // what secretstorage files the secret as
  } cases[] = {
      {"secret-tool stores, the program reads", Side::secret_tool, Side::program, ""},
      {"the program stores, secret-tool reads", Side::program, Side::secret_tool, ""},
      {"secretstorage stores text/plain, the program reads", Side::secretstorage, Side::program, "text/plain"},
      {"secretstorage stores text/plain with a charset, the program reads", Side::secretstorage, Side::program,
       "text/plain; charset=utf8"},
      {"the program stores, secretstorage reads", Side::program, Side::secretstorage, ""},
  };
  int n = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string user = "quer" + std::to_string(n++) + "@example.com";
    switch (each.writer) {
      case Side::program: set_password(KEYRING_SERVICE, user, password); break;
      case Side::secret_tool: run("secret-tool store --label=quer service Velmora username " + user, password); break;
      case Side::secretstorage: run(python("store " + user + " '" + each.content_type + "'"), password); break;
    }
    std::optional<std::string> read;
    switch (each.reader) {
      case Side::program: read = get_password(KEYRING_SERVICE, user); break;
      case Side::secret_tool: read = run("secret-tool lookup service Velmora username " + user); break;
      case Side::secretstorage: read = run(python("lookup " + user)); break;
    }
    // Compared without printing: a password stays out of the test output.
    EXPECT_TRUE(read == password) << "the password read back differs";
    delete_password(KEYRING_SERVICE, user);
  }
}

}  // namespace
}  // namespace corvala
