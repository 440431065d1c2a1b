# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model) and Wine as the
# test runner. Debian has no mingw Qt, libcurl or OpenSSL: scripts/windows-deps builds them from
# Debian's sources into the folder named by CORVALA_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
# The win32 thread model of this compiler has no std::thread or std::mutex; GoogleTest needs them.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

if(NOT DEFINED ENV{CORVALA_MINGW_PREFIX})
  message(FATAL_ERROR "CORVALA_MINGW_PREFIX is not set: run CORVALA_MINGW_PREFIX=$(scripts/windows-deps) cmake ...")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet} $ENV{CORVALA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: corvala.exe and the tests need no DLL but Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libcurl and Qt ask for zlib; Debian's mingw zlib comes as a DLL and as a static library.
set(ZLIB_USE_STATIC_LIBS ON)
# Qt's tools (moc, rcc, uic) are the host's, from Debian's Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# Header-only nlohmann-json comes from the host; GoogleTest is built from Debian's sources.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "")

# Tests run under Wine through scripts/wine-run, which starts a program once more only when Wine
# failed to start it at all.
find_program(CORVALA_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(CORVALA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
# List the tests when CTest runs, not at build time: the build must not need Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
