# The firmware image for the STM32F103 high-density line (Cortex-M3, soft float).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXECUTABLE_SUFFIX "")

set(FW_CPU -mcpu=cortex-m3 -mthumb -mfloat-abi=soft)
add_compile_options(
  ${FW_CPU}
  -ffunction-sections -fdata-sections
  -ffp-contract=off
  -ffreestanding
  -g
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>
)
add_compile_definitions(STM32F10X_HD USE_STDPERIPH_DRIVER)
