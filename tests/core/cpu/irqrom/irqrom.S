# A ROM that counts interrupts: it installs an exception stub whose first two
# words (lui k0 / addiu k0) name the handler below, enables the lines the test
# put at 0x80000108 in I_MASK, turns interrupts on and spins until the count
# at 0x80000100 reaches the target at 0x80000104; then it returns (jr ra with
# ra = 0 ends the dispatch). The handler ORs I_STAT into 0x8000010C,
# acknowledges every line, counts, and returns through RFE.
    .set noreorder
    .set noat
    .section .text.reset, "ax", @progbits
    .globl _reset
_reset:
    lui     $sp, 0x801F
    ori     $sp, $sp, 0xFF00
    lui     $t1, 0x8000
    lui     $t0, 0x3C1A             # lui k0, 0xBFC0
    ori     $t0, $t0, 0xBFC0
    sw      $t0, 0x80($t1)
    lui     $t0, 0x275A             # addiu k0, k0, 0x0400
    ori     $t0, $t0, 0x0400
    sw      $t0, 0x84($t1)
    lui     $t2, 0x1F80
    lw      $t0, 0x108($t1)
    sw      $t0, 0x1074($t2)        # I_MASK
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12                # IEc and IM2
    nop
wait:
    lw      $t0, 0x100($t1)
    lw      $t3, 0x104($t1)
    nop
    bne     $t0, $t3, wait
    nop
    mtc0    $zero, $12
    nop
    jr      $ra
    nop

    .org 0x400
handler:
    lui     $k0, 0x1F80
    lw      $k1, 0x1070($k0)        # I_STAT
    sw      $zero, 0x1070($k0)      # acknowledge every line
    lui     $k0, 0x8000
    lw      $at, 0x10C($k0)
    nop
    or      $at, $at, $k1
    sw      $at, 0x10C($k0)
    lw      $k1, 0x100($k0)
    nop
    addiu   $k1, $k1, 1
    sw      $k1, 0x100($k0)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe
