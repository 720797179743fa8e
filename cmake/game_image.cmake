# The delivered game: one executable file, build/bin/gapbird, made of the
# unconfigured Starter and a payload that holds the program image (the
# library modules and the game's four modules, in load order) and the
# command tail that starts `velmok` from the same folder.

if(NOT (TARGET velm-image AND TARGET velm-pack AND TARGET velm-starter AND TARGET velmok
        AND TARGET gapbird_program AND TARGET worldloop))
  message(STATUS "gapbird: some parts are left out of this build; the packed game is not made")
  return()
endif()

# The modules, in load order: the library modules first (ImageKit, WorldLoop,
# Number), then random, abilities, constants and main. The main module holds
# the rules and the presentation: records, motion, collisions, the world
# step, the printed form, frames, keys and the main program.
gapbird_module(imagekit PARTS imagekit)
gapbird_module(worldloop PARTS worldloop)
gapbird_module(number PARTS gapbird_number)
gapbird_module(random PARTS gapbird_random)
gapbird_module(abilities PARTS gapbird_abilities)
gapbird_module(constants PARTS gapbird_constants)
gapbird_module(main PARTS gapbird_rules gapbird_view gapbird_program)

set(image_dir ${CMAKE_BINARY_DIR}/image)
set(declarations ${image_dir}/declarations.bin)
set(startup ${image_dir}/startup.txt)

set(module_args)
set(module_deps)
foreach(module_name imagekit worldloop number random abilities constants main)
  list(APPEND module_args --module ${module_name}=$<TARGET_FILE:${module_name}_module>)
  list(APPEND module_deps ${module_name}_module)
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
