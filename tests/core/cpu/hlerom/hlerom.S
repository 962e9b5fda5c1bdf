# A ROM for the BIOS call hook, the cycle scale and the idle skip. The reset
# code installs an exception stub naming the interrupt handler below, calls
# the routine whose address the test put at 0x80000200, and returns (jr ra
# with ra = 0 ends the dispatch). Cells at 0x80000200..: routine, VBlank
# count, target count, I_MASK value, loop count, results from 0x220.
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
    lw      $t4, 0x200($t1)
    nop
    jalr    $t4
    nop
    or      $ra, $zero, $zero
    jr      $ra
    nop

# Enables the lines at 0x8000020C and interrupts, then counts loop
# iterations in s0 until the VBlank count reaches the target; stores s0.
    .org 0x100
count_loop:
    lui     $t1, 0x8000
    lui     $t2, 0x1F80
    lw      $t0, 0x20C($t1)
    nop
    sw      $t0, 0x1074($t2)        # I_MASK
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
    or      $s0, $zero, $zero
1:  addiu   $s0, $s0, 1
    lw      $t0, 0x204($t1)
    lw      $t3, 0x208($t1)
    nop
    bne     $t0, $t3, 1b
    nop
    mtc0    $zero, $12
    sw      $s0, 0x210($t1)
    jr      $ra
    nop

# The interrupt handler: acknowledges every line, ORs I_STAT into
# 0x80000214, keeps the EPC and v0 it interrupted at 0x80000218 and
# 0x8000021C, counts at 0x80000204, returns through RFE.
    .org 0x400
irq_handler:
    lui     $k0, 0x1F80
    lw      $k1, 0x1070($k0)
    sw      $zero, 0x1070($k0)
    lui     $k0, 0x8000
    sw      $v0, 0x21C($k0)
    mfc0    $at, $14
    nop
    sw      $at, 0x218($k0)
    lw      $at, 0x214($k0)
    nop
    or      $at, $at, $k1
    sw      $at, 0x214($k0)
    lw      $k1, 0x204($k0)
    nop
    addiu   $k1, $k1, 1
    sw      $k1, 0x204($k0)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

# An event handler: counts its calls at 0x80000280.
    .org 0x600
event_handler:
    lui     $t0, 0x8000
    lw      $t1, 0x280($t0)
    nop
    addiu   $t1, $t1, 1
    sw      $t1, 0x280($t0)
    jr      $ra
    nop

# Event calls through B0h; each result is stored in turn from 0x80000220.
    .macro b0call fn
    ori     $t2, $zero, 0xB0
    jalr    $t2
    ori     $t1, $zero, \fn
    .endm
    .macro result off
    sw      $v0, \off($s2)
    .endm
    .macro class_spec
    lui     $a0, 0xF000
    ori     $a0, $a0, 1
    ori     $a1, $zero, 2
    .endm

    .org 0x800
event_calls:
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    sw      $s0, 8($sp)
    sw      $s1, 4($sp)
    sw      $s2, 0($sp)
    lui     $s2, 0x8000
    class_spec                      # h1: ready on delivery
    ori     $a2, $zero, 0x2000
    b0call  0x08
    result  0x220
    or      $s0, $v0, $zero
    class_spec                      # h2: calls the handler on delivery
    ori     $a2, $zero, 0x1000
    lui     $a3, 0xBFC0
    ori     $a3, $a3, 0x0600
    b0call  0x08
    result  0x224
    or      $s1, $v0, $zero
    or      $a0, $s0, $zero         # not enabled yet: not ready
    b0call  0x0B
    result  0x228
    or      $a0, $s0, $zero
    b0call  0x0C
    result  0x22C
    or      $a0, $s1, $zero
    b0call  0x0C
    class_spec
    b0call  0x07
    result  0x230
    or      $a0, $s0, $zero         # ready once, then enabled again
    b0call  0x0B
    result  0x234
    or      $a0, $s0, $zero
    b0call  0x0B
    result  0x238
    or      $a0, $s0, $zero
    b0call  0x0D
    result  0x23C
    class_spec                      # h1 disabled: only h2's handler runs
    b0call  0x07
    or      $a0, $s0, $zero
    b0call  0x0B
    result  0x240
    or      $a0, $s1, $zero
    b0call  0x09
    result  0x244
    lui     $a0, 0xF100             # a handle past the table's end
    ori     $a0, $a0, 4
    b0call  0x0B
    result  0x248
    lui     $a0, 0xF100
    ori     $a0, $a0, 4
    b0call  0x0C
    result  0x24C
    class_spec                      # fill the table: blocks 1, 2, 3, then none
    b0call  0x08
    result  0x250
    class_spec
    b0call  0x08
    result  0x254
    class_spec
    b0call  0x08
    result  0x258
    class_spec
    b0call  0x08
    result  0x25C
    lw      $s2, 0($sp)
    lw      $s1, 4($sp)
    lw      $s0, 8($sp)
    lw      $ra, 12($sp)
    addiu   $sp, $sp, 16
    jr      $ra
    nop

