/* Kernel installation and the boot sequence that the reset code calls:
   low-RAM words, vectors, tables, devices, the executive with its default
   configuration, then the shell at 0x80030000 and the disc boot. */
#include "internal.h"

#define SHELL_ENTRY 0x80030000u

#define LUI(reg, addr) (0x3C000000u | (reg) << 16 | (((addr) + 0x8000) >> 16))
#define ADDIU(reg, addr) (0x24000000u | (reg) << 21 | (reg) << 16 | ((addr) & 0xFFFF))
#define JR(reg) (0x00000008u | (reg) << 21)
#define K0 26
#define T0 8

/* The stubs the kernel writes into low RAM: the exception stub (0x80, copied
   to 0x0; the runtime decodes its first two words) and the call stubs at 0xA0,
   0xB0 and 0xC0. */
const u32 k_low_stubs[16] = {
    LUI(K0, K_HANDLER), ADDIU(K0, K_HANDLER), JR(K0), 0,
    LUI(T0, K_DISPATCH_A), ADDIU(T0, K_DISPATCH_A), JR(T0), 0,
    LUI(T0, K_DISPATCH_B), ADDIU(T0, K_DISPATCH_B), JR(T0), 0,
    LUI(T0, K_DISPATCH_C), ADDIU(T0, K_DISPATCH_C), JR(T0), 0,
};

static void write_stub(u32 at, const u32 *words) {
    volatile u32 *p = (volatile u32 *)(0xA0000000u | at);
    for (int i = 0; i < 4; ++i) p[i] = words[i];
}

/* A(45h): the three call stubs. */
void k_install_vectors(void) {
    write_stub(0xA0, &k_low_stubs[4]);
    write_stub(0xB0, &k_low_stubs[8]);
    write_stub(0xC0, &k_low_stubs[12]);
}

/* C(07h): the exception stub at 0x80 (jump to the handler at 0xC80) and its
   copy at 0x0, whose first word then becomes 3. */
void k_install_exception_handlers(void) {
    write_stub(0x80, &k_low_stubs[0]);
    write_stub(0x00, &k_low_stubs[0]);
    *(volatile u32 *)0xA0000000u = 3;
    k_flush_cache();
}

void k_system_error(u32 type, u32 code) {
    k_printf("kernel: system error '%c' 0x%x, halted\n", type, code);
    for (;;) {}
}

/* A(40h): where unhandled exceptions end. */
void k_unresolved_exception(void) { k_system_error('U', 0); }

/* A(06h) exit / A(3Ah) _exit: the program ends; the console locks up. */
void k_exit(int code) {
    k_printf("kernel: exit(%d)\n", code);
    for (;;) {}
}

/* A(0Bh) atof / A(32h) strtod: the console's kernel runs floating-point code
   here and locks up on the missing coprocessor. */
void k_no_float(void) {
    k_printf("kernel: atof and strtod need floating point, halted\n");
    for (;;) {}
}

/* A(B2h) _ioabort_raw / C(19h) _ioabort: the console's kernel jumps back to
   its boot path; after boot there is nothing to go back to. */
void k_ioabort_raw(u32 code) { k_system_error('I', code); }

void k_ioabort(const char *text1, const char *text2) {
    k_printf("%s\n%s\n", text1 ? text1 : "", text2 ? text2 : "");
    k_ioabort_raw(1);
}

/* B(51h) Krom2RawAdd / B(53h) Krom2Offset: our ROM has no Kanji font. */
s32 k_no_kanji(u32 code) {
    k_printf("kernel: no Kanji font for %04x\n", code);
    return -1;
}

/* A(52h) GetSysSp: the kernel's own stack, the one exceptions run on. */
u32 k_get_sys_sp(void) { return (u32)k_exception_stack_top; }

/* The entries that log themselves (reset.S passes the kind and the table's
   vector, and the function number): a slot without a function on the
   console, a stub. */
u32 k_slot_note(u32 what, u32 fn) {
    const u32 vector = what & 0xFF;
    k_printf("kernel: %s %c(%02x)\n", (what >> 8) == 1 ? "no function at" : "stub, nothing done:",
             vector == 0xA0 ? 'A' : vector == 0xB0 ? 'B' : 'C', fn);
    return 0;
}

u32 k_unimpl_any(void) {
    k_printf("kernel: call with a function number past the table\n");
    return 0;
}

/* A(9Fh) SetMem: 2 or 8 MiB. */
void k_set_mem(u32 mb) {
    if (mb != 2 && mb != 8) return;
    REG32(0x1F801060) = mb == 2 ? 0x888 : 0xB88;
    K_WORD(K_RAM_SIZE_WORD) = mb;
}

static const char version_text[] = "Kelvane OpenBIOS";
static const u16 system_info_halves[9] = {0, 0x400, 0, 0x200, 0, 0, 1, 1, 1};

/* A(B4h) GetSystemInfo: the 1995 kernel's date and flags. */
u32 k_get_system_info(u32 index) {
    switch (index) {
    case 0: return 0x19951204;
    case 1: return 3;
    case 2: return (u32)version_text;
    case 5: return K_WORD(K_RAM_SIZE_WORD) << 10;
    default:
        return index >= 6 && index <= 0x0E ? system_info_halves[index - 6] : 0;
    }
}

static void mute_spu(void) {
    REG16(0x1F801D80) = 0;
    REG16(0x1F801D82) = 0;
    REG16(0x1F801D84) = 0;
    REG16(0x1F801D86) = 0;
}

void boot_main(void) {
    K_WORD(K_RAM_SIZE_WORD) = 2;
    K_WORD(0x64) = 0;
    K_WORD(0x68) = 0xFF;
    mute_spu();
    k_install_tables();
    k_install_vectors();
    k_install_exception_handlers();
    k_reset_entry_int();
    I_MASK = 0;
    I_STAT = 0;
    k_install_devices(1);
    k_printf("\nKelvane OpenBIOS\n");
    k_configure(K_DEFAULT_TCBS, K_DEFAULT_EVENTS, K_DEFAULT_STACK);

    /* The shell returns 0: start the program a host side-loaded meanwhile, or
       boot the disc. */
    k_flush_cache();
    ((u32(*)(void))SHELL_ENTRY)();

    I_MASK = 0;
    I_STAT = 0;
    if (K_WORD(K_SIDELOAD) == K_SIDELOAD_MAGIC) k_boot_side_loaded();
    k_boot_disc();
}
