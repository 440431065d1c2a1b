# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model) and Wine as the
# test runner. Only the storage layer builds this way: Debian has no mingw Qt, libcurl or OpenSSL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
# The win32 thread model of this compiler has no std::thread or std::mutex; GoogleTest needs them.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the test executables run under Wine without hunting for libstdc++ DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Header-only nlohmann-json comes from the host; GoogleTest is built from Debian's sources.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "")

find_program(CORVALA_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(CORVALA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVALA_WINE})
endif()
# List the tests when CTest runs, not at build time: the build must not need Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
