cmake_minimum_required(VERSION 3.25)
# The launcher's own code names files through the wide ("W") calls of Windows only: an 8-bit call
# turns every character of a path outside the code page into "?", and a game folder below a Chinese,
# Cyrillic or Greek user name could not be found. Fails on any library of LIBRARIES (static
# libraries, read with nm) that calls an 8-bit form of a call taking or returning a path, or opens a
# file through the C library by an 8-bit name. Texts of the window (message boxes, control texts)
# are 8-bit on purpose and not looked at.
# Usage: cmake -DNM=... -DLIBRARIES=a.a,b.a -P check_wide_paths.cmake
set(narrow_calls
  # kernel32
  CreateFileA CopyFileA CopyFileExA CreateDirectoryA CreateDirectoryExA RemoveDirectoryA DeleteFileA
  MoveFileA MoveFileExA ReplaceFileA FindFirstFileA FindFirstFileExA FindNextFileA GetFileAttributesA
  GetFileAttributesExA SetFileAttributesA GetCurrentDirectoryA SetCurrentDirectoryA GetModuleFileNameA
  GetFullPathNameA GetLongPathNameA GetShortPathNameA GetTempPathA GetTempFileNameA
  GetSystemWindowsDirectoryA GetWindowsDirectoryA GetSystemDirectoryA CreateProcessA WinExec
  LoadLibraryA LoadLibraryExA SetDllDirectoryA CreateHardLinkA CreateSymbolicLinkA GetDiskFreeSpaceExA
  # shell32
  ShellExecuteA ShellExecuteExA
  # advapi32: the compatibility value is named by the Solstice client's path
  RegOpenKeyExA RegCreateKeyExA RegQueryValueExA RegSetValueExA RegGetValueA RegDeleteValueA
  RegDeleteKeyA
  # the C library's 8-bit file names
  fopen fopen64 freopen _open _sopen _stat _stat32 _stat64 _stati64 _access _mkdir _rmdir _chdir
  _getcwd remove rename _unlink _findfirst _findfirst64 tmpnam)

string(REPLACE "," ";" LIBRARIES "${LIBRARIES}")
set(failures "")
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} -A ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -A ${library} failed")
  endif()
  # Lines of nm -A: "library:object: U name", imports of a DLL carry the prefix __imp_.
  string(REGEX MATCHALL "[^\r\n]+ U (__imp_)?[A-Za-z0-9_]+" undefined "${symbols}")
  foreach(line IN LISTS undefined)
    string(REGEX MATCH "([^: \t]+): +U (__imp_)?([A-Za-z0-9_]+)$" _ "${line}")
    if(CMAKE_MATCH_3 IN_LIST narrow_calls)
      get_filename_component(name ${library} NAME)
      string(APPEND failures "  ${name} ${CMAKE_MATCH_1}: ${CMAKE_MATCH_3}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "8-bit calls with a path:\n${failures}")
endif()
list(LENGTH LIBRARIES count)
message(STATUS "${count} libraries name files through the wide calls only")
