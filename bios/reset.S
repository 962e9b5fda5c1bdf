# Reset: memory control, cache, the kernel and shell blobs copied into RAM,
# the kernel's data and BSS set up, then the C boot code (boot.c). Also the
# ROM header words at 0xBFC00100 and the routines that must run uncached or
# change the stack: FlushCache, setjmp/longjmp, Exec's call of the program.
#include "kernel.h"

    .set noreorder
    .set noat

    .section .text.reset, "ax", @progbits
    .globl _reset
    .type _reset, @function
_reset:
    lui     $t0, 0x1F80
    lui     $t1, 0x0013
    ori     $t1, $t1, 0x243F
    sw      $t1, 0x1010($t0)        # BIOS ROM: 512 KiB, 8-bit bus
    j       reset_continue
    nop
    .size _reset, . - _reset

# ROM header: kernel date, console type, maker and version strings.
    .section .rom.header, "a", @progbits
    .type rom_header, @object
rom_header:
    .word   0x19951204
    .word   0x00000003
    .ascii  "Kelvane OpenBIOS (free replacement kernel)\0"
    .size rom_header, . - rom_header

    .section .text.boot, "ax", @progbits
    .type reset_continue, @function
reset_continue:
    lui     $t0, 0x1F80
    li      $t1, 0x00000B88
    sw      $t1, 0x1060($t0)        # RAM_SIZE
    li      $t1, 0x00031125
    sw      $t1, 0x1020($t0)        # COM_DELAY
    lui     $t1, 0x1F00
    sw      $t1, 0x1000($t0)        # EXP1 base
    li      $t1, 0x1F802000
    sw      $t1, 0x1004($t0)        # EXP2 base
    li      $t1, 0x0013243F
    sw      $t1, 0x1008($t0)        # EXP1 delay/size
    li      $t1, 0x200931E1
    sw      $t1, 0x1014($t0)        # SPU delay
    li      $t1, 0x00020843
    sw      $t1, 0x1018($t0)        # CD-ROM delay
    li      $t1, 0x00003022
    sw      $t1, 0x100C($t0)        # EXP3 delay/size
    li      $t1, 0x00070777
    sw      $t1, 0x101C($t0)        # EXP2 delay/size (the TTY's DUART)
    mtc0    $zero, $7               # DCIC
    mtc0    $zero, $12              # SR: BEV off, interrupts off
    mtc0    $zero, $13
    jal     k_flush_cache
    nop
    li      $sp, K_DEFAULT_STACK
    move    $fp, $sp

    # Kernel blob to RAM 0x500, shell blob to 0x80030000, data, BSS.
    la      $a0, __kernel_start
    la      $a1, __kernel_load
    la      $a2, __kernel_end
    jal     copy_words
    lui     $t9, 0xA000             # delay: uncached view of the destination
    la      $a0, __shell_start
    la      $a1, __shell_load
    la      $a2, __shell_end
    jal     copy_words
    lui     $t9, 0xA000
    la      $a0, __data_start
    la      $a1, __data_load
    la      $a2, __data_end
    jal     copy_words
    lui     $t9, 0
    la      $a0, __bss_start
    la      $a2, __bss_end
1:  beq     $a0, $a2, 2f
    nop
    sw      $zero, 0($a0)
    b       1b
    addiu   $a0, $a0, 4
2:  jal     k_flush_cache
    nop
    la      $t0, boot_main
    jalr    $t0
    nop
3:  b       3b
    nop
    .size reset_continue, . - reset_continue

# copy_words(dst a0, src a1, dst_end a2); t9 = segment bits ORed into dst.
    .type copy_words, @function
copy_words:
    beq     $a0, $a2, 2f
    nop
1:  lw      $t0, 0($a1)
    or      $t1, $a0, $t9
    sw      $t0, 0($t1)
    addiu   $a0, $a0, 4
    bne     $a0, $a2, 1b
    addiu   $a1, $a1, 4
2:  jr      $ra
    nop
    .size copy_words, . - copy_words

