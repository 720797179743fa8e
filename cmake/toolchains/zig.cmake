# The wheels' toolchain: zig's clang and lld (the ziglang package from PyPI),
# for x86_64 or aarch64, linking against the C library of glibc 2.31 and
# with its own C++ library inside the result; the libraries to link
# (Cairo's static archives, SDL2, X11) come from a Debian 11 root. The same
# compiler and flags for both processors, whichever machine builds.
# scripts/wheels sets the environment this file reads:
#   GAPBIRD_ZIG_BIN  a folder of wrappers cc-ARCH, c++-ARCH, ar, ranlib
#   GAPBIRD_ARCH     x86_64 or aarch64
#   GAPBIRD_SYSROOT  the Debian 11 root of that processor (scripts/root)
foreach(variable GAPBIRD_ZIG_BIN GAPBIRD_ARCH GAPBIRD_SYSROOT)
  if(NOT DEFINED ENV{${variable}})
    message(FATAL_ERROR "cmake/toolchains/zig.cmake: ${variable} is not set (scripts/wheels sets it)")
  endif()
endforeach()
set(bin $ENV{GAPBIRD_ZIG_BIN})
set(arch $ENV{GAPBIRD_ARCH})
set(root $ENV{GAPBIRD_SYSROOT})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${arch})
set(CMAKE_C_COMPILER ${bin}/cc-${arch})
set(CMAKE_CXX_COMPILER ${bin}/c++-${arch})
set(CMAKE_AR ${bin}/ar)
set(CMAKE_RANLIB ${bin}/ranlib)
set(CMAKE_LIBRARY_ARCHITECTURE ${arch}-linux-gnu)

set(CMAKE_FIND_ROOT_PATH ${root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the root. Its /usr/include must come after zig's
# own C library headers (glibc 2.31's), never before: it is searched last.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/${arch}-linux-gnu/pkgconfig:${root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "${root}/usr/include")
set(CMAKE_C_FLAGS_INIT "-idirafter ${root}/usr/include/${arch}-linux-gnu -idirafter ${root}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
