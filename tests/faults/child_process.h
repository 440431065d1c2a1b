/*
 * Runs a program as a child process that does not outlive its object. The constructor spawns it,
 * wait() reaps it, and the destructor kills and reaps a child nobody has waited for. A start that
 * posix_spawn reports as failed does not throw but leaves the pid at -1, so callers check
 * started() first. Output goes to a file, so the child cannot block on a full pipe; read it after
 * wait() to get all of it.
 */
#pragma once
// A program started with posix_spawn, its standard output in a file; waited for by wait().
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace corvala::testing {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, std::string output_file) : output_(std::move(output_file)) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // args[0] must be a path, since posix_spawn does not search PATH.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status, or -1 when the child did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> output_lines() const {
    std::ifstream in(output_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace corvala::testing
