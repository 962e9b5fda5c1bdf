/* The ROM layout our BIOS uses: reset code at 0xBFC00000, a shell blob stored at
   ROM offset 0xA500 and run at 0x80030000, a kernel blob stored at ROM offset
   0x1E4D4 and run at 0x500. The reset code copies each blob with the
   __<blob>_load/_start/_end symbols. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY
{
    rom (rx) : ORIGIN = 0xBFC00000, LENGTH = 512K
}

SECTIONS
{
    .text : {
        KEEP(*(.text.reset))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > rom
    ASSERT(. <= 0xBFC0A500, "reset code runs into the shell blob")

    .shell 0x80030000 : AT(0xBFC0A500) {
        __shell_start = .;
        KEEP(*(.shell.head))
        *(.shell .shell.*)
        . = ALIGN(4);
        __shell_end = .;
    }
    __shell_load = LOADADDR(.shell);
    ASSERT(LOADADDR(.shell) + SIZEOF(.shell) <= 0xBFC1E4D4, "shell blob runs into the kernel blob")

    .kernel 0x500 : AT(0xBFC1E4D4) {
        __kernel_start = .;
        KEEP(*(.kernel.head))
        *(.kernel .kernel.*)
        . = ALIGN(4);
        __kernel_end = .;
    }
    __kernel_load = LOADADDR(.kernel);
    ASSERT(__kernel_end <= 0x4BA0, "kernel blob larger than its RAM area")

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.comment) *(.eh_frame) *(.mdebug.*)
    }
}
