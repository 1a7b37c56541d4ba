# What `cmake --install` puts where:
#   component "tool":        bin/model_setup, bin/product_config.json (the
#                            tool's resource directory is its own directory)
#   component "development": lib/libai_runtime.a, include/ai_runtime/ (the
#                            public headers; test_hooks.h only in a build
#                            with test hooks) and lib/cmake/ParlavoAiRuntime/
#                            (with the toolchain file of a cross build), so that another
#                            project can write
#                              find_package(ParlavoAiRuntime CONFIG REQUIRED)
#                              target_link_libraries(app PRIVATE Parlavo::ai_runtime)
# The public headers are the files of runtime/include/ai_runtime/: what the
# tool includes from the library, the main application may include too. The
# headers beside the library's sources stay its own.
include(CMakePackageConfigHelpers)

set(PARLAVO_PACKAGE_DIR lib/cmake/ParlavoAiRuntime)

install(TARGETS model_setup RUNTIME DESTINATION bin COMPONENT tool)
install(FILES ${CMAKE_SOURCE_DIR}/product_config.json DESTINATION bin COMPONENT tool)

install(TARGETS ai_runtime EXPORT ParlavoAiRuntimeTargets
        ARCHIVE DESTINATION lib COMPONENT development)
# test_hooks.h declares only what MODEL_SETUP_TEST_HOOKS compiles: a release
# package has none of it, so it carries no such header either.
if(MODEL_SETUP_TEST_HOOKS)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/ai_runtime DESTINATION include COMPONENT development)
else()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/ai_runtime DESTINATION include COMPONENT development
          PATTERN test_hooks.h EXCLUDE)
endif()
install(EXPORT ParlavoAiRuntimeTargets NAMESPACE Parlavo:: DESTINATION ${PARLAVO_PACKAGE_DIR}
        COMPONENT development)

# ai_runtime.h returns nlohmann::ordered_json, whose inline ABI namespace names
# the exact release: the consumer must find the same one.
include(${CMAKE_SOURCE_DIR}/cmake/package/ParlavoJsonVersion.cmake)
parlavo_json_version(${NLOHMANN_JSON_DIR} PARLAVO_JSON_VERSION)
if(PARLAVO_JSON_VERSION STREQUAL "")
  # Without it the package would accept any release and the consumer would
  # fail at link time, far from the cause.
  message(FATAL_ERROR "no nlohmann/json version found below ${NLOHMANN_JSON_DIR}")
endif()

if(MODEL_SETUP_TEST_HOOKS)
  set(PARLAVO_TEST_HOOKS ON)
else()
  set(PARLAVO_TEST_HOOKS OFF)
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/ParlavoAiRuntimeConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/ParlavoAiRuntimeConfig.cmake
                              INSTALL_DESTINATION ${PARLAVO_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ParlavoAiRuntimeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ParlavoAiRuntimeConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ParlavoAiRuntimeConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/package/ParlavoAiRuntimeHostJson.cmake
              ${CMAKE_SOURCE_DIR}/cmake/package/ParlavoJsonVersion.cmake
        DESTINATION ${PARLAVO_PACKAGE_DIR} COMPONENT development)
if(CMAKE_CROSSCOMPILING AND CMAKE_TOOLCHAIN_FILE)
  # A consumer cross-builds with the toolchain the library was built with:
  # -DCMAKE_TOOLCHAIN_FILE=PREFIX/lib/cmake/ParlavoAiRuntime/<file>.
  install(FILES ${CMAKE_TOOLCHAIN_FILE} DESTINATION ${PARLAVO_PACKAGE_DIR} COMPONENT development)
endif()
