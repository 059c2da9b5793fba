# A public key of the right form may still be no key at all: the build asks libsodium, with the
# build's own library (a cross build runs the check through its emulator), and refuses such a key.
if(NOT RAVENMOOR_UPDATE_PUBLIC_KEY STREQUAL "" AND NOT RAVENMOOR_UPDATE_PUBLIC_KEY STREQUAL _RAVENMOOR_CHECKED_KEY)
  set(_definitions "")
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(_definitions -DSODIUM_STATIC)
  endif()
  try_run(_run_result _compiled ${CMAKE_BINARY_DIR}/check-update-key ${CMAKE_CURRENT_LIST_DIR}/check_update_key.c
          COMPILE_DEFINITIONS ${_definitions}
          LINK_LIBRARIES PkgConfig::SODIUM
          COMPILE_OUTPUT_VARIABLE _compile_output
          RUN_OUTPUT_VARIABLE _run_output
          ARGS ${RAVENMOOR_UPDATE_PUBLIC_KEY})
  if(NOT _compiled)
    message(FATAL_ERROR "The check of RAVENMOOR_UPDATE_PUBLIC_KEY could not be built:\n${_compile_output}")
  endif()
  if(NOT _run_result EQUAL 0)
    string(STRIP "${_run_output}" _run_output)
    message(FATAL_ERROR "RAVENMOOR_UPDATE_PUBLIC_KEY ${RAVENMOOR_UPDATE_PUBLIC_KEY} is no key a signature can be "
                        "checked with (${_run_output}); take the public key ravenmoor-publish --new-key prints")
  endif()
  # Checked once per key, not at every configure.
  set(_RAVENMOOR_CHECKED_KEY "${RAVENMOOR_UPDATE_PUBLIC_KEY}" CACHE INTERNAL "")
endif()
