# The build refuses a public key that can verify no signature: the project is configured (without its
# tests) with keys of the right form that are no keys at all, and with a real one.
# Usage: cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -DKEY_FILE=<a key file of --new-key> -P update_key_check.cmake
file(STRINGS "${KEY_FILE}" public_line REGEX "^public ")
string(REPLACE "public " "" GOOD_KEY "${public_line}")
set(cases
    "0000000000000000000000000000000000000000000000000000000000000000|refused"  # a point of small order
    "0100000000000000000000000000000000000000000000000000000000000000|refused"  # the curve's neutral point
    "${GOOD_KEY}|taken")
file(REMOVE_RECURSE "${WORK}")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 key)
  list(GET parts 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${key} -G Ninja -DRAVENMOOR_TESTS=OFF
                          -DRAVENMOOR_UPDATE_PUBLIC_KEY=${key}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")  # CMake wraps its messages
  if(expected STREQUAL "refused")
    if(status EQUAL 0 OR NOT err_flat MATCHES "is no key a signature can be checked with")
      message(SEND_ERROR "the key ${key} was not refused as no key:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT status EQUAL 0)
    message(SEND_ERROR "the key ${key} was refused:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} key(s) judged wrongly")
endif()
