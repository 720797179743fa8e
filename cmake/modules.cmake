# Every part of the game and of its platform is compiled once, as position-
# independent objects. Those objects make an ordinary static library (for the
# tests, the tools and the installed package) and, grouped into modules, the
# shared objects that velmok loads from the program image. One copy of every
# rule, two ways to link it.

# gapbird_library(NAME SOURCES ... [PUBLIC_LIBS ...] [DEPS ...])
#   PUBLIC_LIBS: outside libraries (Cairo, SDL2, ...) the part uses.
#   DEPS: other parts it uses. The static library links them; the objects
#   take only their include folders, so a module never carries a copy of
#   another module's code (velmok resolves those symbols across modules).
function(gapbird_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;DEPS" ${ARGN})
  add_library(${name}_objects OBJECT ${L_SOURCES})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Position-independent code for the shared module, but no module ever
  # replaces another's functions: calls within a module may be inlined.
  target_compile_options(${name}_objects PRIVATE -fno-semantic-interposition)
  target_include_directories(${name}_objects PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name}_objects PUBLIC ${L_PUBLIC_LIBS})
  foreach(dep ${L_DEPS})
    target_include_directories(${name}_objects PUBLIC
      $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/gapbird>)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} ${L_DEPS})
endfunction()

# gapbird_module(NAME PARTS part ...): the module NAME of the program image, a
# shared object made of the parts' objects (target NAME_module, file
# modules/libNAME.so).
function(gapbird_module name)
  cmake_parse_arguments(M "" "" "PARTS" ${ARGN})
  add_library(${name}_module SHARED)
  foreach(part ${M_PARTS})
    # Linking the object library brings its objects and its outside libraries.
    target_link_libraries(${name}_module PRIVATE ${part}_objects)
  endforeach()
  # Stripped: the module is loaded from memory, where no debugger could read
  # its symbols anyway (debug with gapbird-dev), and the packed game stays small.
  target_link_options(${name}_module PRIVATE -s -Wl,--gc-sections -Wl,-O1 -Wl,-z,noseparate-code)
  set_target_properties(${name}_module PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endfunction()
