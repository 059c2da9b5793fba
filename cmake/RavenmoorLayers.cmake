# Each layer library sees only its own headers and those of the layers it links. A layer's folder is
# exposed through a directory of its own in the build tree (layers/<name>/<name> -> source folder), so
# including a header of a layer above fails to compile instead of quietly creating a cycle.
function(ravenmoor_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE ${RAVENMOOR_WARNINGS})
endfunction()

set(RAVENMOOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# GCC 12 reports a false -Wrestrict inside std::string concatenation (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RAVENMOOR_WARNINGS -Wno-restrict)
endif()
