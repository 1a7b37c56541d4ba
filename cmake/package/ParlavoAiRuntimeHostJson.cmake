# nlohmann_json::nlohmann_json from the build machine's headers, for a cross
# build (mingw-w64) whose root holds none. Only the nlohmann directory goes on
# the include path: the build machine's /usr/include would shadow the target's
# own C headers.
find_path(PARLAVO_HOST_NLOHMANN_JSON_DIR nlohmann/json.hpp
          PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT PARLAVO_HOST_NLOHMANN_JSON_DIR)
  return()
endif()
file(STRINGS ${PARLAVO_HOST_NLOHMANN_JSON_DIR}/nlohmann/json.hpp _parlavo_json_lines
     REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
set(_parlavo_json_version)
foreach(_part MAJOR MINOR PATCH)
  foreach(_line IN LISTS _parlavo_json_lines)
    if(_line MATCHES "_${_part} ([0-9]+)")
      list(APPEND _parlavo_json_version ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
string(REPLACE ";" "." _parlavo_json_version "${_parlavo_json_version}")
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
