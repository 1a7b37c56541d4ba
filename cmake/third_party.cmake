# nlohmann/json is header-only. The Windows build cannot put the system's
# /usr/include on its path (it would shadow mingw's headers), so only the
# nlohmann directory is linked into a private include folder.
find_path(NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_json_include ${CMAKE_BINARY_DIR}/third_party_include)
file(MAKE_DIRECTORY ${_json_include})
if(NOT EXISTS ${_json_include}/nlohmann)
  file(CREATE_LINK ${NLOHMANN_JSON_DIR}/nlohmann ${_json_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${_json_include})

if(NOT WIN32)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  # x11: the window catches the loss of its X display (gtk_view.cpp).
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0 x11)
  find_package(Threads REQUIRED)
endif()

if(MODEL_SETUP_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with the same compiler for both targets.
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