# FlushCache (A(44h)): invalidates the instruction cache. Runs from the ROM
# (uncached) with interrupts off for its whole length.
    .section .text, "ax", @progbits
    .globl k_flush_cache
    .type k_flush_cache, @function
k_flush_cache:
    mfc0    $t3, $12
    lui     $t4, 0xFFFE
    li      $t0, 0x00000804
    sw      $t0, 0x0130($t4)        # tag test mode, I-cache on
    lui     $t0, 0x0001
    mtc0    $t0, $12                # isolate the cache, interrupts off
    nop
    nop
    move    $t1, $zero
    li      $t2, 0x1000
1:  sw      $zero, 0($t1)           # one store per line clears its tag
    addiu   $t1, $t1, 16
    bne     $t1, $t2, 1b
    nop
    mtc0    $zero, $12
    nop
    li      $t0, 0x00000800
    sw      $t0, 0x0130($t4)
    lui     $t0, 0x0001
    mtc0    $t0, $12
    nop
    nop
    move    $t1, $zero
2:  sw      $zero, 0($t1)           # clear every cached word
    addiu   $t1, $t1, 4
    bne     $t1, $t2, 2b
    nop
    mtc0    $zero, $12
    nop
    lui     $t0, 0xA000
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    lw      $zero, 0($t0)
    li      $t0, 0x0001E988
    sw      $t0, 0x0130($t4)
    mtc0    $t3, $12
    jr      $ra
    nop
    .size k_flush_cache, . - k_flush_cache

# setjmp (A(13h)) and longjmp (A(14h)) with the kernel's 0x30-byte buffer.
    .globl k_setjmp
    .type k_setjmp, @function
k_setjmp:
    sw      $ra, JB_RA($a0)
    sw      $sp, JB_SP($a0)
    sw      $fp, JB_FP($a0)
    sw      $s0, JB_S0+0x00($a0)
    sw      $s1, JB_S0+0x04($a0)
    sw      $s2, JB_S0+0x08($a0)
    sw      $s3, JB_S0+0x0C($a0)
    sw      $s4, JB_S0+0x10($a0)
    sw      $s5, JB_S0+0x14($a0)
    sw      $s6, JB_S0+0x18($a0)
    sw      $s7, JB_S0+0x1C($a0)
    sw      $gp, JB_GP($a0)
    jr      $ra
    move    $v0, $zero
    .size k_setjmp, . - k_setjmp

    .globl k_longjmp
    .type k_longjmp, @function
k_longjmp:
    lw      $ra, JB_RA($a0)
    lw      $sp, JB_SP($a0)
    lw      $fp, JB_FP($a0)
    lw      $s0, JB_S0+0x00($a0)
    lw      $s1, JB_S0+0x04($a0)
    lw      $s2, JB_S0+0x08($a0)
    lw      $s3, JB_S0+0x0C($a0)
    lw      $s4, JB_S0+0x10($a0)
    lw      $s5, JB_S0+0x14($a0)
    lw      $s6, JB_S0+0x18($a0)
    lw      $s7, JB_S0+0x1C($a0)
    lw      $gp, JB_GP($a0)
    jr      $ra
    move    $v0, $a1
    .size k_longjmp, . - k_longjmp

# Exec's call of a loaded program: k_exec_call(exec a0, arg0 a1, arg1 a2).
# Saves sp, fp, gp, ra, s0 in the record, sets the stack (when s_addr is set)
# and gp, calls pc0(arg0, arg1), restores and returns 1.
    .globl k_exec_call
    .type k_exec_call, @function
k_exec_call:
    sw      $sp, 0x28($a0)
    sw      $fp, 0x2C($a0)
    sw      $gp, 0x30($a0)
    sw      $ra, 0x34($a0)
    sw      $s0, 0x38($a0)
    move    $s0, $a0
    lw      $t0, 0x20($a0)          # s_addr
    lw      $t1, 0x24($a0)          # s_size
    beq     $t0, $zero, 1f
    addu    $t0, $t0, $t1
    move    $sp, $t0
    move    $fp, $t0
