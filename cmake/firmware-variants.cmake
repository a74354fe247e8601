# Images built beside larkspur.elf for the tests, from the same sources with
# a build option switched on. Not delivered: larkspur.elf is what is flashed.

# The panel's set-up at the start of every pass (LARKSPUR_PANEL_SETUP_EVERY_PASS).
add_executable(larkspur-panel-setup ${FW_PLATFORM_SOURCES} ${FW_USER_SOURCES}
                                    $<TARGET_OBJECTS:larkspur_main>)
target_compile_definitions(larkspur-panel-setup PRIVATE LARKSPUR_PANEL_SETUP_EVERY_PASS=1)
set_target_properties(larkspur-panel-setup PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(larkspur-panel-setup PRIVATE
  ${FW_CPU} -nostartfiles -nostdlib -T${FW_LINKER_SCRIPT} -Wl,--gc-sections -Wl,--fatal-warnings)
target_link_libraries(larkspur-panel-setup PRIVATE gcc)
