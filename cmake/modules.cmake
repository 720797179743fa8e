# A game or library module is compiled once, as position-independent objects,
# and those objects make both an ordinary static library (for the tests, the
# tools and the development build) and a shared object (for the program image
# that velmok loads). One copy of every rule, two ways to link it.
function(gapbird_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_LIBS;MODULE_DEPS" ${ARGN})
  add_library(${name}_objects OBJECT ${M_SOURCES})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Position-independent code for the shared module, but no module ever
  # replaces another's functions: calls within a module may be inlined.
  target_compile_options(${name}_objects PRIVATE -fno-semantic-interposition)
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC ${M_PUBLIC_LIBS})

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_LIBS} ${M_MODULE_DEPS})

  # The shared object names no other module as a dependency: velmok loads the
  # modules in order with their symbols global, so a module's undefined
  # symbols resolve against the modules loaded before it.
  add_library(${name}_module SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_module PRIVATE ${M_PUBLIC_LIBS})
  # Stripped: the module is loaded from memory, where no debugger could read
  # its symbols anyway (debug with gapbird-dev), and the packed game stays small.
  target_link_options(${name}_module PRIVATE -s -Wl,--gc-sections -Wl,-O1)
  set_target_properties(${name}_module PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
endfunction()