1:  lw      $gp, 0x04($a0)
    lw      $t0, 0x00($a0)          # pc0
    move    $a0, $a1
    jalr    $t0
    move    $a1, $a2
    move    $a0, $s0
    lw      $sp, 0x28($a0)
    lw      $fp, 0x2C($a0)
    lw      $gp, 0x30($a0)
    lw      $ra, 0x34($a0)
    lw      $s0, 0x38($a0)
    jr      $ra
    li      $v0, 1
    .size k_exec_call, . - k_exec_call

# GetConf (A(9Dh)): programs decode its first two instructions to find the
# configuration record ({TCB, EVENT, stack}), so they stay lui / lw of
# k_conf + 8.
    .globl k_get_conf
    .type k_get_conf, @function
k_get_conf:
    lui     $t0, %hi(k_conf + 8)
    lw      $t1, %lo(k_conf + 8)($t0)
    la      $t0, k_conf
    sw      $t1, 0($a2)
    lw      $t1, 4($t0)
    lw      $t2, 0($t0)
    sw      $t1, 0($a0)
    jr      $ra
    sw      $t2, 0($a1)
    .size k_get_conf, . - k_get_conf

# Kernel calls made by the kernel's own C code through the real vectors, so
# that anything watching the vectors (0xA0 with t1 = 3Ch) sees them.
    .globl k_vec_putchar
    .type k_vec_putchar, @function
k_vec_putchar:
    li      $t2, 0xA0
    jr      $t2
    li      $t1, 0x3C
    .size k_vec_putchar, . - k_vec_putchar

# Critical sections through SYSCALL 1 and 2.
    .globl k_enter_critical
    .type k_enter_critical, @function
k_enter_critical:
    li      $a0, 1
    syscall
    jr      $ra
    nop
    .size k_enter_critical, . - k_enter_critical

    .globl k_exit_critical
    .type k_exit_critical, @function
k_exit_critical:
    li      $a0, 2
    syscall
    jr      $ra
    nop
    .size k_exit_critical, . - k_exit_critical

    .globl k_change_thread_sys
    .type k_change_thread_sys, @function
k_change_thread_sys:
    move    $a1, $a0
    li      $a0, 3
    syscall
    jr      $ra
    nop
    .size k_change_thread_sys, . - k_change_thread_sys

# Table entries that log themselves: a0 = what (0x100 a slot without a
# function on the console, 0x200 a stub) plus the table's vector, a1 = the
# function number (t1); the result is 0.
.macro SLOT_NOTE name, what
    .globl \name
    .type \name, @function
\name:
    li      $a0, \what
    j       k_slot_note
    move    $a1, $t1
    .size \name, . - \name
.endm
SLOT_NOTE k_unused_a, 0x1A0
SLOT_NOTE k_unused_b, 0x1B0
SLOT_NOTE k_unused_c, 0x1C0
SLOT_NOTE k_stub_a, 0x2A0
SLOT_NOTE k_stub_c, 0x2C0

# PAD_init2 (B(15h)) writes its two unused arguments back to their slots in
# the caller's argument home area, as the console's kernel does.
    .globl k_pad_init2
    .type k_pad_init2, @function
k_pad_init2:
    sw      $a2, 8($sp)
    j       k_pad_init2_args
    sw      $a3, 12($sp)
    .size k_pad_init2, . - k_pad_init2

# GPU_dw (A(46h)) works on its arguments where the caller's frame holds them
# (the four home slots and the fifth argument above them) and leaves y, w, h
# and the advanced source address there.
    .globl k_gpu_dw
    .type k_gpu_dw, @function
k_gpu_dw:
    sw      $a0, 0($sp)
    sw      $a1, 4($sp)
    sw      $a2, 8($sp)
    sw      $a3, 12($sp)
    j       k_gpu_dw_args
    move    $a0, $sp
    .size k_gpu_dw, . - k_gpu_dw
