# A ROM that counts interrupts: it installs an exception stub whose first two
# words (lui k0 / addiu k0) name the handler below, enables the lines the test
# put at 0x80000108 in I_MASK, turns interrupts on, calls the routine whose
# address the test put at 0x80000110 (none when 0), and spins until the count
# at 0x80000100 reaches the target at 0x80000104; then it returns (jr ra with
# ra = 0 ends the dispatch). The handler ORs I_STAT into 0x8000010C,
# acknowledges every line, counts, and returns through RFE. Two more routines
# run guest threads (entered from their TCBs) and DMA transfers.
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
    lw      $t4, 0x110($t1)
    nop
    beq     $t4, $zero, wait
    nop
    jalr    $t4
    nop
    lui     $t1, 0x8000
    or      $ra, $zero, $zero       # the run ends when the spin returns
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

# Two threads take turns through ChangeThread: each appends its letter plus
# its step to the log at 0x80000124 (count at 0x80000120), three times. The
# TCBs of A and B are at 0x80000114 and 0x80000118.
    .org 0x600
thread_a:
    ori     $s1, $zero, 0xA0
    lui     $t1, 0x8000
    lw      $s2, 0x118($t1)
    b       thread_loop
    nop
thread_b:
    ori     $s1, $zero, 0xB0
    lui     $t1, 0x8000
    lw      $s2, 0x114($t1)
thread_loop:
    sltiu   $t0, $s0, 3
    beq     $t0, $zero, thread_done
    nop
    lui     $t1, 0x8000
    lw      $t2, 0x120($t1)
    nop
    sll     $t3, $t2, 2
    addu    $t3, $t3, $t1
    addu    $t4, $s1, $s0
    sw      $t4, 0x124($t3)
    addiu   $t2, $t2, 1
    sw      $t2, 0x120($t1)
    addiu   $s0, $s0, 1
    jal     change_thread
    move    $a1, $s2
    b       thread_loop
    nop
thread_done:
    jr      $zero
    nop

change_thread:
    ori     $a0, $zero, 3
    syscall
    jr      $ra
    nop

# Clears a four-entry ordering table at 0x80002000 by DMA, links a one-word
# packet at 0x80003000 into its last entry and sends the table to the GPU as
# a linked list.
    .org 0x800
dma_routine:
    lui     $t2, 0x1F80
    lui     $t0, 0x0800
    ori     $t0, $t0, 0x0800
    sw      $t0, 0x10F0($t2)        # DPCR: channels 2 and 6
    lui     $t0, 0x00C4
    sw      $t0, 0x10F4($t2)        # DICR: master, channels 2 and 6
    lui     $t0, 0x8000
    ori     $t0, $t0, 0x200C
    sw      $t0, 0x10E0($t2)        # OTC MADR
    ori     $t0, $zero, 4
    sw      $t0, 0x10E4($t2)        # OTC BCR
    lui     $t0, 0x1100
    ori     $t0, $t0, 0x0002
    sw      $t0, 0x10E8($t2)        # OTC CHCR: start
    lui     $t1, 0x8000
    ori     $t0, $zero, 0x3000
    sw      $t0, 0x200C($t1)        # last entry -> packet
    lui     $t0, 0x0100
    ori     $t0, $t0, 0x2008
    sw      $t0, 0x3000($t1)        # packet: one word, then the next entry
    lui     $t0, 0xE100
    ori     $t0, $t0, 0x0123
    sw      $t0, 0x3004($t1)
    lui     $t0, 0x8000
    ori     $t0, $t0, 0x200C
    sw      $t0, 0x10A0($t2)        # GPU MADR
    sw      $zero, 0x10A4($t2)      # GPU BCR
    lui     $t0, 0x0100
    ori     $t0, $t0, 0x0401
    sw      $t0, 0x10A8($t2)        # GPU CHCR: linked list from RAM
    jr      $ra
    nop
