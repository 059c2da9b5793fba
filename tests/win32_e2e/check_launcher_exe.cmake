# What a player's system reads of ravenmoor.launcher.exe before any of its code runs: a GUI program
# (no console window), the resources the window and the loader need (dialog template 102, the string
# table with texts 103 and 1005 to 1028, the manifest as resource 1), and the common controls library
# of the system itself.
# Usage: cmake -DOBJDUMP=... -DPROGRAM=... -P check_launcher_exe.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()

set(failures "")
if(NOT dump MATCHES "Subsystem[ \t]+00000002[ \t]+\\(Windows GUI\\)")
  string(APPEND failures "  not a GUI program\n")
endif()
string(TOLOWER "${dump}" lower)
if(NOT lower MATCHES "dll name: comctl32.dll")
  string(APPEND failures "  comctl32.dll is not imported\n")
endif()

# The resource directory is printed depth first: a type entry, then the names below it. Types are
# indented by three blanks after the offset, names by five.
string(REGEX MATCHALL "[0-9a-f]+ +Entry: ID: 0x[0-9a-f]+" entries "${dump}")
set(type "")
set(found "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+)" _ "${entry}")
  string(LENGTH "${CMAKE_MATCH_1}" depth)
  math(EXPR id "0x${CMAKE_MATCH_2}")
  if(depth EQUAL 3)
    set(type ${id})
  elseif(depth EQUAL 5)
    list(APPEND found "${type}/${id}")
  endif()
endforeach()
# Dialog 102; the string blocks (block n holds texts 16(n-1) to 16n-1) with 103 (block 7), 1005 and
# 1006 (block 63), 1027 and 1028 (block 65); the manifest, 1 of type 24.
foreach(wanted 5/102 6/7 6/63 6/65 24/1)
  if(NOT wanted IN_LIST found)
    string(APPEND failures "  resource type/id ${wanted} is missing\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
message(STATUS "${PROGRAM}: GUI program with its dialog, texts and manifest (${found})")
