# nlohmann_json::nlohmann_json from the build machine's headers, for a cross
# build (mingw-w64) whose root holds none. Only the nlohmann directory goes on
# the include path: the build machine's /usr/include would shadow the target's
# own C headers.
find_path(PARLAVO_HOST_NLOHMANN_JSON_DIR nlohmann/json.hpp
          PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT PARLAVO_HOST_NLOHMANN_JSON_DIR)
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/ParlavoJsonVersion.cmake")
parlavo_json_version(${PARLAVO_HOST_NLOHMANN_JSON_DIR} _parlavo_json_version)
if(NOT _parlavo_json_version VERSION_EQUAL PARLAVO_AI_RUNTIME_JSON_VERSION)
  message(WARNING "nlohmann/json ${_parlavo_json_version} in ${PARLAVO_HOST_NLOHMANN_JSON_DIR}, "
                  "but Parlavo::ai_runtime was built with ${PARLAVO_AI_RUNTIME_JSON_VERSION}")
  return()
endif()
set(_parlavo_json_include ${CMAKE_BINARY_DIR}/parlavo_ai_runtime_json)
file(MAKE_DIRECTORY ${_parlavo_json_include})
if(NOT EXISTS ${_parlavo_json_include}/nlohmann)
  file(CREATE_LINK ${PARLAVO_HOST_NLOHMANN_JSON_DIR}/nlohmann ${_parlavo_json_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${_parlavo_json_include})
