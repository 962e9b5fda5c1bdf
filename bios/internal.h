/* Console-only parts of the kernel: hardware registers, the kernel's own
   variables and the functions the guest-only files share. */
#ifndef KELVANE_BIOS_INTERNAL_H
#define KELVANE_BIOS_INTERNAL_H

#include "kernel.h"

#define REG32(a) (*(volatile u32 *)(a))
#define REG16(a) (*(volatile u16 *)(a))
#define REG8(a) (*(volatile u8 *)(a))

#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)

/* Functions in the kernel blob in low RAM: reached through a register. */
#define K_FAR __attribute__((long_call))
K_FAR void k_return_from_exception(void) __attribute__((noreturn));
K_FAR void k_exception_handler(void);
K_FAR void k_dispatch_a(void);
K_FAR void k_dispatch_b(void);
K_FAR void k_dispatch_c(void);

/* reset.S */
void k_flush_cache(void);
int k_setjmp(u32 *buf);
void k_longjmp(u32 *buf, int value) __attribute__((noreturn));
u32 k_exec_call(ExecRecord *exec, u32 arg0, u32 arg1);
void k_get_conf(u32 *events, u32 *tcbs, u32 *stack);
void k_vec_putchar(int c);
u32 k_enter_critical(void);
void k_exit_critical(void);
u32 k_change_thread_sys(u32 tcb);
void k_unimpl_a(void);
void k_unimpl_b(void);
void k_unimpl_c(void);
u32 k_unimplemented(u32 table, u32 fn);
u32 k_unimpl_any(void);

/* Tables (tables.c) and exception state (irq.c). */
extern u32 k_b_table[K_B_COUNT];
extern u32 k_c_table[K_C_COUNT];
extern u32 *k_exit_buffer;
extern u32 k_default_exit[JB_SIZE / 4];
void k_install_tables(void);
void k_install_vectors(void);

/* irq.c */
void k_exception(void);
u32 k_sys_enq_int_rp(u32 prio, IntrElem *elem);
u32 k_sys_deq_int_rp(u32 prio, IntrElem *elem);
void k_enqueue_syscall_handler(u32 prio);
void k_enqueue_timer_vblank(u32 prio);
void k_init_def_int(u32 prio);
u32 k_change_clear_rcnt(u32 t, u32 flag);
void k_set_irq_auto_ack(u32 irq, u32 flag);
u32 k_reset_entry_int(void);
void k_hook_entry_int(u32 *buf);
u32 k_init_timer(u32 t, u32 target, u32 flags);
u32 k_get_timer(u32 t);
u32 k_enable_timer_irq(u32 t);
u32 k_disable_timer_irq(u32 t);
u32 k_restart_timer(u32 t);
u32 k_change_thread(u32 handle);

/* pad.c */
u32 k_init_pad(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
u32 k_start_pad(void);
void k_stop_pad(void);
void k_pad_vblank(void);
extern u32 k_pad_started, k_pads_enabled;
extern volatile u32 k_pad_clear_flag;  /* in the driver block (kernel blob) */
K_FAR void k_pad_block(u32 flag);     /* ChangeClearPAD, B(5Bh) */
extern volatile u32 k_sio_busy;

/* tty.c */
void k_putchar(int c);
void k_puts(const char *s);
int k_printf(const char *fmt, ...);
void k_tty_init(void);
void k_tty_send(u8 c);
int k_tty_receive(int wait);
int k_todigit(int c);
int k_getchar(void);

/* files.c */
extern u32 k_errno;
void k_install_devices(void);
s32 k_open(const char *name, u32 mode);
s32 k_lseek(s32 fd, s32 offset, u32 whence);
s32 k_read(s32 fd, void *dst, u32 len);
s32 k_write(s32 fd, const void *src, u32 len);
s32 k_close(s32 fd);

/* cdrom.c */
int k_cd_init(void);
void k_cd_open_events(void);
int k_cd_read_sectors(u32 lba, u32 count, void *dst);
int k_cd_find(const char *path, u32 *lba, u32 *size);
s32 k_cd_get_lbn(const char *name);
s32 k_cd_read_sector(u32 count, u32 lba, void *dst);
s32 k_cd_get_status(void);

/* card.c */
int k_card_sector(u32 port, u32 sector, u8 *buf, int write);
CardFs *k_card_fs(u32 port);

/* exec.c */
u32 k_load_test(const char *name, ExecRecord *exec);
u32 k_load(const char *name, ExecRecord *exec);
u32 k_exec(ExecRecord *exec, u32 arg0, u32 arg1);
void k_load_exec(const char *name, u32 stack_base, u32 stack_offset);
void k_boot_disc(void) __attribute__((noreturn));
void k_boot_side_loaded(void) __attribute__((noreturn));
void k_configure(u32 tcbs, u32 events, u32 stack);

/* Halts with a message on the TTY (SystemError). */
void k_system_error(u32 type, u32 code) __attribute__((noreturn));

#endif
