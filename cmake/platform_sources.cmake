# Each platform variant of a concept lives in a file with a suffix naming its
# platform or toolkit (http_client_curl.cpp, http_client_winhttp.cpp, ...).
# platform_sources(OUT dir) collects the sources of `dir` that belong to the
# platform being built.
set(_POSIX_ONLY_SUFFIXES _posix _curl _openssl _gtk)
set(_WINDOWS_ONLY_SUFFIXES _win _winhttp _bcrypt _win32)

function(platform_sources out dir)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    set(_skip ${_POSIX_ONLY_SUFFIXES})
  else()
    set(_skip ${_WINDOWS_ONLY_SUFFIXES})
  endif()
  set(_kept)
  foreach(_file IN LISTS _all)
    get_filename_component(_stem ${_file} NAME_WE)
    set(_drop FALSE)
    foreach(_suffix IN LISTS _skip)
      if(_stem MATCHES "${_suffix}$")
        set(_drop TRUE)
      endif()
    endforeach()
    if(NOT _drop)
      list(APPEND _kept ${_file})
    endif()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()
