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
# The tool reads the same file beside it at run time and takes no byte-order
# mark and no text that is not UTF-8: it would show this build's default
# instead, the very text it could not read.
file(READ ${_product_config_file} _product_config_hex HEX)
if(_product_config_hex MATCHES "^efbbbf")
  message(FATAL_ERROR "product_config.json begins with a byte-order mark, which the tool does not read; "
                      "save it as UTF-8 without one.")
endif()
set(_utf8_pairs "[0-7][0-9a-f]|(c[2-9a-f]|d[0-9a-f])[89ab][0-9a-f]|e[0-9a-f]([89ab][0-9a-f])([89ab][0-9a-f])")
if(NOT _product_config_hex MATCHES "^(${_utf8_pairs}|f[0-4]([89ab][0-9a-f])([89ab][0-9a-f])([89ab][0-9a-f]))*$")
  message(FATAL_ERROR "product_config.json is not valid UTF-8, which the tool does not read.")
endif()
set(PRODUCT_VERSION "")
string(JSON _version_type ERROR_VARIABLE _version_error TYPE "${_product_config}" version)
if(NOT _version_error AND _version_type STREQUAL "STRING")
  string(JSON PRODUCT_VERSION GET "${_product_config}" version)
endif()
if(NOT PRODUCT_VERSION MATCHES "[0-9]")
  message(FATAL_ERROR "product_config.json gives no product version: its member \"version\" must be a text "
                      "with a version number, such as {\"version\": \"2.1 Beta\"}.")
endif()

# A control character (a line break, a tab) would end the header's literal
# and the resource's string.
string(HEX "${PRODUCT_VERSION}" _version_hex)
if(_version_hex MATCHES "^(..)*(0.|1.|7f)")
  message(FATAL_ERROR "product_config.json: the version \"${PRODUCT_VERSION}\" holds a control character.")
endif()

string(REGEX MATCHALL "[0-9]+" _version_numbers "${PRODUCT_VERSION}")
list(LENGTH _version_numbers _version_count)
if(_version_count GREATER 4)
  list(SUBLIST _version_numbers 0 4 _version_numbers)
endif()
# The manifest's and the version resource's numbers hold 16 bits each, and
# Windows does not start a program whose manifest gives more.
foreach(_number IN LISTS _version_numbers)
  string(REGEX REPLACE "^0+([0-9])" "\\1" _number "${_number}")
  string(LENGTH "${_number}" _digits)
  if(_digits GREATER 5 OR _number GREATER 65535)
    message(FATAL_ERROR "product_config.json: the version \"${PRODUCT_VERSION}\" has a number above 65535 "
                        "in its first four, which a Windows version cannot hold.")
  endif()
endforeach()
string(REPLACE ";" "." PRODUCT_VERSION_NUMBERS "${_version_numbers}")
list(APPEND _version_numbers 0 0 0)
list(SUBLIST _version_numbers 0 4 _version_numbers)
string(REPLACE ";" "." PRODUCT_VERSION_QUAD "${_version_numbers}")
string(REPLACE ";" "," PRODUCT_VERSION_COMMAS "${_version_numbers}")

# The text as the body of a C++ string literal.
string(REPLACE "\\" "\\\\" PRODUCT_VERSION_LITERAL "${PRODUCT_VERSION}")
string(REPLACE "\"" "\\\"" PRODUCT_VERSION_LITERAL "${PRODUCT_VERSION_LITERAL}")
# And as the body of a string of the resource script, which doubles a quote.
string(REPLACE "\\" "\\\\" PRODUCT_VERSION_RC "${PRODUCT_VERSION}")
string(REPLACE "\"" "\"\"" PRODUCT_VERSION_RC "${PRODUCT_VERSION_RC}")
configure_file(${CMAKE_SOURCE_DIR}/setup/product_version.h.in ${CMAKE_BINARY_DIR}/setup/product_version.h @ONLY)

set(MODEL_SETUP_MANIFEST ${CMAKE_BINARY_DIR}/setup/model_setup.manifest)
configure_file(${CMAKE_SOURCE_DIR}/setup/model_setup.manifest.in ${MODEL_SETUP_MANIFEST} @ONLY)

# The application icon beside the manifest, named by the resource script the
# same way.
set(MODEL_SETUP_ICON ${CMAKE_BINARY_DIR}/setup/model_setup.ico)
configure_file(${CMAKE_SOURCE_DIR}/setup/model_setup.ico ${MODEL_SETUP_ICON} COPYONLY)
