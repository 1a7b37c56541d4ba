# The product's version has one home, the `version` member of
# product_config.json: the project's version, the Windows version resource
# and manifest, and the default text of the window title (the tool reads the
# file beside it at run time and shows this text only when that gives none).
#
# Included before project(), which takes PRODUCT_VERSION_NUMBERS. Sets
#   PRODUCT_VERSION          the text ("2.1 Beta")
#   PRODUCT_VERSION_NUMBERS  its numbers, at most four ("2.1")
#   PRODUCT_VERSION_QUAD     four numbers, missing ones 0 ("2.1.0.0")
#   PRODUCT_VERSION_COMMAS   the same with commas ("2,1,0,0")
#   MODEL_SETUP_MANIFEST     the application manifest, with the version in it
# and writes setup/product_version.h (DEFAULT_PRODUCT_VERSION) into the build
# tree.
set(_product_config_file ${CMAKE_SOURCE_DIR}/product_config.json)
# A new version configures anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_product_config_file})
file(READ ${_product_config_file} _product_config)
set(PRODUCT_VERSION "")
string(JSON _version_type ERROR_VARIABLE _version_error TYPE "${_product_config}" version)
if(NOT _version_error AND _version_type STREQUAL "STRING")
  string(JSON PRODUCT_VERSION GET "${_product_config}" version)
endif()
if(NOT PRODUCT_VERSION MATCHES "[0-9]")
  message(FATAL_ERROR "product_config.json gives no product version: its member \"version\" must be a text "
                      "with a version number, such as {\"version\": \"2.1 Beta\"}.")
endif()

string(REGEX MATCHALL "[0-9]+" _version_numbers "${PRODUCT_VERSION}")
list(LENGTH _version_numbers _version_count)
if(_version_count GREATER 4)
  list(SUBLIST _version_numbers 0 4 _version_numbers)
endif()
string(REPLACE ";" "." PRODUCT_VERSION_NUMBERS "${_version_numbers}")
list(APPEND _version_numbers 0 0 0)
list(SUBLIST _version_numbers 0 4 _version_numbers)
string(REPLACE ";" "." PRODUCT_VERSION_QUAD "${_version_numbers}")
string(REPLACE ";" "," PRODUCT_VERSION_COMMAS "${_version_numbers}")

# The text as the body of a C++ string literal.
string(REPLACE "\\" "\\\\" PRODUCT_VERSION_LITERAL "${PRODUCT_VERSION}")
string(REPLACE "\"" "\\\"" PRODUCT_VERSION_LITERAL "${PRODUCT_VERSION_LITERAL}")
configure_file(${CMAKE_SOURCE_DIR}/setup/product_version.h.in ${CMAKE_BINARY_DIR}/setup/product_version.h @ONLY)

set(MODEL_SETUP_MANIFEST ${CMAKE_BINARY_DIR}/setup/model_setup.manifest)
configure_file(${CMAKE_SOURCE_DIR}/setup/model_setup.manifest.in ${MODEL_SETUP_MANIFEST} @ONLY)
