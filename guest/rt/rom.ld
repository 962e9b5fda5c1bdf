/* Default layout of a 512 KiB ROM at 0xBFC00000: the reset code first (section
   .text.reset, entry _reset), then code and read-only data. Initialised data is
   stored in ROM after them and linked to run in RAM at __data_addr (default
   0x80010000: the reset code copies [__data_load, +__data_end - __data_start)
   there); BSS follows it in RAM ([__bss_start, __bss_end)). A BIOS that needs
   blobs at fixed ROM offsets passes a script of its own. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY
{
    rom (rx) : ORIGIN = 0xBFC00000, LENGTH = 512K
    ram (rw) : ORIGIN = 0x80000000, LENGTH = 2M
}

__data_addr = DEFINED(__data_addr) ? __data_addr : 0x80010000;

SECTIONS
{
    .text : {
        KEEP(*(.text.reset))
        *(.text .text.*)
    } > rom
    .rodata : { *(.rodata .rodata.*) } > rom
    .data __data_addr : AT(ALIGN(LOADADDR(.rodata) + SIZEOF(.rodata), 4)) {
        __data_start = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        __data_end = .;
    } > ram
    __data_load = LOADADDR(.data);
    ASSERT(__data_load + SIZEOF(.data) <= 0xBFC80000, "ROM image exceeds 512 KiB")
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.sbss .sbss.* .scommon)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > ram

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.comment) *(.eh_frame) *(.mdebug.*)
    }
}