# The kernel's B0h entry, reached through a trampoline at 0xB0 that the test
# writes: t1 goes to 0x80000284 for the C kernel.
    .org 0xA00
b0_entry:
    lui     $t0, 0x8000
    sw      $t1, 0x284($t0)
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    jal     kernel_b0
    nop
    lw      $ra, 20($sp)
    addiu   $sp, $sp, 24
    jr      $ra
    nop

# Calls the shell below twice; v0 of each call to 0x80000260/264.
    .org 0xC00
shell_calls:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    lui     $t0, 0xBFC0
    ori     $t0, $t0, 0x0F00
    jalr    $t0
    ori     $v0, $zero, 0x55
    lui     $t1, 0x8000
    sw      $v0, 0x260($t1)
    lui     $t0, 0xBFC0
    ori     $t0, $t0, 0x0F00
    jalr    $t0
    ori     $v0, $zero, 0x55
    lui     $t1, 0x8000
    sw      $v0, 0x264($t1)
    lw      $ra, 4($sp)
    addiu   $sp, $sp, 8
    jr      $ra
    nop

# A countdown delay loop of 0x80000208 iterations with interrupts off; the
# number of iterations run is left in 0x80000210 (s1 at the end is 0).
    .org 0xD00
countdown:
    lui     $t1, 0x8000
    lw      $s1, 0x208($t1)
    nop
1:  addiu   $s1, $s1, -1
    bne     $s1, $zero, 1b
    nop
    sw      $s1, 0x210($t1)
    jr      $ra
    nop

# Waits with interrupts on until the VBlank count reaches the target: an
# idle loop with no store and no register change.
    .org 0xE00
wait_vblanks:
    lui     $t1, 0x8000
    lui     $t2, 0x1F80
    lw      $t0, 0x20C($t1)
    nop
    sw      $t0, 0x1074($t2)
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
1:  lw      $t0, 0x204($t1)
    lw      $t3, 0x208($t1)
    nop
    bne     $t0, $t3, 1b
    nop
    mtc0    $zero, $12
    jr      $ra
    nop

# The same wait with two branches per iteration, as the kernel's event wait
# compiles: the iteration passes a safe point inside the loop as well as at
# its head.
    .org 0xE80
wait_vblanks_two_branches:
    lui     $t1, 0x8000
    lui     $t2, 0x1F80
    lw      $t0, 0x20C($t1)
    nop
    sw      $t0, 0x1074($t2)
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
1:  lw      $t0, 0x204($t1)
    lw      $t3, 0x208($t1)
    nop
    beq     $t0, $t3, 2f
    nop
    lw      $t5, 0x20C($t1)
    nop
    bne     $t5, $zero, 1b
    nop
2:  mtc0    $zero, $12
    jr      $ra
    nop

# A stand-in for the BIOS shell: returns 7.
    .org 0xF00
shell:
    jr      $ra
    ori     $v0, $zero, 7

# The kernel's pad byte exchange: 0x01 sent through SIO0 to the second port,
# where no device answers, between the kernel's three count-down polls of the
# status (transmitter ready and received byte, 1024 reads at most, then the
# acknowledge, 64), with a delay loop of 0x800002A4 iterations between the
# byte and its poll. What each poll left in v1 goes to 0x80000290..98, the
# byte received to 0x8000029C.
    .macro sio_wait bit, count
    ori     $v1, $zero, \count
