# Reset code of the layout fixture: copy the two blobs to RAM and call them.
    .section .text.reset, "ax", @progbits
    .globl _reset
    .set noreorder
_reset:
    li      $sp, 0x801FFF00
    la      $a0, __kernel_start
    la      $a1, __kernel_load
    la      $a2, __kernel_end
    jal     copy_words
    nop
    la      $a0, __shell_start
    la      $a1, __shell_load
    la      $a2, __shell_end
    jal     copy_words
    nop
    la      $t0, kernel_main        # 0x500 is out of jal's reach from ROM
    jalr    $t0
    nop
    la      $t0, shell_main
    jalr    $t0
    nop
1:  b       1b
    nop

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
