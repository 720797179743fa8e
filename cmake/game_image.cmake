# The delivered game: one executable file, build/bin/gapbird, made of the
# unconfigured Starter and a payload that holds the program image (the
# library modules and the game's four modules, in load order) and the
# command tail that starts `velmok` from the same folder.

if(NOT (TARGET velm-image AND TARGET velm-pack AND TARGET velm-starter AND TARGET velmok
        AND TARGET gapbird_main_module AND TARGET worldloop_module))
  message(STATUS "gapbird: some parts are left out of this build; the packed game is not made")
  return()
endif()

set(image_dir ${CMAKE_BINARY_DIR}/image)
set(declarations ${image_dir}/declarations.bin)
set(startup ${image_dir}/startup.txt)

# Load order: library modules first, then random, abilities, constants, main.
set(module_args)
set(module_deps)
foreach(pair imagekit:imagekit worldloop:worldloop random:gapbird_random
             abilities:gapbird_abilities constants:gapbird_constants main:gapbird_main)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 module_name)
  list(GET parts 1 target)
  list(APPEND module_args --module ${module_name}=$<TARGET_FILE:${target}_module>)
  list(APPEND module_deps ${target}_module)
endforeach()

add_custom_command(
  OUTPUT ${declarations} ${startup}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
  COMMAND velm-image ${module_args} --main main --entry gapbird_main
          --declarations ${declarations} --startup ${startup}
  DEPENDS velm-image ${module_deps}
  COMMENT "Building the program image"
  VERBATIM)

set(game ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/gapbird)
add_custom_command(
  OUTPUT ${game}
  COMMAND velm-pack -o ${game} --starter $<TARGET_FILE:velm-starter> --runtime velmok
          --config-dir etc --declarations ${declarations} --startup ${startup} -- -U --
  DEPENDS velm-pack velm-starter ${declarations} ${startup}
  COMMENT "Packing gapbird"
  VERBATIM)
add_custom_target(gapbird ALL DEPENDS ${game} velmok)

install(PROGRAMS ${game} DESTINATION ${CMAKE_INSTALL_BINDIR})
