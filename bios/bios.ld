/* Layout of our BIOS ROM (512 KiB at 0xBFC00000):
     0x00000  reset code, the ROM header at 0x100, the rest of the reset code
     0x0A500  the shell, run at 0x80030000
     0x1E4D4  the kernel blob, run at RAM 0x500 (ends below 0x4BA0): call
              dispatchers, the exception handler at 0xC80, ReturnFromException
     0x23000  the kernel's C code and read-only data, run in place
   The kernel's variables live in low RAM from 0x4BA0 (below 0xDF80, which stays
   free for code programs install; the kernel heap is 0xE000..0xFFFF). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

SECTIONS
{
    .reset 0xBFC00000 : AT(0xBFC00000) {
        KEEP(*(.text.reset))
        ASSERT(. <= 0xBFC00100, "reset entry runs into the ROM header");
        . = 0x100;
        KEEP(*(.rom.header))
        . = ALIGN(4);
        KEEP(*(.text.boot))
    }
    ASSERT(. <= 0xBFC0A500, "reset code runs into the shell")

    .shell 0x80030000 : AT(0xBFC0A500) {
        __shell_start = .;
        KEEP(*(.shell.entry))
        *(.shell .shell.*)
        . = ALIGN(4);
        __shell_end = .;
    }
    __shell_load = LOADADDR(.shell);
    ASSERT(LOADADDR(.shell) + SIZEOF(.shell) <= 0xBFC1E4D4, "shell runs into the kernel")

    .kernel 0x500 : AT(0xBFC1E4D4) {
        __kernel_start = .;
        KEEP(*(.kernel.dispatch))
        ASSERT(. <= 0xC80, "kernel code before the exception handler is too long");
        . = 0xC80 - 0x500;
        KEEP(*(.kernel.handler))
        *(.kernel .kernel.*)
        . = ALIGN(4);
        __kernel_end = .;
    }
    __kernel_load = LOADADDR(.kernel);
    ASSERT(__kernel_end <= 0x4BA0, "kernel blob larger than its RAM window")
    ASSERT(k_dispatch_a == 0x500 && k_dispatch_b == 0x528 && k_dispatch_c == 0x550,
           "call dispatchers moved: update K_DISPATCH_* in kernel.h")
    ASSERT(k_exception_handler == 0xC80, "exception handler not at 0xC80")

    .text 0xBFC23000 : AT(0xBFC23000) {
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data 0x80004BA0 : AT(ALIGN(LOADADDR(.rodata) + SIZEOF(.rodata), 4)) {
        __data_start = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        __data_end = .;
    }
    __data_load = LOADADDR(.data);
    ASSERT(__data_load + SIZEOF(.data) <= 0xBFC80000, "ROM image exceeds 512 KiB")
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.sbss .sbss.* .scommon)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    ASSERT(__bss_end <= 0x8000DF80, "kernel variables run into the area kept free for programs")

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.comment) *(.eh_frame) *(.mdebug.*)
    }
}
