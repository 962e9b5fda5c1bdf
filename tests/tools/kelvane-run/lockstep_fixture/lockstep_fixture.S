# The lockstep divergence fixture. main copies a small loop to RAM above the
# game's image and jumps there; the loop runs in the interpreter, so each of
# its calls is a compiled game dispatch that the function verification arms:
#   v = lf_sum(i, 7)       the sum stays in a register
#   lf_store(&lf_cell, v, 3)  stores its second argument
# Two builds alter the generated C of one instruction each (see alter_unit.cmakescript).
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    la      $t0, lf_loop
    la      $t1, lf_loop_end
    lui     $t2, 0x8010
1:  lw      $t3, 0($t0)
    addiu   $t0, $t0, 4
    sw      $t3, 0($t2)
    bne     $t0, $t1, 1b
    addiu   $t2, $t2, 4
    lui     $t2, 0x8010
    jr      $t2
    nop
    .size main, . - main

# Copied to 0x80100000; only relative branches and absolute jumps inside.
lf_loop:
    move    $s0, $zero
2:  move    $a0, $s0
    jal     lf_sum
    li      $a1, 7
    la      $a0, lf_cell
    move    $a1, $v0
    jal     lf_store
    li      $a2, 3
    b       2b
    addiu   $s0, $s0, 1
lf_loop_end:

    .globl lf_sum
    .type lf_sum, @function
lf_sum:
    move    $t8, $a0
    addu    $t9, $t8, $a1       # the ADDU one build emits as SUBU
    jr      $ra
    move    $v0, $t9
    .size lf_sum, . - lf_sum

    .globl lf_store
    .type lf_store, @function
lf_store:
    move    $t9, $a0
    move    $t8, $a1
    sw      $t8, 0($t9)         # the store one build makes of another register
    jr      $ra
    nop
    .size lf_store, . - lf_store

    .data
    .globl lf_cell
lf_cell:
    .word 0
