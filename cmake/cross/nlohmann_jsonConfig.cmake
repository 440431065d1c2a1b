# nlohmann-json for the cross build: the host's headers, without putting the host's /usr/include
# (glibc headers) on the mingw include path.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_corvala_json_include ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_corvala_json_include})
  if(NOT EXISTS ${_corvala_json_include}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_corvala_json_include}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_corvala_json_include})
endif()
set(nlohmann_json_FOUND TRUE)
