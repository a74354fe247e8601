/* Linker script of the larkspur image: the smallest part of the STM32F103
 * high-density line (256 KiB flash, 48 KiB SRAM), so the image runs on every
 * part of the line. 1 KiB stack at the top of RAM, no heap. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}

_stack_size = 1K;
_estack = ORIGIN(RAM) + LENGTH(RAM);
_sstack = _estack - _stack_size;

SECTIONS
{
  /* The processor fetches the initial SP and the reset vector from 0. */
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH
  ASSERT(SIZEOF(.isr_vector) == 76 * 4, "the vector table must have 76 entries")

  .text :
  {
    /* The modules' interfaces, called or not (LARKSPUR_KEEP). */
    KEEP(*(.text.larkspur_api))
    *(.text .text.*)
    . = ALIGN(4);
  } > FLASH

  /* Constant data (the fonts among it): read-only, in flash, apart from the
   * code so tools see it as data. */
  .rodata :
  {
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Static initialisers; the firmware has none, Reset_Handler runs any. */
  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH

  /* Initialised data: stored in flash after the code, copied to RAM. */
  _sidata = LOADADDR(.data);
  .data : ALIGN(4)
  {
    _sdata = .;
    /* The full-screen picture belongs to the image even though the loop
     * never draws it: a debugger or the board draws it with OLED_DrawBMP. */
    KEEP(*(.data.BMP1))
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH

  .bss (NOLOAD) : ALIGN(4)
  {
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  /* Written by SystemInit before .data and .bss exist. */
  .noinit (NOLOAD) : ALIGN(4)
  {
    *(.noinit .noinit.*)
    . = ALIGN(4);
    _end_static = .;
  } > RAM

  .stack _sstack (NOLOAD) :
  {
    . += _stack_size;
  } > RAM
  ASSERT(_end_static <= _sstack, "static RAM runs into the stack")

  /* No exceptions and no unwinding in the image. */
  /DISCARD/ :
  {
    *(.ARM.exidx* .ARM.extab*)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
