/* Layout of a PS-X EXE: code, read-only data and data from the load address
   (__load_addr, set by the toolchain, 0x80010000 unless a program asks for
   another), then a word-aligned BSS that crt0 and the kernel zero-fill. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
EXTERN(_start)

SECTIONS
{
    . = __load_addr;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
    }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.sbss .sbss.* .scommon)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.comment) *(.eh_frame) *(.mdebug.*)
    }
}
