# What the operator of a build chooses; docs/operators.md explains each. The defaults contact no one.

set(NIMBO_CONFIG_URLS "" CACHE STRING "Addresses of the remote configuration, separated by commas")
set(NIMBO_TELEMETRY_DSN "" CACHE STRING "Address of the error-reporting service")
set(NIMBO_BUILTIN_SETTINGS "" CACHE FILEPATH "Settings document used until one has been fetched")
set(NIMBO_PACKAGE_KEY "" CACHE STRING "Entry of the published downloads that updates this build")
set(NIMBO_STORAGE_KEY "6e696d626f2d6f70656e7772742064656661756c742073746f7265206b657921"
    CACHE STRING "Key of the storage cipher: 32 bytes in hexadecimal")
set(NIMBO_STORAGE_IV "6e696d626f2064656661756c74206976"
    CACHE STRING "IV of the storage cipher: 16 bytes in hexadecimal")

function(nimbo_require_hex option digits)
  string(LENGTH "${${option}}" length)
  if(NOT ${option} MATCHES "^[0-9a-fA-F]+$" OR NOT length EQUAL digits)
    message(FATAL_ERROR "${option} must be ${digits} hexadecimal digits")
  endif()
endfunction()
nimbo_require_hex(NIMBO_STORAGE_KEY 64)
nimbo_require_hex(NIMBO_STORAGE_IV 32)

set(NIMBO_BUILTIN_SETTINGS_TEXT "")
if(NIMBO_BUILTIN_SETTINGS)
  file(READ ${NIMBO_BUILTIN_SETTINGS} NIMBO_BUILTIN_SETTINGS_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NIMBO_BUILTIN_SETTINGS})
endif()

configure_file(cmake/build_values.h.in generated/build_values.h @ONLY)
