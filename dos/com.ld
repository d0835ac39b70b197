/* A DOS .COM: one segment for code, data, heap and stack, loaded at offset
   0x100 after the program segment prefix, with nothing but the bytes of the
   program in the file. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

HEAP_SIZE = 8K;
STACK_SIZE = 8K;

SECTIONS
{
  . = 0x100;
  .text : {
    *(.text.start)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  }
  . = ALIGN(16);
  __heap_start = .;
  . += HEAP_SIZE;
  __heap_end = .;
  . += STACK_SIZE;
  __stack_top = .;
  /* What the program keeps of the memory DOS gave it; the rest is freed for
     the sample block. */
  __memory_paragraphs = (__stack_top + 15) / 16;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors) }
}
/* At 0x10000 the first push would wrap SP, leaving ESP above 0xFFFF. */
ASSERT(__stack_top <= 0xFFFC, "the program, its heap and its stack exceed 64 KiB")
