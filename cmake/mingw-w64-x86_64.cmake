# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers are the ones whose C++
# library has std::thread and std::mutex (the win32 thread model has neither).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVENMOOR_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVENMOOR_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVENMOOR_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVENMOOR_MINGW_HOST}-windres)
set(CMAKE_AR ${RAVENMOOR_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${RAVENMOOR_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# The static libraries of scripts/windows-deps. try_compile projects read this file again, so the
# folder has to be handed down to them.
if(NOT RAVENMOOR_WINDOWS_DEPS AND DEFINED ENV{RAVENMOOR_WINDOWS_DEPS_PREFIX})
  set(RAVENMOOR_WINDOWS_DEPS "$ENV{RAVENMOOR_WINDOWS_DEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVENMOOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVENMOOR_MINGW_HOST})
if(RAVENMOOR_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${RAVENMOOR_WINDOWS_DEPS})
  # pkg-config must see the Windows libraries only, never the machine's own.
  set(ENV{PKG_CONFIG_LIBDIR} ${RAVENMOOR_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into the executable, so that it needs none of mingw's DLLs beside it:
# only Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
