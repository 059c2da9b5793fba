cmake_minimum_required(VERSION 3.25)
# Lists the DLLs that each executable of the build imports (objdump -p) and fails on any that is not
# part of Windows itself. mingw's C runtime is msvcrt.dll, which every Windows has; the C++ runtime,
# libgcc and winpthreads are linked in statically.
set(windows_dlls
  kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll shlwapi.dll ole32.dll oleaut32.dll
  comctl32.dll comdlg32.dll ws2_32.dll crypt32.dll secur32.dll bcrypt.dll ntdll.dll msvcrt.dll
  version.dll uxtheme.dll)

# PROGRAMS names the files to look at; otherwise every program below ROOT: the test binaries and the
# launcher, never the wine prefix (its drive Z: leads to the whole disk).
if(PROGRAMS)
  set(programs ${PROGRAMS})
else()
  file(GLOB programs LIST_DIRECTORIES false ${ROOT}/*.exe ${ROOT}/ui/*.exe ${ROOT}/tests/*.exe
       ${ROOT}/tests/*/bin/*/*.exe)
endif()
list(LENGTH programs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no executable found below ${ROOT}")
endif()

set(failures "")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${dump}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REPLACE "DLL Name: " "" dll "${entry}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND names ${dll})
    if(NOT dll IN_LIST windows_dlls)
      string(APPEND failures "  ${program}: ${dll}\n")
    endif()
  endforeach()
  if(NOT "kernel32.dll" IN_LIST names)
    string(APPEND failures "  ${program}: no import table read (no kernel32.dll)\n")
  endif()
  list(JOIN names " " shown)
  message(STATUS "${program}: ${shown}")
endforeach()

if(failures)
  message(FATAL_ERROR "DLLs that are not part of Windows:\n${failures}")
endif()
message(STATUS "${count} programs import Windows' own DLLs only")
