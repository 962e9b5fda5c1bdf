/* PS-X EXE loading (LoadTest, Load, Exec, LoadExec), the kernel's
   re-configuration and the disc boot through SYSTEM.CNF. */
#include "internal.h"

static u8 header[0x800];
static ExecRecord boot_exec;
static char boot_name[32];
static u32 boot_stack;


u32 k_load_test(const char *name, ExecRecord *exec) {
    s32 fd = k_open(name, 1);
    if (fd < 0) return 0;
    s32 n = k_read(fd, header, sizeof header);
    k_close(fd);
    if (n != (s32)sizeof header || k_memcmp(header, "PS-X EXE", 8) != 0) return 0;
    k_memcpy(exec, header + 0x10, 0x3C);
    return exec->pc0;
}

u32 k_load(const char *name, ExecRecord *exec) {
    if (!k_load_test(name, exec)) return 0;
    u32 size = (exec->t_size + 0x7FF) & ~0x7FFu;
    u32 start = exec->t_addr & 0x1FFFFFFF;
    if (start < 0x10000 || start + size > 0x800000 || start + size < start) {
        k_printf("kernel: %s would load at %08x..%08x, refused\n", name, exec->t_addr,
                 exec->t_addr + size);
        return 0;
    }
    s32 fd = k_open(name, 1);
    if (fd < 0) return 0;
    k_lseek(fd, 0x800, 0);
    s32 n = k_read(fd, K_PTR(exec->t_addr), size);
    k_close(fd);
    k_flush_cache();
    return n == (s32)size;
}

u32 k_exec(ExecRecord *exec, u32 arg0, u32 arg1) {
    if (exec->b_size) {
        u32 *p = (u32 *)exec->b_addr;
        for (u32 n = exec->b_size / 4; n; --n) *p++ = 0;
    }
    return k_exec_call(exec, arg0, arg1);
}

void k_configure(u32 tcbs, u32 events, u32 stack) {
    if (!k_setup_executive(tcbs, events)) k_setup_executive(K_DEFAULT_TCBS, K_DEFAULT_EVENTS);
    k_conf.stack = stack;
    k_cd_forget_events();
    k_enqueue_syscall_handler(0);
    k_init_def_int(3);
    k_enqueue_timer_vblank(1);
}

/* SetConf (A(9Ch)): every event and every thread but the current one is lost. */
void k_set_conf(u32 events, u32 tcbs, u32 stack) {
    k_configure(tcbs, events, stack);
}

/* Copies a name, upper-casing the path part and adding ";1" when it has no
   version. */
static void exec_name(char *dst, const char *name, u32 max) {
    u32 n = 0;
    int in_path = 0, has_version = 0;
    for (; *name && n + 3 < max; ++name) {
        char c = *name;
        if (in_path) c = (char)k_toupper(c);
        if (c == ':') in_path = 1;
        if (c == ';') has_version = 1;
        dst[n++] = c;
    }
    if (!has_version) {
        dst[n++] = ';';
        dst[n++] = '1';
    }
    dst[n] = 0;
}

void k_load_exec(const char *name, u32 stack_base, u32 stack_offset) {
    static ExecRecord exec;
    char path[32];
    exec_name(path, name, sizeof path);
    k_exit_critical();
    if (k_load(path, &exec)) {
        exec.s_addr = stack_base;
        exec.s_size = stack_offset;
        k_enter_critical();
        k_exec(&exec, 1, 0);
    }
    /* Back to the boot executable with its own stack. */
    if (boot_name[0] && k_load(boot_name, &boot_exec)) {
        boot_exec.s_addr = boot_stack;
        boot_exec.s_size = 0;
        k_enter_critical();
        k_exec(&boot_exec, 1, 0);
    }
    for (;;) {}
}

/* A program the host side-loaded: the kernel as the disc boot leaves it (the
   default configuration, "cdrom:" ready with its events), then the program is
   called like a boot executable. When it returns the kernel says so and
   halts. The record is static: the program's stack may cover the kernel's
   boot stack. */
void k_boot_side_loaded(void) {
    static ExecRecord exec;
    k_memset(&exec, 0, sizeof exec);
    exec.pc0 = K_WORD(K_SIDELOAD + K_SIDELOAD_PC0);
    exec.gp0 = K_WORD(K_SIDELOAD + K_SIDELOAD_GP0);
    exec.s_addr = K_WORD(K_SIDELOAD + K_SIDELOAD_SP);
    K_WORD(K_SIDELOAD) = 0;
    k_cd_init();
    k_printf("kernel: starting the side-loaded program at %08x\n", exec.pc0);
    k_enter_critical();
    k_exec(&exec, 1, 0);
    k_printf("kernel: the side-loaded program returned\n");
    for (;;) {}
}

static char cnf_text[0x801];

void k_boot_disc(void) {
    SystemCnf cnf;
    u32 len = 0;
    k_cd_init();
    s32 fd = k_open("cdrom:\\SYSTEM.CNF;1", 1);
    if (fd >= 0) {
        s32 n = k_read(fd, cnf_text, 0x800);
        k_close(fd);
        if (n > 0) len = (u32)n;
    }
    cnf_text[len] = 0;
    k_parse_system_cnf(cnf_text, len, &cnf);
    k_printf("BOOT = %s\nTCB = %x\nEVENT = %x\nSTACK = %08x\n", cnf.boot, cnf.tcbs,
             cnf.events, cnf.stack);

    k_configure(cnf.tcbs, cnf.events, cnf.stack);
    k_cd_open_events();
    k_memset(K_PTR(0x80000000u | K_BOOT_ARGS), 0, 0x80);
    k_strncpy(K_PTR(0x80000000u | K_BOOT_ARGS), cnf.args, 0x7F);

    /* User RAM from 0x10000 up to below the boot stack starts zeroed. */
    for (u32 *p = (u32 *)0x80010000; p < (u32 *)0x801FE000; ++p) *p = 0;

    exec_name(boot_name, cnf.boot, sizeof boot_name);
    boot_stack = cnf.stack;
    if (!k_load(boot_name, &boot_exec)) {
        k_printf("kernel: cannot load %s\n", boot_name);
        k_system_error('B', 0x38A);
    }
    boot_exec.s_addr = cnf.stack;
    boot_exec.s_size = 0;
    k_enter_critical();
    k_exec(&boot_exec, 1, 0);
    k_system_error('B', 0x38C);
}
