/* Memory layout of the tick reference image for QEMU's lm3s6965evb: flash at 0, SRAM at
   0x20000000 (the first 32 KiB used); no initialised data. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(qemu_ticks_reset)

SECTIONS
{
  .vectors 0x00000000 : { KEEP(*(.vectors)) } > FLASH
  .text : ALIGN(4) { *(.text .text.*) } > FLASH
  .rodata : ALIGN(4) { *(.rodata .rodata.*) } > FLASH
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .init_array* .fini_array*) }
  .data : { *(.data .data.*) } > RAM
  ASSERT(SIZEOF(.data) == 0, "the tick image has no initialised data")

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
