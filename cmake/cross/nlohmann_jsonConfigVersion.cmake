# Same version rules as the host's header-only package.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