1:  lw      $v0, 0x1044($t2)
    nop
    andi    $v0, $v0, \bit
    bne     $v0, $zero, 2f
    addiu   $v1, $v1, -1
    bne     $v1, $zero, 1b
    nop
2:
    .endm

    .org 0x1000
sio_poll:
    lui     $t2, 0x1F80
    ori     $t0, $zero, 0x2003      # SIO_CTRL: transmit, select, second port
    sh      $t0, 0x104A($t2)
    sio_wait 1, 1024
    lui     $t0, 0x8000
    sw      $v1, 0x290($t0)
    lw      $t3, 0x2A4($t0)
    or      $t4, $t0, $zero
    ori     $t0, $zero, 1
    sb      $t0, 0x1040($t2)
7:  beq     $t3, $zero, 8f          # the delay at 0x800002A4 before the poll
    nop
    lw      $zero, 0x2A4($t4)       # a RAM read: not a whole number of fetches
    addiu   $t3, $t3, -1
    b       7b
    nop
8:  sio_wait 2, 1024
    lbu     $v0, 0x1040($t2)
    lui     $t0, 0x8000
    sw      $v1, 0x294($t0)
    sw      $v0, 0x29C($t0)
    sio_wait 0x200, 64
    lui     $t0, 0x8000
    sw      $v1, 0x298($t0)
    sh      $zero, 0x104A($t2)      # deselect
    jr      $ra
    nop

# The same exchange made by the interrupt handler below, as the kernel's
# VBlank handler reads the pads: the stub is pointed at it, the VBlank line
# enabled, and the routine waits with interrupts on until the handler has run.
    .org 0x1100
sio_poll_in_handler:
    lui     $t1, 0x8000
    lui     $t0, 0x3C1A             # lui k0, 0xBFC0
    ori     $t0, $t0, 0xBFC0
    sw      $t0, 0x80($t1)
    lui     $t0, 0x275A             # addiu k0, k0, 0x1200
    ori     $t0, $t0, 0x1200
    sw      $t0, 0x84($t1)
    lui     $t2, 0x1F80
    ori     $t0, $zero, 1
    sw      $t0, 0x1074($t2)        # I_MASK: VBlank
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
1:  lw      $t3, 0x2A0($t1)
    nop
    beq     $t3, $zero, 1b
    nop
    mtc0    $zero, $12
    jr      $ra
    nop

# The handler: the exchange with the VBlank still pending, then every line
# acknowledged and 0x800002A0 set. The registers the exchange uses are kept
# at 0x800002B0...
    .org 0x1200
sio_handler:
    lui     $k0, 0x8000
    sw      $ra, 0x2B0($k0)
    sw      $t0, 0x2B4($k0)
    sw      $t2, 0x2B8($k0)
    sw      $v0, 0x2BC($k0)
    sw      $v1, 0x2C0($k0)
    sw      $t3, 0x2C4($k0)
    jal     sio_poll
    nop
    lui     $k0, 0x8000
    lw      $ra, 0x2B0($k0)
    lw      $t0, 0x2B4($k0)
    lw      $t2, 0x2B8($k0)
    lw      $v0, 0x2BC($k0)
    lw      $v1, 0x2C0($k0)
    lw      $t3, 0x2C4($k0)
    lui     $k1, 0x1F80
    sw      $zero, 0x1070($k1)
    ori     $k1, $zero, 1
    sw      $k1, 0x2A0($k0)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

# The kernel's wait for the CD-ROM drive's second response, as its driver
# compiles: Init sent and its first response acknowledged, a delay loop of
# 0x800002A8 turns, then the count-down poll of the interrupt flag (bank 1),
# one read an iteration with the driver's delay loop of 128 turns between two
# reads, 0x800002D0 iterations at most, with the lines at 0x8000020C enabled
# and interrupts on. What the poll left in v1 goes to 0x800002D4, the flag
# to 0x800002D8. The routine and its delay (at 0x100 past it) run from any
# address.
    .org 0x1300
