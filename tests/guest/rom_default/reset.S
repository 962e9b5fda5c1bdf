# Reset code for the default ROM layout: copy .data from ROM to RAM, clear the
# BSS, call main, then stay.
    .section .text.reset, "ax", @progbits
    .globl _reset
    .set noreorder
_reset:
    li      $sp, 0x801FFF00
    la      $t0, __data_start
    la      $t1, __data_end
    la      $t2, __data_load
    beq     $t0, $t1, 2f
    nop
1:  lw      $t3, 0($t2)
    addiu   $t2, $t2, 4
    sw      $t3, 0($t0)
    addiu   $t0, $t0, 4
    bne     $t0, $t1, 1b
    nop
2:  la      $t0, __bss_start
    la      $t1, __bss_end
    beq     $t0, $t1, 4f
    nop
3:  sw      $zero, 0($t0)
    addiu   $t0, $t0, 4
    bne     $t0, $t1, 3b
    nop
4:  jal     main
    nop
5:  b       5b
    nop
