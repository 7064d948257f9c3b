# Builds static executables for NIMBO_TRIPLE, with the libraries that script/sysroot has put in
# NIMBO_SYSROOT. The C and C++ libraries are the compiler's own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBO_TRIPLE NIMBO_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${NIMBO_TRIPLE})

set(static_flags "-ffunction-sections -fdata-sections -fno-pie")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  # Calls that jump straight to their function, not through the global offset table as a shared
  # library's must: nothing in a static executable moves. It takes 0.3 MB off the release.
  string(APPEND static_flags " -mplt")
endif()
foreach(language C CXX)
  set(CMAKE_${language}_COMPILER_LAUNCHER ccache)
  set(CMAKE_${language}_FLAGS_INIT ${static_flags})
endforeach()
set(CMAKE_C_COMPILER ${NIMBO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NIMBO_TRIPLE}-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # Functions of the same code are kept once, which bfd cannot do: the x86-64 release is the one
  # nearest its bound, and this takes 0.18 MB off it.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fuse-ld=gold -Wl,--icf=safe")
endif()

set(CMAKE_FIND_ROOT_PATH ${NIMBO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
foreach(kind INCLUDE LIBRARY PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
endforeach()

set(PKG_CONFIG_ARGN --static --keep-system-cflags --keep-system-libs)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${NIMBO_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${NIMBO_SYSROOT}/usr/lib/${NIMBO_TRIPLE}/pkgconfig:${NIMBO_SYSROOT}/usr/share/pkgconfig)