cd_poll:
    lui     $a0, 0x1F80
    lui     $t1, 0x8000
    sw      $ra, 0x2DC($t1)
    ori     $t0, $zero, 1
    sb      $t0, 0x1800($a0)        # bank 1
    ori     $t0, $zero, 0x1F
    sb      $t0, 0x1803($a0)        # every flag acknowledged
    sb      $zero, 0x1800($a0)      # bank 0
    ori     $t0, $zero, 0x0A
    sb      $t0, 0x1801($a0)        # Init: INT3 at once, INT2 later
    ori     $t0, $zero, 1
    sb      $t0, 0x1800($a0)        # bank 1
    ori     $t0, $zero, 7
    sb      $t0, 0x1803($a0)        # INT3 acknowledged
    lw      $t0, 0x20C($t1)
    nop
    sw      $t0, 0x1074($a0)        # I_MASK
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
    lw      $t3, 0x2A8($t1)
    nop
7:  beq     $t3, $zero, 8f          # the delay before the poll
    nop
    lw      $zero, 0x2A8($t1)       # a RAM read: not a whole number of fetches
    addiu   $t3, $t3, -1
    b       7b
    nop
8:  lw      $v1, 0x2D0($t1)
    lbu     $v0, 0x1803($a0)
    nop
    andi    $v0, $v0, 7
    bne     $v0, $zero, 2f
    nop
1:  bal     cd_pause                # relative: the test runs a copy from RAM too
    addiu   $v1, $v1, -1
    beq     $v1, $zero, 2f
    nop
    lbu     $v0, 0x1803($a0)
    nop
    andi    $v0, $v0, 7
    beq     $v0, $zero, 1b
    nop
2:  mtc0    $zero, $12
    lui     $t1, 0x8000
    sw      $v1, 0x2D4($t1)
    sw      $v0, 0x2D8($t1)
    lw      $ra, 0x2DC($t1)
    nop
    jr      $ra
    nop

# The driver's delay between two looks at a register.
    .org 0x1400
cd_pause:
    ori     $v0, $zero, 128
3:  addiu   $v0, $v0, -1
    bne     $v0, $zero, 3b
    nop
    jr      $ra
    nop

# Countdowns of 0x80000208 iterations with interrupts off around a
# divide's result; the iterations run are left in 0x80000210. In the first
# each iteration waits at its head for the divide issued at the end of the
# one before (its 36 cycles outlast the ROM fetches between), so every
# iteration stalls alike; in the second a divide issued before the loop is
# due long after the loop's first iterations, the loop never reads it, and
# the end waits for it.
    .org 0x1480
div_each_countdown:
    lui     $t1, 0x8000
    lw      $s1, 0x208($t1)
    ori     $t4, $zero, 3
    div     $zero, $t4, $t4
1:  mflo    $t5
    addiu   $s1, $s1, -1
    div     $zero, $t4, $t4
    bne     $s1, $zero, 1b
    nop
    mflo    $t5
    sw      $s1, 0x210($t1)
    jr      $ra
    nop

    .org 0x1500
div_countdown:
    lui     $t1, 0x8000
    lw      $s1, 0x208($t1)
    ori     $t4, $zero, 3
    div     $zero, $t4, $t4
1:  addiu   $s1, $s1, -1
    bne     $s1, $zero, 1b
    nop
    mflo    $t5
    sw      $s1, 0x210($t1)
    jr      $ra
    nop

# A spin on the word at 0x1FC(t3) whose head is a branch back to itself that
# t6 = 0 never takes: the words from the head to that branch load nothing,
# but the iteration goes on past it through the load.
    .org 0x1580
spin_past_a_self_branch:
    b       1f
    nop
1:  bne     $t6, $zero, 1b
    nop
    lw      $t1, 0x1FC($t3)
    nop
    beq     $t1, $zero, 1b
    nop
    jr      $ra
    nop

# A spin on the word at 0x1FC(t3) whose one branch goes back to its head:
# the words from the head to that branch load the word.
    .org 0x1600
spin_on_a_word:
1:  lw      $t1, 0x1FC($t3)
    nop
    beq     $t1, $zero, 1b
    nop
    jr      $ra
    nop
