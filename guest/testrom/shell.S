# The test ROM's shell: stored at ROM offset 0xA500, copied to 0x80030000 and
# called by the boot code; calls through the three trampolines and the
# kernel's compute loop, and returns v0 = 0.
    .set noreorder
    .set noat
    .section .shell.head, "ax", @progbits
shell_main:
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    addiu   $t1, $zero, 0x3C
    jal     0xA0
    nop
    move    $s1, $v0
    addiu   $t1, $zero, 0x17
    jal     0xB0
    nop
    move    $s2, $v0
    addiu   $t1, $zero, 5
    addiu   $a0, $zero, 7
    jal     0xC0
    nop
    move    $s3, $v0
    addiu   $a0, $zero, 100
    addiu   $t0, $zero, 0x800
    jalr    $t0
    nop
    move    $s4, $v0
    lw      $ra, 12($sp)
    addiu   $sp, $sp, 16
    jr      $ra
    move    $v0, $zero
