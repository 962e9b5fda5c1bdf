# The kernel blob (RAM 0x500 up, copied from ROM offset 0x1E4D4): the call
# dispatchers of the A, B and C tables, the exception handler at 0xC80 with
# the prologue programs patch, ReturnFromException and the exception exit.
# Everything else of the kernel runs from the ROM; calls into it go through
# registers (jalr), since the ROM is out of jal's reach.
#include "kernel.h"

    .set noreorder
    .set noat

    .section .kernel.dispatch, "ax", @progbits

# Dispatchers: t1 = function number; only t0 and t2 are used besides it.
    .globl k_dispatch_a
    .type k_dispatch_a, @function
k_dispatch_a:
    sltiu   $t2, $t1, K_A_COUNT
    beq     $t2, $zero, k_dispatch_bad
    lui     $t0, %hi(0x80000000 + K_A_TABLE)
    addiu   $t0, $t0, %lo(0x80000000 + K_A_TABLE)
    sll     $t2, $t1, 2
    addu    $t0, $t0, $t2
    lw      $t0, 0($t0)
    nop
    jr      $t0
    nop
    .size k_dispatch_a, . - k_dispatch_a

    .globl k_dispatch_b
    .type k_dispatch_b, @function
k_dispatch_b:
    sltiu   $t2, $t1, K_B_COUNT
    beq     $t2, $zero, k_dispatch_bad
    lui     $t0, %hi(k_b_table)
    addiu   $t0, $t0, %lo(k_b_table)
    sll     $t2, $t1, 2
    addu    $t0, $t0, $t2
    lw      $t0, 0($t0)
    nop
    jr      $t0
    nop
    .size k_dispatch_b, . - k_dispatch_b

    .globl k_dispatch_c
    .type k_dispatch_c, @function
k_dispatch_c:
    sltiu   $t2, $t1, K_C_COUNT
    beq     $t2, $zero, k_dispatch_bad
    lui     $t0, %hi(k_c_table)
    addiu   $t0, $t0, %lo(k_c_table)
    sll     $t2, $t1, 2
    addu    $t0, $t0, $t2
    lw      $t0, 0($t0)
    nop
    jr      $t0
    nop
    .size k_dispatch_c, . - k_dispatch_c

# A function number past the end of its table: logged, result 0.
    .type k_dispatch_bad, @function
k_dispatch_bad:
    lui     $t0, %hi(k_unimpl_any)
    addiu   $t0, $t0, %lo(k_unimpl_any)
    jr      $t0
    nop
    .size k_dispatch_bad, . - k_dispatch_bad

# ReturnFromException (B(17h)): resumes the current thread from its TCB (which
# may differ from the one saved on entry: that is a thread switch).
    .globl k_return_from_exception
    .type k_return_from_exception, @function
k_return_from_exception:
    addiu   $k0, $zero, K_TOT
    lw      $k0, TOT_PCB($k0)
    nop
    lw      $k0, 0($k0)
    nop
    addiu   $k0, $k0, 8
    lw      $v0, TCB_HI - 8($k0)
    lw      $v1, TCB_LO - 8($k0)
    mthi    $v0
    mtlo    $v1
    lw      $v0, TCB_SR - 8($k0)
    nop
    mtc0    $v0, $12
    lw      $at, 0x04($k0)
    lw      $v0, 0x08($k0)
    lw      $v1, 0x0C($k0)
    lw      $a0, 0x10($k0)
    lw      $a1, 0x14($k0)
    lw      $a2, 0x18($k0)
    lw      $a3, 0x1C($k0)
    lw      $t0, 0x20($k0)
    lw      $t1, 0x24($k0)
    lw      $t2, 0x28($k0)
    lw      $t3, 0x2C($k0)
    lw      $t4, 0x30($k0)
    lw      $t5, 0x34($k0)
    lw      $t6, 0x38($k0)
    lw      $t7, 0x3C($k0)
    lw      $s0, 0x40($k0)
    lw      $s1, 0x44($k0)
    lw      $s2, 0x48($k0)
    lw      $s3, 0x4C($k0)
    lw      $s4, 0x50($k0)
    lw      $s5, 0x54($k0)
    lw      $s6, 0x58($k0)
    lw      $s7, 0x5C($k0)
    lw      $t8, 0x60($k0)
    lw      $t9, 0x64($k0)
    lw      $k1, 0x6C($k0)
    lw      $gp, 0x70($k0)
    lw      $sp, 0x74($k0)
    lw      $fp, 0x78($k0)
    lw      $ra, 0x7C($k0)
    lw      $k0, TCB_EPC - 8($k0)
    nop
    jr      $k0
    rfe
    .size k_return_from_exception, . - k_return_from_exception

# The exception handler. Its first 0x90 bytes have the layout programs patch:
# reserved words, the current TCB found through the table of tables, at, v0,
# v1 and ra saved, the GTE EPC fix, and two four-word hook slots.
    .section .kernel.handler, "ax", @progbits
    .globl k_exception_handler
    .type k_exception_handler, @function
