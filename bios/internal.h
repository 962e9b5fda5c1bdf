/* Console-only parts of the kernel: hardware registers, the kernel's own
   variables and the functions the guest-only files share. */
#ifndef KELVANE_BIOS_INTERNAL_H
#define KELVANE_BIOS_INTERNAL_H

#include "kernel.h"

/* Gives the console-only C and assembly sources one shared view of the memory-mapped registers and
   of each other's entry points. Interrupts tie the parts together: k_exception walks the chains
   that the enqueue functions filled, and the elements there drive the pads, the counters and event
   delivery. The chain heads are found through the table of tables, so k_setup_executive has to
   succeed before anything is enqueued. The GPU helpers share the state of DMA channel 2, which
   k_gpu_sync waits on and then switches off. */
#define REG32(a) (*(volatile u32 *)(a))
#define REG16(a) (*(volatile u16 *)(a))
#define REG8(a) (*(volatile u8 *)(a))

/* A written 0 bit acknowledges an interrupt and a 1 leaves it alone, so irq.c stores ~bit. A
   read-modify-write could drop an interrupt that arrives between the read and the write. */
#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)

/* Functions in the kernel blob in low RAM: reached through a register. */
#define K_FAR __attribute__((long_call))
/* Ends the exception at once: when syscall_first or a counter element calls it, the rest of the
   chains do not run. */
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
/* The syscall 3 handler accepts only an address on a TCB boundary inside the table: base + 0x180
   selects TCB 2, while base + 0x100 leaves the PCB unchanged. */
u32 k_change_thread_sys(u32 tcb);
/* Entries that log their table and number (t1) and return 0: a slot without
   a function on the console, a stub. */
void k_unused_a(void);
void k_unused_b(void);
void k_unused_c(void);
void k_stub_a(void);
void k_stub_c(void);
u32 k_slot_note(u32 what, u32 fn);
u32 k_unimpl_any(void);
/* Entries that keep their register arguments in the caller's home area. */
u32 k_pad_init2(u32 type, u32 button_dst, u32 unused1, u32 unused2);
void k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32 *src);

/* tables.c */
extern u32 k_b_table[K_B_COUNT];
extern u32 k_c_table[K_C_COUNT];
void k_install_tables(void);
void k_adjust_a0_table(void);
u32 k_return_zero(void);
u32 k_get_b_table(void);
u32 k_get_c_table(void);

/* boot.c */
void k_install_vectors(void);
void k_install_exception_handlers(void);
void k_set_mem(u32 mb);
u32 k_get_system_info(u32 index);
u32 k_get_sys_sp(void);
void k_exit(int code) __attribute__((noreturn));
void k_unresolved_exception(void) __attribute__((noreturn));
void k_no_float(void) __attribute__((noreturn));
void k_ioabort_raw(u32 code) __attribute__((noreturn));
void k_ioabort(const char *text1, const char *text2) __attribute__((noreturn));
s32 k_no_kanji(u32 code);

/* irq.c */
extern u32 *k_exit_buffer;
extern u32 k_default_exit[JB_SIZE / 4];
extern u32 k_exception_stack_top[];
/* Reads each element's next link before calling it, so an element may unlink itself. Codes other
   than 0 (interrupt) and 8 (syscall) end in k_system_error. */
void k_exception(void);
/* Inserts at the head, so the element enqueued last runs first. The element is linked, not copied,
   and must stay in memory; only this priority's chain is searched for a duplicate. */
u32 k_sys_enq_int_rp(u32 prio, IntrElem *elem);
u32 k_sys_deq_int_rp(u32 prio, IntrElem *elem);
void k_enqueue_syscall_handler(u32 prio);
void k_enqueue_timer_vblank(u32 prio);
/* From now on the VBlank element also stores PAD_init2's button word. */
void k_vblank_stores_pad_word(void);
void k_init_def_int(u32 prio);
/* With a nonzero flag, the counter's interrupt is acknowledged and the exception ends right after
   its event; with 0, later elements still run. Index 3 stands for VBlank. */
