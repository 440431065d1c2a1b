#pragma once
// What every target insists on: a reader refuses bad input only with corvala::Error, and what was
// saved loads back equal. A broken rule aborts, so libFuzzer keeps the input that broke it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <typeinfo>

#include "storage/error.h"

namespace corvala::fuzz {

[[noreturn]] inline void fail(const char* broken_rule) {
  std::fprintf(stderr, "fuzz target: %s\n", broken_rule);
  std::abort();
}

// Runs step. True when it finished, false when it refused with corvala::Error; any other exception
// aborts.
template <typename Step>
bool finishes_or_refuses(Step&& step) {
  try {
    step();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& other) {
    std::fprintf(stderr, "fuzz target: %s escaped: %s\n", typeid(other).name(), other.what());
    std::abort();
  } catch (...) {
    fail("an exception of no std type escaped");
  }
}

// Plain write without the fsync of write_file_atomically: the input file is only scaffolding.
inline void write_input(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write the input file");
}

// The configuration targets write CONFIG_PATH and use the keyring: only ever inside
// scripts/with-test-session, whose folders and keyring are thrown away.
inline void require_test_session() {
  const char* flag = std::getenv("CORVALA_TEST_SESSION");
  if (!flag || std::string_view(flag) != "1") {
    std::fprintf(stderr, "Run this target inside scripts/with-test-session: it overwrites the configuration file.\n");
    std::exit(2);
  }
}

}  // namespace corvala::fuzz
