# dt_pgxp(out): the data movement the precision-geometry shadow follows. An
# RTPT projects a triangle; SWC2 stores its screen words into a GP0-style
# packet; the words are moved into two more packets through LW/SW, ADDIU,
# ANDI, SRA and SLL by 16, OR, and LH/SH; an MVMVA runs on a projected word
# as its vector. Layout of out (words): 0-3 packet A (command, SXY0-SXY2),
# 4-7 packet B (command, the moved words), 8-9 packet C (command, a word
# rebuilt from halves), 10-12 IR1-IR3 of the MVMVA, 13 IR1 by SH (low half).
# Returns IR1.
    .set noreorder
    .set noat
    .text

    .globl dt_pgxp
dt_pgxp:
    li      $t0, 0x01000F00     # RT11 0x0F00, RT12 0x0100
    ctc2    $t0, $0
    li      $t0, 0xFF000200     # RT13 0x0200, RT21 -0x0100
    ctc2    $t0, $1
    li      $t0, 0x00800F80     # RT22 0x0F80, RT23 0x0080
    ctc2    $t0, $2
    li      $t0, 0xFF80FE00     # RT31 -0x0200, RT32 -0x0080
    ctc2    $t0, $3
    li      $t0, 0x0F00         # RT33
    ctc2    $t0, $4
    li      $t0, 10             # TRX, TRY, TRZ
    ctc2    $t0, $5
    li      $t0, -20
    ctc2    $t0, $6
    li      $t0, 600
    ctc2    $t0, $7
    li      $t0, 160 << 16      # OFX, OFY, H
    ctc2    $t0, $24
    li      $t0, 120 << 16
    ctc2    $t0, $25
    li      $t0, 300
    ctc2    $t0, $26
    li      $t0, 0x001EFFCE     # V0 (-50, 30, 40)
    mtc2    $t0, $0
    li      $t0, 40
    mtc2    $t0, $1
    li      $t0, 0xFFE70050     # V1 (80, -25, -30)
    mtc2    $t0, $2
    li      $t0, -30
    mtc2    $t0, $3
    li      $t0, 0x0046000F     # V2 (15, 70, 10)
    mtc2    $t0, $4
    li      $t0, 10
    mtc2    $t0, $5
    nop
    nop
    .word   0x4A280030          # RTPT, sf

    # Packet A: the projected words as the GTE stores them.
    li      $t0, 0x20808080
    sw      $t0, 0($a0)
    swc2    $12, 4($a0)
    swc2    $13, 8($a0)
    swc2    $14, 12($a0)

    # Packet B: the same vertices moved through the CPU.
    sw      $t0, 16($a0)
    lw      $t1, 4($a0)
    nop
    sw      $t1, 20($a0)        # a plain copy
    lw      $t2, 8($a0)
    nop
    addiu   $t3, $t2, 0         # a move
    sw      $t3, 24($a0)
    lw      $t4, 12($a0)
    nop
    andi    $t5, $t4, 0x7FF     # x, 11 bits
    sra     $t6, $t4, 16        # y down
    sll     $t6, $t6, 16        # and back up
    or      $t7, $t6, $t5
    sw      $t7, 28($a0)

    # Packet C: a word rebuilt from its two halves.
    li      $t0, 0x20404040
    sw      $t0, 32($a0)
    lh      $t1, 4($a0)
    lh      $t2, 6($a0)
    nop
    sh      $t1, 36($a0)
    sh      $t2, 38($a0)

    # MVMVA of the rotation times a projected word as V0 (VZ0 = 0), no
    # translation.
    lw      $t3, 4($a0)
    nop
    mtc2    $t3, $0
    mtc2    $zero, $1
    nop
    nop
    .word   0x4A486012          # MVMVA sf, RT, V0, no translation
    mfc2    $t1, $9
    mfc2    $t2, $10
    mfc2    $t3, $11
    nop
    sw      $t1, 40($a0)
    sw      $t2, 44($a0)
    sw      $t3, 48($a0)
    sh      $t1, 52($a0)
    jr      $ra
    move    $v0, $t1
