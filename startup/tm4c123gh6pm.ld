/* Memory layout of the TM4C123GH6PM image: vectors, code and constants in flash; the stack at the
   very start of SRAM with the static data above it, so a stack that outgrows its 512 bytes runs off
   the bottom of SRAM (a bus fault) instead of into the data. No heap. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(ResetISR)

__STACK_SIZE = 0x200;

SECTIONS
{
  .intvecs 0x00000000 :
  {
    KEEP(*(.intvecs))
  } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
  } > FLASH

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.*)
  } > FLASH

  /* Nothing may need running before main: no constructors, no exception tables. */
  .init_array : { __init_array_start = .; KEEP(*(.init_array*)) KEEP(*(.ctors*)) __init_array_end = .; } > FLASH
  ASSERT(__init_array_end == __init_array_start, "static constructors are not supported")
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .fini_array* .dtors*) }

  .stack 0x20000000 (NOLOAD) :
  {
    __stack = .;
    . += __STACK_SIZE;
    __STACK_TOP = .;
    __STACK_END = .;
  } > SRAM

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM

  ASSERT(__STACK_TOP == 0x20000200, "the stack must fill the first 512 bytes of SRAM")
}