k_exception_handler:
    nop
    nop
    nop
    nop
    addiu   $k0, $zero, K_TOT
    lw      $k0, TOT_PCB($k0)
    nop
    lw      $k0, 0($k0)
    nop
    addi    $k0, $k0, 8
    sw      $at, 0x04($k0)
    sw      $v0, 0x08($k0)
    mfc0    $v0, $13
    sw      $v1, 0x0C($k0)
    mfc0    $v1, $14
    sw      $ra, 0x7C($k0)
    # An interrupt taken at a GTE command: the command has run, skip it.
    andi    $at, $v0, 0x7C
    bne     $at, $zero, 1f
    nop
    lw      $at, 0($v1)
    nop
    srl     $at, $at, 25
    addiu   $ra, $zero, 0x25
    bne     $at, $ra, 1f
    nop
    addiu   $v1, $v1, 4
1:  sw      $v1, TCB_EPC - 8($k0)
    nop
    # +0x70: early memory-card hook slot.
    nop
    nop
    nop
    nop
    # +0x80: slot for a program's lightgun hook.
    nop
    nop
    nop
    nop
    # +0x90: the rest of the registers.
    sw      $a0, 0x10($k0)
    sw      $a1, 0x14($k0)
    sw      $a2, 0x18($k0)
    sw      $a3, 0x1C($k0)
    sw      $t0, 0x20($k0)
    sw      $t1, 0x24($k0)
    sw      $t2, 0x28($k0)
    sw      $t3, 0x2C($k0)
    sw      $t4, 0x30($k0)
    sw      $t5, 0x34($k0)
    sw      $t6, 0x38($k0)
    sw      $t7, 0x3C($k0)
    sw      $s0, 0x40($k0)
    sw      $s1, 0x44($k0)
    sw      $s2, 0x48($k0)
    sw      $s3, 0x4C($k0)
    sw      $s4, 0x50($k0)
    sw      $s5, 0x54($k0)
    sw      $s6, 0x58($k0)
    sw      $s7, 0x5C($k0)
    sw      $t8, 0x60($k0)
    sw      $t9, 0x64($k0)
    sw      $k1, 0x6C($k0)
    sw      $gp, 0x70($k0)
    sw      $sp, 0x74($k0)
    sw      $fp, 0x78($k0)
    mfhi    $t0
    mflo    $t1
    sw      $t0, TCB_HI - 8($k0)
    sw      $t1, TCB_LO - 8($k0)
    mfc0    $t0, $12
    sw      $v0, TCB_CAUSE - 8($k0)
    sw      $t0, TCB_SR - 8($k0)
    # Kernel exception stack; the chains run in C (irq.c, in the ROM).
    la      $sp, k_exception_stack_top
    la      $t0, k_exception
    jalr    $t0
    nop
    # Exit through the exit buffer (default: ReturnFromException).
    la      $t0, k_exit_buffer
    lw      $t0, 0($t0)
    nop
    lw      $ra, JB_RA($t0)
    lw      $sp, JB_SP($t0)
    lw      $fp, JB_FP($t0)
    lw      $s0, JB_S0+0x00($t0)
    lw      $s1, JB_S0+0x04($t0)
    lw      $s2, JB_S0+0x08($t0)
    lw      $s3, JB_S0+0x0C($t0)
    lw      $s4, JB_S0+0x10($t0)
    lw      $s5, JB_S0+0x14($t0)
    lw      $s6, JB_S0+0x18($t0)
    lw      $s7, JB_S0+0x1C($t0)
    lw      $gp, JB_GP($t0)
    jr      $ra
    li      $v0, 1
    .size k_exception_handler, . - k_exception_handler

# The pad driver block that B(5Bh) points to. Programs treat the address of
# ChangeClearPAD as the base of the console's pad/card driver and patch fixed
# offsets from it: zero words at +0x3D8, +0x4E0, +0x594, +0x9C8 and +0x1988
# (harmless here: those ranges hold no code), the "acknowledge VBlank" flag at
# +0x62C (ChangeClearPAD writes the same word), and they call +0x7A0
# (SetPadOutput), +0x884 (enable pads) and +0x894 (disable pads).
    .section .kernel, "ax", @progbits
    .align 4
    .globl k_pad_block
    .type k_pad_block, @function
k_pad_block:
    lui     $t0, %hi(k_pad_clear_flag)
    jr      $ra
    sw      $a0, %lo(k_pad_clear_flag)($t0)
    .size k_pad_block, . - k_pad_block
    .space  0x62C - (. - k_pad_block)
    .globl k_pad_clear_flag
    .type k_pad_clear_flag, @object
k_pad_clear_flag:
    .word   1
    .space  0x20
    .size k_pad_clear_flag, . - k_pad_clear_flag
    .space  0x7A0 - (. - k_pad_block)
    .type k_set_pad_output, @function
k_set_pad_output:                   # (buf1, size1, buf2, size2)
    lui     $t0, %hi(k_pad_output)
    addiu   $t0, $t0, %lo(k_pad_output)
    sw      $a0, 0($t0)
    jr      $ra
    sw      $a2, 4($t0)
    .size k_set_pad_output, . - k_set_pad_output
    .space  0x884 - (. - k_pad_block)
    .type k_enable_pads, @function
k_enable_pads:
    li      $t1, 1
    lui     $t0, %hi(k_pads_enabled)
    jr      $ra
    sw      $t1, %lo(k_pads_enabled)($t0)
    .size k_enable_pads, . - k_enable_pads
    .space  0x894 - (. - k_pad_block)
    .type k_disable_pads, @function
k_disable_pads:
    lui     $t0, %hi(k_pads_enabled)
    jr      $ra
    sw      $zero, %lo(k_pads_enabled)($t0)
    .size k_disable_pads, . - k_disable_pads
    .space  0x198C - (. - k_pad_block)
