# ROM code of the test ROM that stands in for our BIOS while the generator and
# the compiled BIOS path are built. Code sits at the addresses the compiled
# BIOS tests name; .org pads with zero words (NOPs) in between.
    .set noreorder
    .set noat
    .section .text.reset, "ax", @progbits
    .globl _reset
_reset:
    # The four reset words the trace test pins.
    lui     $t0, 0x0013
    ori     $t0, $t0, 0x243F
    lui     $at, 0x1F80
    sw      $t0, 0x1010($at)
    lui     $sp, 0x801F
    ori     $sp, $sp, 0xFF00
    j       boot
    nop

    .org 0x84
# Copies the shell and the kernel into RAM, starts the kernel, calls the shell
# and stops with BREAK.
boot:
    addiu   $sp, $sp, -16
    la      $a0, __shell_start
    la      $a1, __shell_load
    la      $a2, __shell_end
    jal     copy_words
    nop
    la      $a0, __kernel_start
    la      $a1, __kernel_load
    la      $a2, __kernel_end
    .org 0xF4
    jal     copy_words              # returns to 0xBFC000FC
    nop
    addiu   $t0, $zero, 0x540       # the kernel's init function
    .org 0x110
    jalr    $t0                     # returns to 0xBFC00118
    nop
    lui     $t0, 0x8003             # the shell
    jalr    $t0
    nop
    move    $s0, $v0
    addiu   $sp, $sp, 16
    break   0x7                     # code field 0x1C00

    .org 0x180
# Boot exception vector: return to EPC.
exception_vector:
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .org 0x394
# The ROM's idle loop: a branch to itself.
idle_loop:
    b       idle_loop
    nop

# Small functions the compiled-code tests call one by one (a0, a1 in; v0, v1 out).
    .org 0x1000
op_add:
    add     $v0, $a0, $a1
    jr      $ra
    nop
    .org 0x1010
op_sw:
    sw      $a1, 0($a0)
    jr      $ra
    nop
    .org 0x1020
op_div:
    div     $zero, $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop
    .org 0x1040
op_divu:
    divu    $zero, $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop
    .org 0x1060
op_rfe:
    rfe
    jr      $ra
    nop
    .org 0x1070
op_break:
    .word   0x00048D0D              # break with code 0x1234
    .org 0x1080
# Branches on the values read before the delay slot changes a0.
op_branch_capture:
    beq     $a0, $a1, 1f
    addiu   $a0, $a0, 1
    addiu   $v0, $zero, 1
    jr      $ra
    nop
1:  addiu   $v0, $zero, 2
    jr      $ra
    nop
    .org 0x10C0
op_lwl:
    lwl     $v0, 0($a0)
    jr      $ra
    nop
    .org 0x10D0
op_lwr:
    lwr     $v0, 0($a0)
    jr      $ra
    nop
    .org 0x10E0
op_swl:
    swl     $a1, 0($a0)
    jr      $ra
    nop
    .org 0x10F0
op_swr:
    swr     $a1, 0($a0)
    jr      $ra
    nop
    .org 0x1100
op_mult:
    mult    $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop
    .org 0x1120
op_syscall:
    syscall
    addiu   $v0, $v0, 1
    jr      $ra
    nop
    .org 0x1140
op_sub:
    sub     $v0, $a0, $a1
    jr      $ra
    nop
    .org 0x1150
op_lh:
    lh      $v0, 0($a0)
    jr      $ra
    nop

    .org 0x1160
# rom_runs(a0 = passes, a1 = word address): a load, then straight runs of
# effect-free words, one ending in the loop's branch.
op_rom_runs:
1:  lw      $t0, 0($a1)
    addiu   $t3, $t3, 1
    addu    $v0, $v0, $t0
    sll     $t1, $v0, 2
    xor     $v1, $v1, $t1
    addiu   $a0, $a0, -1
    bne     $a0, $zero, 1b
    ori     $t2, $a0, 7
    beq     $a1, $zero, 2f
    addiu   $v1, $v1, 3
    addiu   $v1, $v1, 5
    jr      $ra
    nop
2:  jr      $ra
    nop

    .org 0x11A0
