# GoogleTest for the cross build, compiled from Debian's sources (package googletest) together
# with the tests, since Debian ships no mingw build of it.
if(NOT TARGET GTest::gtest)
  set(CORVALA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${CORVALA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
