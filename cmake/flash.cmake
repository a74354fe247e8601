# Programs the image into a board on an ST-Link with Debian's openocd:
#   cmake -DELF=larkspur.elf -P flash.cmake
# openocd is looked up now, when flashing, not when the build was configured,
# so installing it afterwards is enough.
if(NOT ELF)
  message(FATAL_ERROR "flash: no image given (-DELF=...)")
endif()
find_program(OPENOCD openocd NO_CACHE)
if(NOT OPENOCD)
  message(FATAL_ERROR "flash: openocd not found (apt-get install openocd)")
endif()
message(STATUS "flash: ${OPENOCD} -f interface/stlink.cfg -f target/stm32f1x.cfg "
               "-c \"program ${ELF} verify reset exit\"")
execute_process(
  COMMAND ${OPENOCD} -f interface/stlink.cfg -f target/stm32f1x.cfg
          -c "program ${ELF} verify reset exit"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "flash: openocd failed (${status}); is the ST-Link connected?")
endif()
