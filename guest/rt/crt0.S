# Entry of a PS-X EXE built with the guest runtime. The kernel's Exec has set sp
# (and gp from the header, which our code does not use: everything is built
# with -G0). We clear the BSS ourselves too, so a loader that skips it is fine,
# call main(a0, a1) with Exec's arguments and return main's result to Exec.
    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
    .set noreorder
_start:
    la      $t0, __bss_start
    la      $t1, __bss_end
    beq     $t0, $t1, 2f
    nop
1:  sw      $zero, 0($t0)
    addiu   $t0, $t0, 4
    bne     $t0, $t1, 1b
    nop
2:  addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    jal     main
    nop
    lw      $ra, 20($sp)
    addiu   $sp, $sp, 24
    jr      $ra
    nop
    .size _start, . - _start
