# Cairo and FreeType, as PkgConfig::CAIRO and PkgConfig::FREETYPE.
#
# Normally the system's shared libraries. With GAPBIRD_STATIC_IMAGING (the
# Python wheel turns it on) their static archives instead, so that the
# extension needs nothing at run time beyond the C and C++ runtimes: Cairo,
# fontconfig (which Cairo's FreeType backend names, though the built-in face
# never calls it), expat, FreeType, libpng, zlib and brotli go inside it.
# pixman alone stays shared: its archive keeps a thread-local cache in a form
# only an executable may hold, so the wheel carries its shared library
# instead (auditwheel copies it in). Debian's archives are compiled for
# executables; python/src/static_stdio.c lets them into a shared object.
option(GAPBIRD_STATIC_IMAGING "Link Cairo, FreeType and the libraries under them statically" OFF)

if(GAPBIRD_STATIC_IMAGING)
  pkg_check_modules(CAIRO REQUIRED cairo)
  pkg_check_modules(FREETYPE REQUIRED freetype2)
  pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
  set(imaging_archives)
  set(imaging_missing)
  foreach(name cairo fontconfig expat freetype png16 z brotlidec brotlicommon)
    find_library(GAPBIRD_ARCHIVE_${name} NAMES lib${name}.a HINTS ${CAIRO_LIBRARY_DIRS})
    if(GAPBIRD_ARCHIVE_${name})
      list(APPEND imaging_archives ${GAPBIRD_ARCHIVE_${name}})
    else()
      list(APPEND imaging_missing lib${name}.a)
    endif()
  endforeach()
  if(imaging_missing)
    message(WARNING "GAPBIRD_STATIC_IMAGING: no ${imaging_missing} here (Debian: the -dev "
                    "packages of scripts/deps ship them); linking Cairo and FreeType shared, "
                    "so the Python extension needs them at run time")
    set(GAPBIRD_STATIC_IMAGING OFF)
  endif()
endif()

if(GAPBIRD_STATIC_IMAGING)
  find_package(Threads REQUIRED)
  # Older fontconfig (2.13, Debian 11, the wheels' floor) needs libuuid too.
  # Its archive holds thread-local data in a form only an executable may
  # hold, like pixman's, so it stays shared (auditwheel copies it in). A
  # missing -luuid is no error in a shared link: it would fail at import.
  pkg_check_modules(FONTCONFIG QUIET fontconfig)
  set(imaging_shared PkgConfig::PIXMAN)
  if("uuid" IN_LIST FONTCONFIG_STATIC_LIBRARIES)
    find_library(GAPBIRD_UUID NAMES uuid REQUIRED)
    list(APPEND imaging_shared ${GAPBIRD_UUID})
  endif()
  add_library(PkgConfig::CAIRO INTERFACE IMPORTED)
  set_target_properties(PkgConfig::CAIRO PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CAIRO_INCLUDE_DIRS};${FREETYPE_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${imaging_archives};${imaging_shared};m;Threads::Threads")
  add_library(PkgConfig::FREETYPE INTERFACE IMPORTED)
  set_target_properties(PkgConfig::FREETYPE PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${FREETYPE_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES PkgConfig::CAIRO)
else()
  pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
  pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
endif()
