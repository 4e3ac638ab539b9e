/* Memory layout of the compute benchmark, the same on both boards: code and constants from 0
   (the simulated chip's flash; QEMU's mps2-an386 has RAM there), data and stack in the first
   32 KiB at 0x20000000. */

MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(compute_reset)

SECTIONS
{
  .vectors 0x00000000 : { KEEP(*(.vectors)) } > CODE
  .text : ALIGN(4) { *(.text .text.*) } > CODE
  .rodata : ALIGN(4) { *(.rodata .rodata.*) } > CODE
  .init_array : { __init_array_start = .; KEEP(*(.init_array*)) __init_array_end = .; } > CODE
  ASSERT(__init_array_end == __init_array_start, "static constructors are not supported")
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .fini_array*) }

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > CODE
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
  ASSERT(__bss_end + 2048 <= __stack_top, "less than 2 KiB left for the stack")
}
