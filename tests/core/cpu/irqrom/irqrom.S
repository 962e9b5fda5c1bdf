# A ROM that counts interrupts: it installs an exception stub whose first two
# words (lui k0 / addiu k0) name the handler below, enables the lines the test
# put at 0x80000408 in I_MASK, turns interrupts on, calls the routine whose
# address the test put at 0x80000410 (none when 0), and spins until the count
# at 0x80000400 reaches the target at 0x80000404; then it returns (jr ra with
# ra = 0 ends the dispatch). The handler ORs I_STAT into 0x8000040C,
# acknowledges every line, counts, and returns through RFE. Two more routines
# run guest threads (entered from their TCBs) and DMA transfers.
#
# The handler's behaviour word at 0x80000440: bit 0 acknowledges nothing;
# bit 1 opens a window with interrupts enabled inside the handler (two
# transfers, so two safe points); bit 2 writes 0xDEAD0000 into s3. It keeps
# its depth at 0x80000444, the deepest at 0x80000448, the EPC of each depth
# from 0x80000490, and for delivery n (n < 8) root counter 2 at entry and at
# exit at 0x80000450 + 8n and 0x80000454 + 8n. (The parameter block sits
# above the kernel's own words at 0x108..0x117.)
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
    lw      $t0, 0x408($t1)
    sw      $t0, 0x1074($t2)        # I_MASK
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12                # IEc and IM2
    lw      $t4, 0x410($t1)
    nop
    beq     $t4, $zero, wait
    nop
    jalr    $t4
    nop
    lui     $t1, 0x8000
    or      $ra, $zero, $zero       # the run ends when the spin returns
wait:
    lw      $t0, 0x400($t1)
    lw      $t3, 0x404($t1)
    nop
    bne     $t0, $t3, wait
    nop
    mtc0    $zero, $12
    nop
    jr      $ra
    nop

    .org 0x400
handler:
    lui     $k0, 0x8000
    lw      $k1, 0x444($k0)         # depth
    nop
    addiu   $k1, $k1, 1
    sw      $k1, 0x444($k0)
    lw      $at, 0x448($k0)
    nop
    sltu    $at, $at, $k1
    beq     $at, $zero, 1f
    nop
    sw      $k1, 0x448($k0)         # deepest so far
1:  sll     $k1, $k1, 2
    addu    $k1, $k1, $k0
    mfc0    $at, $14
    nop
    sw      $at, 0x48C($k1)         # EPC of this depth
    lw      $k1, 0x400($k0)
    nop
    andi    $k1, $k1, 7
    sll     $k1, $k1, 3
    addu    $k1, $k1, $k0
    lui     $at, 0x1F80
    lw      $at, 0x1120($at)        # root counter 2 at entry
    nop
    sw      $at, 0x450($k1)
    lw      $k1, 0x440($k0)         # behaviour
    nop
    andi    $at, $k1, 4
    beq     $at, $zero, 2f
    nop
    lui     $s3, 0xDEAD
2:  andi    $at, $k1, 2
    beq     $at, $zero, 3f
    nop
    mfc0    $at, $12                # interrupts on inside the handler
    nop
    ori     $at, $at, 1
    mtc0    $at, $12
    nop
    b       4f
    nop
4:  b       5f
    nop
5:  mfc0    $at, $12                # and off again
    nop
    srl     $at, $at, 1
    sll     $at, $at, 1
    mtc0    $at, $12
    nop
3:  lui     $at, 0x1F80
    lw      $k1, 0x1070($at)        # I_STAT
    lw      $at, 0x40C($k0)
    nop
    or      $at, $at, $k1
    sw      $at, 0x40C($k0)
    lw      $k1, 0x440($k0)
    nop
    andi    $k1, $k1, 1
    bne     $k1, $zero, 6f
    nop
    lui     $at, 0x1F80
    sw      $zero, 0x1070($at)      # acknowledge every line
6:  lw      $k1, 0x400($k0)
    nop
    andi    $k1, $k1, 7
    sll     $k1, $k1, 3
    addu    $k1, $k1, $k0
    lui     $at, 0x1F80
    lw      $at, 0x1120($at)        # root counter 2 at exit
    nop
    sw      $at, 0x454($k1)
    lw      $k1, 0x400($k0)
    nop
    addiu   $k1, $k1, 1
    sw      $k1, 0x400($k0)
    lw      $k1, 0x444($k0)
    nop
    sll     $at, $k1, 2
    addu    $at, $at, $k0
    lw      $at, 0x48C($at)         # this depth's EPC
    addiu   $k1, $k1, -1
    sw      $k1, 0x444($k0)
    jr      $at
    rfe

# Two threads take turns through ChangeThread: each appends its letter plus
# its step to the log at 0x80000424 (count at 0x80000420), three times. The
# TCBs of A and B are at 0x80000414 and 0x80000418.
    .org 0x600
thread_a:
    ori     $s1, $zero, 0xA0
    lui     $t1, 0x8000
    lw      $s2, 0x418($t1)
    b       thread_loop
    nop
thread_b:
    ori     $s1, $zero, 0xB0
    lui     $t1, 0x8000
    lw      $s2, 0x414($t1)
thread_loop:
    sltiu   $t0, $s0, 3
    beq     $t0, $zero, thread_done
    nop
    lui     $t1, 0x8000
    lw      $t2, 0x420($t1)
    nop
    sll     $t3, $t2, 2
    addu    $t3, $t3, $t1
    addu    $t4, $s1, $s0
    sw      $t4, 0x424($t3)
    addiu   $t2, $t2, 1
    sw      $t2, 0x420($t1)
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

# Raises the DMA line once through DICR's force bit.
    .org 0xA00
force_dma_irq:
    lui     $t2, 0x1F80
    ori     $t0, $zero, 0x8000
    sw      $t0, 0x10F4($t2)
    jr      $ra
    nop
