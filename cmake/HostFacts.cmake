# What the launcher and the scripts must agree on about update hosts: the default main host and the
# base paths under which a host serves its tree. CMakeLists.txt makes the build's settings and
# net/build_config.h.in from these, and writes the facts of the configured build into
# <build folder>/host-facts.sh, which scripts source (scripts/lib/update-host.sh, load_host_facts).
# Run as a script it writes the facts of a build with the default settings, for a script whose build
# folder is not configured yet:
#   cmake -DHOST_FACTS=FILE -P cmake/HostFacts.cmake

# The default main host is a loopback demo host (scripts/demo), on a port below the ranges Linux
# (32768-60999) and Windows (49152-65535) hand out to outgoing connections, so that no leftover
# connection holds it.
set(RAVENMOOR_DEFAULT_MAIN_HOST "127.0.0.1:27810")
# Base paths of a host's tree: the quill host's, the main host's and the mirrors'.
set(RAVENMOOR_QUILL_BASE_PATH "/")
set(RAVENMOOR_MAIN_BASE_PATH "/aux/")
set(RAVENMOOR_MIRROR_BASE_PATH "/updater/aux/")

# Writes FILE (only when its content changes) for a build whose main host is MAIN_HOST.
function(ravenmoor_write_host_facts file main_host)
  set(main_host_port "")
  if(main_host MATCHES ":([0-9]+)$")
    set(main_host_port "${CMAKE_MATCH_1}")
  endif()
  set(content "# The update host facts of a build, written by CMake from its settings (cmake/HostFacts.cmake).\n")
  foreach(pair IN ITEMS "main_host=${main_host}" "main_host_port=${main_host_port}"
                        "quill_base_path=${RAVENMOOR_QUILL_BASE_PATH}" "main_base_path=${RAVENMOOR_MAIN_BASE_PATH}"
                        "mirror_base_path=${RAVENMOOR_MIRROR_BASE_PATH}")
    string(REGEX MATCH "^[a-z_]+" name "${pair}")
    string(REGEX REPLACE "^[a-z_]+=" "" value "${pair}")
    # Quoted for the shell: a quote inside ends the quoting, adds itself and quotes again.
    string(REPLACE "'" "'\\''" value "${value}")
    string(APPEND content "${name}='${value}'\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT HOST_FACTS)
    message(FATAL_ERROR "Usage: cmake -DHOST_FACTS=FILE -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  ravenmoor_write_host_facts("${HOST_FACTS}" "${RAVENMOOR_DEFAULT_MAIN_HOST}")
endif()
