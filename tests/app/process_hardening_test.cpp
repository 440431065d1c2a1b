// The real program and the sandbox, started as a user starts them: once past their first step they
// write no core file and are not dumpable, so other processes of the same user can neither ptrace
// them nor read their memory. Checked from outside, in /proc: "Max core file size" in limits, and
// the owner of the process's files there, which the kernel hands to root while a process is not
// dumpable. Whether ptrace is refused cannot be shown from here: the tests run as root, and root may
// trace anything.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait_until.h"

extern char** environ;

namespace corvala::testing {
namespace {

// A group the started program runs with when the test runs as root, so that a /proc file owned by
// group 0 can only mean "not dumpable".
constexpr gid_t kNoGroup = 65534;

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The value after "Key:" in /proc/PID/status; empty when there is none.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream status(proc_file(pid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

bool catches_sigterm(pid_t pid) {
  const std::string mask = status_field(pid, "SigCgt");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ULL << (SIGTERM - 1)));
}

// Whether pid runs a program image of its own: /proc shows the environment an image started with, so
// the sandbox's child shows the variable its parent hands it only once it has been executed (between
// its spawn and its exec it still has the parent's image, and the parent's SIGTERM handler).
bool started_with_variable(pid_t pid, const std::string& name) {
  std::ifstream environment(proc_file(pid, "environ"), std::ios::binary);
  for (std::string entry; std::getline(environment, entry, '\0');)
    if (entry.rfind(name + "=", 0) == 0) return true;
  return false;
}

// The first child of pid, or 0.
pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  return children >> child ? child : 0;
}

using corvala::test::wait_until;

// What a started process shows of itself in /proc.
struct Seen {
  std::string core_limit;  // soft and hard, as in /proc/PID/limits
  uid_t euid = 0;
  gid_t egid = 0;
  uid_t file_uid = 0;  // owner of /proc/PID/status
  gid_t file_gid = 0;
};

Seen look_at(pid_t pid) {
  Seen seen;
  std::ifstream limits(proc_file(pid, "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream values(line.substr(18));
    std::string soft, hard;
    values >> soft >> hard;
    seen.core_limit = soft + " " + hard;
  }
  std::istringstream(status_field(pid, "Uid")) >> seen.euid >> seen.euid;  // real, then effective
  std::istringstream(status_field(pid, "Gid")) >> seen.egid >> seen.egid;
  struct stat file {};
  if (stat(proc_file(pid, "status").c_str(), &file) == 0) {
    seen.file_uid = file.st_uid;
    seen.file_gid = file.st_gid;
  }
  return seen;
}

struct Program {
  const char* name;
  const char* path;
  bool reruns_itself;  // the sandbox: a parent that waits and a child with the window
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class ProcessHardening : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-hardening.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    appdata_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(appdata_); }

  // Starts the program with core files allowed (as far as this process may allow them) and, when
  // running as root, in group kNoGroup; standard output and error go to the null device.
  pid_t start(const char* path, const rlimit& core) {
    std::vector<std::string> variables = {"APPDATA=" + appdata_};
    for (char** variable = environ; *variable; ++variable)
      if (std::string(*variable).rfind("APPDATA=", 0) != 0) variables.emplace_back(*variable);
    if (!std::getenv("QT_QPA_PLATFORM")) variables.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path), nullptr};
    const bool as_root = geteuid() == 0;

    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after fork.
    if (setrlimit(RLIMIT_CORE, &core) != 0) _exit(120);
    if (as_root && setresgid(kNoGroup, kNoGroup, kNoGroup) != 0) _exit(121);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execve(path, argv, envp.data());
    _exit(122);
  }

  std::string appdata_;
};

TEST_P(ProcessHardening, NoCoreFileAndNotDumpable) {
  const Program& program = GetParam();
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  if (geteuid() == 0) core = {RLIM_INFINITY, RLIM_INFINITY};
  core.rlim_cur = core.rlim_max;
  if (core.rlim_cur == 0) GTEST_SKIP() << "this process may not allow core files, so a limit of 0 would prove nothing";

  const pid_t pid = start(program.path, core);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> processes = {pid};
  bool started = wait_until([&] { return catches_sigterm(pid); });
  if (started && program.reruns_itself) {
    pid_t child = 0;
    started = wait_until([&] {
      return (child = first_child(pid)) != 0 && started_with_variable(child, "CORVALA_SANDBOX_APPDATA") &&
             catches_sigterm(child);
    });
    processes.push_back(child);
  }
  std::vector<Seen> seen;
  if (started)
    for (const pid_t process : processes) seen.push_back(look_at(process));

  kill(pid, started ? SIGTERM : SIGKILL);
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  ASSERT_TRUE(started) << program.name << " did not get past its start within 30 s";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(std::string(program.name) + (i == 0 ? "" : ", the re-run child"));
    EXPECT_EQ(seen[i].core_limit, "0 0");
    // Owned by the process's own user and group while it is dumpable; by root once it is not.
    ASSERT_TRUE(seen[i].euid != 0 || seen[i].egid != 0) << "the process runs as root:root; ownership tells nothing";
    EXPECT_EQ(seen[i].file_uid, 0u);
    EXPECT_EQ(seen[i].file_gid, 0u);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProcessHardening,
                         ::testing::Values(Program{"corvala", CORVALA_PROGRAM, false},
                                           Program{"corvala-sandbox", CORVALA_SANDBOX, true}),
                         [](const auto& info) { return info.index == 0 ? "Program" : "Sandbox"; });

}  // namespace
}  // namespace corvala::testing
