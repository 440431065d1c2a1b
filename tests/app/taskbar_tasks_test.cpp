// The jump list's tasks as the program builds them: each starts the program with an option it
// knows, so a task never opens a program that refuses its own command line.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/taskbar_tasks.h"

namespace corvala::testing {
namespace {

std::string narrow(const std::wstring& text) {
  std::string ascii;
  for (const wchar_t c : text) ascii += c < 0x80 ? char(c) : '?';
  return ascii;
}

TEST(TaskbarTasks, RingIsTheOneTask) {
  const auto tasks = taskbar_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].title, L"Signalton spielen");
  EXPECT_EQ(tasks[0].arguments, L"--ring");
  EXPECT_FALSE(tasks[0].description.empty());
  // The same ID as the desktop entry, and one Windows takes: at most 128 characters, no spaces.
  const std::wstring id = APP_USER_MODEL_ID;
  EXPECT_EQ(id, L"app.corvala.Corvala");
  EXPECT_LE(id.size(), 128u);
  EXPECT_EQ(id.find(L' '), std::wstring::npos);
}

TEST(TaskbarTasks, EveryTaskStartsWhatTheCommandLineAccepts) {
  for (const auto& task : taskbar_tasks()) {
    SCOPED_TRACE(narrow(task.title));
    std::vector<std::string> words = {"corvala.exe"};
    std::istringstream arguments(narrow(task.arguments));
    for (std::string word; arguments >> word;) words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    std::ostringstream out, err;
    const auto command_line = read_command_line(int(argv.size()), argv.data(), out, err);
    EXPECT_FALSE(command_line.exit_status) << err.str();
    EXPECT_TRUE(command_line.ring);
  }
}

}  // namespace
}  // namespace corvala::testing