# rom_memory(a0 = passes, a1 = a counter word, a2 = a halfword): a delay loop
# on a counter kept in memory, with halfword and byte accesses, a load right
# after a load, and a byte load and a port read the words after them follow
# quietly, as the BIOS's own loops keep theirs on the stack.
op_rom_memory:
    lui     $t4, 0x1F80
    addiu   $t2, $zero, 3
    sw      $zero, 0($a1)
1:  lw      $v0, 0($a1)
    nop
    slt     $t0, $v0, $a0
    bne     $t0, $zero, 2f
    nop
    sh      $v0, 0($a2)
    lhu     $v1, 0($a2)
    jr      $ra
    addu    $v1, $v1, $t2
2:  lw      $v0, 0($a1)
    lh      $t1, 0($a2)
    lbu     $t3, 1($a2)
    lw      $t5, 0x1070($t4)
    addiu   $v0, $v0, 1
    sb      $v0, 0($a2)
    sw      $v0, 0($a1)
    addu    $t2, $t2, $t3
    b       1b
    addu    $t2, $t2, $t1

    .org 0x1200
# rom_count(a0 = the counter's start, a1 = the counter's word): the BIOS's
# counted delay loop, `for (volatile int i = a0; i < 16; ++i) {}`.
op_rom_count:
    sw      $a0, 0($a1)
1:  lw      $v0, 0($a1)
    nop
    slti    $v0, $v0, 16
    bne     $v0, $zero, 2f
    nop
    jr      $ra
    nop
2:  lw      $v0, 0($a1)
    nop
    addiu   $v0, $v0, 1
    sw      $v0, 0($a1)
    b       1b
    nop

    .org 0x1240
# rom_count_unsigned(a0, a1): the same loop with an unsigned compare with
# 100, a step of 7 and a register of its own for each value.
op_rom_count_unsigned:
    sw      $a0, 0($a1)
1:  lw      $v1, 0($a1)
    nop
    sltiu   $t0, $v1, 100
    bne     $t0, $zero, 2f
    nop
    jr      $ra
    nop
2:  lw      $t1, 0($a1)
    nop
    addiu   $t2, $t1, 7
    sw      $t2, 0($a1)
    b       1b
    nop

    .org 0x1280
# rom_count_negative(a0, a1): the loop with a signed compare with -16, a
# step of 3, and the head's and the body's loads into the same register.
op_rom_count_negative:
    sw      $a0, 0($a1)
1:  lw      $t3, 0($a1)
    nop
    slti    $t4, $t3, -16
    bne     $t4, $zero, 2f
    nop
    jr      $ra
    nop
2:  lw      $t3, 0($a1)
    nop
    addiu   $t5, $t3, 3
    sw      $t5, 0($a1)
    b       1b
    nop

    .org 0x12C0
# rom_count_wrap(a0, a1): the loop with an unsigned compare with 0xFFFFFFF0
# and a step of 0x7FFE, whose counter may wrap past the limit to a value
# below it, where the loop goes on.
op_rom_count_wrap:
    sw      $a0, 0($a1)
1:  lw      $v0, 0($a1)
    nop
    sltiu   $v0, $v0, -16
    bne     $v0, $zero, 2f
    nop
    jr      $ra
    nop
2:  lw      $v0, 0($a1)
    nop
    addiu   $v0, $v0, 0x7FFE
    sw      $v0, 0($a1)
    b       1b
    nop

    .org 0x1300
# rom_xfer(a0 = a byte, a1 = the acknowledge's word): the BIOS's byte
# exchange with the pad port, its three counted polls of the port's status:
# the transmitter ready (bit 0), the byte received (bit 1), then the
# acknowledge (bit 9), its exit the fall-through. v0 the byte received.
op_rom_xfer:
    li      $v1, 1024
    lui     $a2, 0x1F80
1:  lw      $v0, 0x1044($a2)
    nop
    andi    $v0, $v0, 0x1
    bnez    $v0, 2f
    addiu   $v1, $v1, -1
    bnez    $v1, 1b
    nop
2:  lui     $v0, 0x1F80
    sb      $a0, 0x1040($v0)
    li      $v1, 1024
    lui     $a0, 0x1F80
3:  lw      $v0, 0x1044($a0)
    nop
    andi    $v0, $v0, 0x2
    bnez    $v0, 4f
    addiu   $v1, $v1, -1
    bnez    $v1, 3b
    nop