u32 k_change_clear_rcnt(u32 t, u32 flag);
void k_set_irq_auto_ack(u32 irq, u32 flag);
/* Must run before an exit through k_exit_buffer, which is null until this call or k_hook_entry_int
   sets it. */
u32 k_reset_entry_int(void);
void k_hook_entry_int(u32 *buf);
/* Flags are translated, not written through: 0x1000 gives mode 0x0048 + 0x0100 + 0x0010 = 0x0158,
   because a clear bit 0 adds 0x0100. */
u32 k_init_timer(u32 t, u32 target, u32 flags);
u32 k_get_timer(u32 t);
u32 k_enable_timer_irq(u32 t);
u32 k_disable_timer_irq(u32 t);
u32 k_restart_timer(u32 t);
u32 k_change_thread(u32 handle);

/* sio.c: pads and memory cards on SIO0 */
u32 k_init_pad(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
u32 k_start_pad(void);
void k_stop_pad(void);
u32 k_pad_init2_args(u32 type, u32 button_dst);
u32 k_pad_dr(void);
void k_pad_vblank(void);
void k_pad_word_vblank(void);
extern u32 k_pad_started, k_pads_enabled;
/* VBlank is acknowledged when the pads are started and this is nonzero, or when counter 3's clear
   flag is set. */
extern volatile u32 k_pad_clear_flag;  /* in the driver block (kernel blob) */
K_FAR void k_pad_block(u32 flag);     /* ChangeClearPAD, B(5Bh) */
extern volatile u32 k_sio_busy;
int k_card_sector(u32 port, u32 sector, u8 *buf, int write);
CardFs *k_card_fs(u32 port);
void k_init_card(u32 pad_enable);
void k_bu_init(void);
u32 k_card_write(u32 port, u32 sector, u8 *src);
u32 k_card_read(u32 port, u32 sector, u8 *dst);
u32 k_card_info(u32 port);
u32 k_card_load(u32 port);
void k_card_auto(u32 flag);
u32 k_card_write_test(u32 port);
void k_new_card(void);
u32 k_card_status(u32 slot);
u32 k_card_chan(void);
void k_bufs_cb_0(void);
void k_bufs_cb_1(void);
void k_bufs_cb_2(void);
void k_bufs_cb_3(void);
void k_bufs_cb_4(void);

/* tty.c */
void k_putchar(int c);
void k_puts(const char *s);
int k_printf(const char *fmt, ...);
void k_tty_init(void);
void k_tty_send(u8 c);
int k_tty_receive(int wait);
int k_getchar(void);
char *k_gets(char *dst);

/* files.c: FCBs, DCBs and the file functions */
extern u32 k_errno;
void k_install_devices(u32 tty_serial);
void k_open_std_streams(void);
s32 k_open(const char *name, u32 mode);
s32 k_lseek(s32 fd, s32 offset, u32 whence);
s32 k_read(s32 fd, void *dst, u32 len);
s32 k_write(s32 fd, const void *src, u32 len);
s32 k_close(s32 fd);
s32 k_getc(s32 fd);
s32 k_putc(int c, s32 fd);
s32 k_ioctl(s32 fd, u32 cmd, u32 arg);
s32 k_isatty(s32 fd);
u32 k_cd(const char *name);
u32 k_format_card(const char *name);
DirEntry *k_firstfile(const char *pattern, DirEntry *d);
DirEntry *k_nextfile(DirEntry *d);
u32 k_rename(const char *old_name, const char *new_name);
u32 k_erase(const char *name);
u32 k_undelete(const char *name);
Dcb *k_new_device(const char *name);
void k_add_device(const Dcb *tmpl);
void k_remove_device(const char *name);
void k_print_devices(void);
void k_testdevice(const char *name);
u32 k_get_errno(void);
s32 k_get_error(s32 fd);
void k_card_clear_error(Fcb *f);
void k_set_card_find_mode(u32 mode);
u32 k_get_card_find_mode(void);
void k_kernel_redirect(u32 serial);

/* devices.c: the TTY, CD-ROM and memory-card drivers behind the DCBs */
void k_add_cdrom_device(void);
void k_add_card_device(void);
void k_add_serial_tty(void);
void k_add_dummy_tty(void);
int k_dev_tty_open(Fcb *f, const char *path, u32 mode);
int k_dev_tty_ioctl(Fcb *f, u32 cmd, u32 arg);
int k_dev_close(Fcb *f);
int k_dev_cd_open(Fcb *f, const char *path, u32 mode);
s32 k_dev_cd_read(Fcb *f, void *dst, u32 len);
int k_dev_cd_firstfile(Fcb *f, const char *path, DirEntry *d);
int k_dev_cd_nextfile(Fcb *f, DirEntry *d);
int k_dev_cd_chdir(Fcb *f, const char *path);
int k_dev_card_open(Fcb *f, const char *path, u32 mode);
s32 k_dev_card_read(Fcb *f, void *dst, u32 len);
s32 k_dev_card_write(Fcb *f, void *src, u32 len);
int k_dev_card_firstfile(Fcb *f, const char *pattern, DirEntry *d);
int k_dev_card_nextfile(Fcb *f, DirEntry *d);
int k_dev_card_erase(Fcb *f, const char *path);
int k_dev_card_undelete(Fcb *f, const char *path);
int k_dev_card_format(Fcb *f);
int k_dev_card_rename(Fcb *f1, const char *p1, Fcb *f2, const char *p2);

/* cdrom.c */
u32 k_cd_init(void);
void k_cd_remove(void);
void k_cd_open_events(void);
void k_cd_forget_events(void);
int k_cd_read_sectors(u32 lba, u32 count, void *dst);
int k_cd_find(const char *path, u32 *lba, u32 *size);
s32 k_cd_get_lbn(const char *name);
s32 k_cd_read_sector(u32 count, u32 lba, void *dst);
s32 k_cd_get_status(void);
u32 k_cd_async_seek(const u8 *msf);
u32 k_cd_async_get_status(u8 *dst);
u32 k_cd_async_read(u32 count, void *dst, u32 mode);
u32 k_cd_async_set_mode(u32 mode);
void k_cd_int5_error(u8 *status, u8 *error);

/* gpu.c */
u32 k_gpu_sync(void);
/* Writes the word even when the wait timed out; the result of -1 is the only sign of it. */
u32 k_gpu_cw(u32 word);
u32 k_gpu_cwp(const u32 *src, u32 count);
void k_gpu_gp1(u32 word);
u32 k_gpu_status(void);
void k_gpu_linked_list(u32 src);
/* Stops the channel before turning the GPU's DMA direction off, then acknowledges the GPU
   interrupt and resets its command buffer. */
u32 k_gpu_abort_dma(void);
/* For 64 x 32 pixels, 2048 / 32 gives 64 blocks of 16 words. The source must stay unchanged until
   the transfer ends, which a later k_gpu_sync waits for. */
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src);
/* Two pixels go in each word: a 16 x 16 image takes 128 writes and moves args[4] on by 512 bytes. */
void k_gpu_dw_args(u32 *args);

/* exec.c */
u32 k_load_test(const char *name, ExecRecord *exec);
u32 k_load(const char *name, ExecRecord *exec);
u32 k_exec(ExecRecord *exec, u32 arg0, u32 arg1);
void k_load_exec(const char *name, u32 stack_base, u32 stack_offset);
void k_boot_disc(void) __attribute__((noreturn));
void k_boot_side_loaded(void) __attribute__((noreturn));
void k_configure(u32 tcbs, u32 events, u32 stack);
/* Takes events before tcbs, the reverse of k_configure; all are u32, so swapped arguments compile
   without complaint. */
void k_set_conf(u32 events, u32 tcbs, u32 stack);

/* Halts with a message on the TTY (SystemError). */
void k_system_error(u32 type, u32 code) __attribute__((noreturn));

#endif
