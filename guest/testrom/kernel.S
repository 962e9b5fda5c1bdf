# The test ROM's kernel: stored at ROM offset 0x1E4D4, copied to RAM 0x500 up
# to 0x4BA0 and run there.
    .set noreorder
    .set noat
    .section .kernel.head, "ax", @progbits
    .org 0x40
# [0x540, 0x6F8): counts a loop whose head is the mid-function entry 0x548,
# then installs the A0h/B0h/C0h trampolines at RAM 0xA0.
kernel_init:
    addiu   $t1, $zero, 3
    addiu   $sp, $sp, -16
1:  addiu   $t1, $t1, -1            # 0x548
    bne     $t1, $zero, 1b
    nop
    addiu   $a0, $zero, 0xA0
    la      $a1, tramp_template
    addiu   $a2, $zero, 0xD0
2:  lw      $t0, 0($a1)
    addiu   $a1, $a1, 4
    sw      $t0, 0($a0)
    addiu   $a0, $a0, 4
    bne     $a0, $a2, 2b
    nop
    addiu   $sp, $sp, 16
    .org 0x1F0
    jr      $ra
    nop

# 0x6F8: A0h functions: v0 = (t1 + 0x100) * 2
a0_handler:
    addiu   $v0, $t1, 0x100
    sll     $v0, $v0, 1
    jr      $ra
    nop
    .org 0x20C
# 0x70C: B0h functions: v0 = t1 * 2
b0_handler:
    addu    $v0, $t1, $t1
    jr      $ra
    nop
    .org 0x274
# 0x774: C0h functions: v0 = t1 + a0
c0_handler:
    addu    $v0, $t1, $a0
    jr      $ra
    nop

    .org 0x300
# 0x800: a compute loop without I/O: v0 = a mix of 1..a0.
kernel_sum:
    move    $v0, $zero
1:  addu    $v0, $v0, $a0
    xor     $t2, $v0, $a0
    sll     $t3, $t2, 3
    subu    $v0, $v0, $t3
    addiu   $a0, $a0, -1
    bne     $a0, $zero, 1b
    nop
    jr      $ra
    nop

    .org 0x340
# 0x840: a load whose window later instructions use up.
op_load_window:
    lw      $t0, 0($a0)
    addiu   $t2, $t2, 1
    addiu   $t3, $t3, 1
    addiu   $t4, $t4, 1
    addiu   $t5, $t5, 1
    addiu   $t6, $t6, 1
    addiu   $t7, $t7, 1
    addu    $t8, $t0, $t0
    addiu   $t9, $t9, 1
    jr      $ra
    nop

    .org 0x400
# The trampoline template copied to 0xA0, 0xB0 and 0xC0.
tramp_template:
    lui     $t0, 0
    addiu   $t0, $t0, 0x6F8
    jr      $t0
    nop
    addiu   $t0, $zero, 0x70C
    jr      $t0
    nop
    nop
    lui     $t0, 0
    addiu   $t0, $t0, 0x774
    jr      $t0
    nop

    .org 0x480
# 0x980: six word stores in a row through a0 (t1, t2, t3, the word at a1,
# t4, t1), as the exception entry saves the registers it interrupted; the
# load before them leaves its window to the stores' ticks.
kernel_save:
    lw      $t0, 0($a1)
    sw      $t1, 0($a0)
    sw      $t2, 4($a0)
    sw      $t3, 8($a0)
    sw      $t0, 12($a0)
    sw      $t4, 16($a0)
    sw      $t1, 20($a0)
    jr      $ra
    nop

    .org 0x41A0
# 0x46A0: enterable, but no code.
    .type   nocode_word, @object
    .size   nocode_word, 4
nocode_word:
    .word   0xFFFFFFFF
    .org 0x469C
    .word   0