4:  lui     $v0, 0x1F80
    lbu     $v0, 0x1040($v0)
    li      $v1, 64
    andi    $v0, $v0, 0xFF
    sw      $zero, 0($a1)
    lui     $a0, 0x1F80
5:  lw      $a2, 0x1044($a0)
    nop
    andi    $a2, $a2, 0x200
    beqz    $a2, 6f
    addiu   $v1, $v1, -1
    li      $v1, 1
    jr      $ra
    sw      $v1, 0($a1)
6:  bnez    $v1, 5b
    nop
    jr      $ra
    nop

    .org 0x1400
# rom_poll_set(a0 = the counter): a counted poll that goes on while the
# status's transmitter-ready bit is set, the masked value in a register of
# its own; v0 1 when the bit cleared, 0 when the counter ran out.
op_rom_poll_set:
    lui     $t4, 0x1F80
    move    $v1, $a0
1:  lw      $t5, 0x1044($t4)
    nop
    andi    $t6, $t5, 0x1
    bnez    $t6, 2f
    addiu   $v1, $v1, -1
    jr      $ra
    li      $v0, 1
2:  bnez    $v1, 1b
    nop
    jr      $ra
    move    $v0, $zero

    .org 0x1480
# direct_call(a0 = where the callee leaves + 1, 0: its return address): v0
# 1, calls direct_leaf (v0 + 2), and adds 0x100 to v0 at the return address.
# Both are ROM functions, so the compiled call may be made directly.
op_direct_call:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     op_direct_leaf
    addiu   $v0, $zero, 1
    lw      $ra, 4($sp)
    addiu   $v0, $v0, 0x100
    jr      $ra
    addiu   $sp, $sp, 8

    .org 0x14C0
op_direct_leaf:
    beqz    $a0, 1f
    addiu   $v0, $v0, 2
    addiu   $t0, $a0, -1
    jr      $t0
    nop
1:  jr      $ra
    nop

    .org 0x1500
# direct_nest(a0 = the depth): calls itself a0 times; v0 + 1 a call, v1 the
# sum of the depths (a0 + ... + 1).
op_direct_nest:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    sw      $a0, 0($sp)
    beqz    $a0, 1f
    addiu   $a0, $a0, -1
    jal     op_direct_nest
    addiu   $v0, $v0, 1
    lw      $a0, 0($sp)
    nop
    addu    $v1, $v1, $a0
1:  lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

    .org 0x1580
# rom_step(a0 = the passes): a loop whose step is a block of one word that
# runs straight on into the block of the loop's branch, as the kernel's
# event scan steps to its next block; v0 the passes, v1 3 a head, t0 7 a
# branch.
op_rom_step:
    move    $v0, $zero
1:  addiu   $v1, $v1, 3
    beq     $v0, $a0, 3f
    nop
    addiu   $v0, $v0, 1
3:  bne     $v0, $a0, 1b
    addiu   $t0, $t0, 7
    jr      $ra
    nop

    .org 0x1600
# rom_fetch_ends(a0 = passes): straight runs that end on a word the exact
# form makes, whose fetch the run takes: a store to I_STAT through a port
# base each pass (it acknowledges the lines t1 leaves clear; none is raised),
# and a BREAK (code 0x55) after the last pass.
op_rom_fetch_ends:
    lui     $t4, 0x1F80
1:  addiu   $t0, $t0, 1
    addu    $v0, $v0, $t0
    sll     $t1, $v0, 1
    sw      $t1, 0x1070($t4)
    addiu   $a0, $a0, -1
    bne     $a0, $zero, 1b
    addiu   $v1, $v1, 3
    addiu   $t2, $t2, 1
    xor     $t3, $t2, $v0
    .word   0x0000154D              # break with code 0x55
    jr      $ra
    nop

    .org 0x9108
# copy_words(dst a0, src a1, dst_end a2)
copy_words:
    beq     $a0, $a2, 2f
    nop
1:  lw      $t0, 0($a1)
    addiu   $a1, $a1, 4
    sw      $t0, 0($a0)
    addiu   $a0, $a0, 4
    bne     $a0, $a2, 1b
    nop
2:  jr      $ra
    nop
