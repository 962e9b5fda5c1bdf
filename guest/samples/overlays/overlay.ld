/* An overlay image: its function table first, then code, read-only data and
   data, all at OVL_ADDR; no BSS (the image is read whole). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(ovl_exports)

SECTIONS
{
    . = 0x80100000;
    .text : {
        KEEP(*(.text.header))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        *(.data .data.*)
        *(.sdata .sdata.*)
        *(.sbss .sbss.* .scommon .bss .bss.* COMMON)
        . = ALIGN(4);
    }

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.comment) *(.eh_frame) *(.mdebug.*)
    }
}
