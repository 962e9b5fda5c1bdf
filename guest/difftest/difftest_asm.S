# Hand-written shapes that C compilers do not make: code shared by two
# function starts, a function that runs on into the next one, unaligned words,
# GTE register moves and a command, system calls, a BREAK guard, delay slots
# that touch the jump or link register, and the patchable function.
    .set noreorder
    .set noat
    .text

# dt_region_head(n): a0 = n; falls into the loop that dt_region_mid also
# enters. The loop's back branch reaches the code before dt_region_mid, so
# both share one region.
    .globl dt_region_head
dt_region_head:
    move    $a1, $zero
dt_region_loop:
    addu    $a1, $a1, $a0
    .globl dt_region_mid
dt_region_mid:                  # dt_region_mid(n, acc)
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     dt_leaf             # the return point is a mid-function entry
    move    $a0, $a0
.Lregion_return:
    move    $a0, $v0
    lw      $ra, 4($sp)
    addiu   $sp, $sp, 8
    addiu   $a0, $a0, -1
    bgtz    $a0, dt_region_loop
    nop
    jr      $ra
    move    $v0, $a1

# dt_region_return_addr(): where the call in the region returns to (a label
# without a symbol, so it stays a mid-function entry).
    .globl dt_region_return_addr
dt_region_return_addr:
    lui     $v0, %hi(.Lregion_return)
    jr      $ra
    addiu   $v0, $v0, %lo(.Lregion_return)

# dt_div(n, d), dt_divu(n, d): lo ^ (hi * 3) of the division, zero divisors
# included.
    .globl dt_div
dt_div:
    div     $zero, $a0, $a1
    mflo    $v0
    mfhi    $t0
    sll     $t1, $t0, 1
    addu    $t0, $t0, $t1
    jr      $ra
    xor     $v0, $v0, $t0
    .globl dt_divu
dt_divu:
    divu    $zero, $a0, $a1
    mflo    $v0
    mfhi    $t0
    sll     $t1, $t0, 1
    addu    $t0, $t0, $t1
    jr      $ra
    xor     $v0, $v0, $t0

# dt_leaf(x) = x: a plain leaf.
    .globl dt_leaf
dt_leaf:
    jr      $ra
    move    $v0, $a0

# dt_runon_a(x) = 2 * (x + 1): adds one and runs on into dt_runon_b.
    .globl dt_runon_a
dt_runon_a:
    addiu   $a0, $a0, 1
    .globl dt_runon_b
dt_runon_b:                     # dt_runon_b(x) = 2 * x
    jr      $ra
    sll     $v0, $a0, 1

# dt_unaligned(p, q): loads the unaligned word at p, stores it unaligned at
# q and returns it.
    .globl dt_unaligned
dt_unaligned:
    lwl     $v0, 3($a0)
    lwr     $v0, 0($a0)
    nop
    swl     $v0, 3($a1)
    jr      $ra
    swr     $v0, 0($a1)

# dt_gte(a, b): moves through plain and function-served GTE registers, runs
# NCLIP and folds what it reads back.
    .globl dt_gte
dt_gte:
    mtc2    $a0, $12            # SXY0: written through the register function
    mtc2    $a1, $13
    mtc2    $a0, $14
    mtc2    $a1, $0             # VXY0: plain
    ctc2    $a0, $0             # RT11RT12: plain
    ctc2    $a1, $26            # H: through the function
    nop
    .word   0x4B400006          # NCLIP
    nop
    nop
    mfc2    $v0, $24            # MAC0
    mfc2    $t0, $12
    cfc2    $t1, $26
    cfc2    $t2, $0
    mfc2    $t3, $0
    addu    $v0, $v0, $t0
    addu    $v0, $v0, $t1
    addu    $v0, $v0, $t2
    addu    $v0, $v0, $t3
    addiu   $sp, $sp, -8
    swc2    $12, 0($sp)
    lwc2    $1, 0($sp)
    lw      $t4, 0($sp)
    mfc2    $t5, $1
    addu    $v0, $v0, $t4
    addu    $v0, $v0, $t5
    jr      $ra
    addiu   $sp, $sp, 8

# dt_syscall(): the two critical-section system calls: leave (interrupts on)
# and enter again; returns what the second enter found (1: they were on)
# plus 16 times what a first enter found.
    .globl dt_syscall
dt_syscall:
    li      $a0, 1
    syscall                     # EnterCriticalSection: v0 = old IEc
    move    $t0, $v0
    li      $a0, 2
    syscall                     # ExitCriticalSection
    li      $a0, 1
    syscall
    sll     $t0, $t0, 4
    jr      $ra
    addu    $v0, $v0, $t0

# dt_break_div(n, d) = n / d unsigned, with a compiler's zero-divisor guard:
# for d = 0 the BREAK runs and the division's own result (all ones) stands.
    .globl dt_break_div
dt_break_div:
    divu    $zero, $a0, $a1
    bnez    $a1, 1f
    nop
    break   7
1:  mflo    $v0
    jr      $ra
    nop

# dt_jalr_slot(x): a call through t9 whose delay slot moves t9 on; the call
# goes where t9 pointed before the slot (x + 100, not x + 200).
    .globl dt_jalr_slot
dt_jalr_slot:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    lui     $t9, %hi(dt_jalr_callee)
    addiu   $t9, $t9, %lo(dt_jalr_callee)
    jalr    $t9
    addiu   $t9, $t9, 8
    lw      $ra, 4($sp)
    jr      $ra
    addiu   $sp, $sp, 8
dt_jalr_callee:
    jr      $ra
    addiu   $v0, $a0, 100
    jr      $ra
    addiu   $v0, $a0, 200

# dt_jal_slot(x) = x + 1: the delay slot of a call reads the link register
# and moves it past two instructions, which the return then skips.
    .globl dt_jal_slot
dt_jal_slot:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     dt_leaf
    addiu   $ra, $ra, 8
    addiu   $v0, $v0, 1000      # skipped
    addiu   $v0, $v0, 2000      # skipped
    lw      $ra, 4($sp)
    addiu   $sp, $sp, 8
    jr      $ra
    addiu   $v0, $v0, 1

# dt_quiet_memory(p, n): n passes of two loops of straight RAM loads and
# stores with every shape of the load window (a load used at once, a load
# overwriting the pending one, a load into $zero, halfword loads, byte and
# halfword stores), and scratchpad words that need the bus: a store and a
# load in the middle of the first loop, a load starting the second.
    .globl dt_quiet_memory
dt_quiet_memory:
    move    $v0, $zero
    lui     $t9, 0x1F80
    move    $t8, $a1
1:
    lw      $t0, 0($a0)
    addu    $v0, $v0, $t0
    lw      $t1, 4($a0)
    lw      $t1, 8($a0)
    lw      $zero, 12($a0)
    lh      $t2, 16($a0)
    lhu     $t3, 18($a0)
    addu    $v0, $v0, $t1
    sw      $v0, 20($a0)
    sw      $t2, 0($t9)
    xor     $v0, $v0, $t2
    sh      $t3, 24($a0)
    lw      $t4, 0($t9)
    sb      $v0, 26($a0)
    addu    $v0, $v0, $t3
    addu    $v0, $v0, $t4
    addiu   $a1, $a1, -1
    bgtz    $a1, 1b
    addiu   $a0, $a0, 4
2:
    lw      $t5, 0($t9)
    lw      $t6, 0($a0)
    addu    $v0, $v0, $t5
    sw      $v0, 4($t9)
    sw      $t6, 8($a0)
    addiu   $t8, $t8, -1
    bgtz    $t8, 2b
    addiu   $a0, $a0, -4
    jr      $ra
    nop

# dt_quiet_open(p, n): n passes of calls made and returned from with the
# tick's window still open from the last load before (the caller's before
# its jal, the callee's before its jr): callees whose first load follows
# many steps (the window's credit runs out) or few (it outlasts them), one
# whose steps before it read the window's register, one whose store before
# it needs the bus, one whose first load needs the bus; return points that
# start with a load, with a store and with an add; stores in the delay slots
# of a call, of returns and of a branch.
    .globl dt_quiet_open
dt_quiet_open:
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s0, 16($sp)
    sw      $s1, 12($sp)
    move    $s0, $a1
    move    $s1, $zero
1:
    lw      $t0, 0($a0)
    jal     dt_open_long
    addiu   $a2, $s1, 1
    lw      $t1, 4($a0)
    addu    $s1, $s1, $t1
    addu    $s1, $s1, $v0
    lw      $t0, 8($a0)
    jal     dt_open_short
    nop
    sw      $v0, 16($a0)
    lw      $t2, 12($a0)
    addu    $s1, $s1, $t2
    lw      $t0, 20($a0)
    jal     dt_open_reads
    nop
    addu    $s1, $s1, $v0
    lw      $t3, 24($a0)
    jal     dt_open_bus_store
    lui     $t9, 0x1F80
    addu    $s1, $s1, $v0
    lw      $t3, 28($a0)
    jal     dt_open_bus_load
    lui     $t9, 0x1F80
    lw      $t4, 0($a0)
    addu    $s1, $s1, $t4
    addu    $s1, $s1, $v0
    nop                         # the window closed: dt_slot_bus runs quiet
    nop
    jal     dt_slot_bus
    sw      $s1, 68($a0)
    addu    $s1, $s1, $v0
    jal     dt_branch_bus
    nop
    addu    $s1, $s1, $v0
    jal     dt_slot_ram
    nop
    addu    $s1, $s1, $v0
    addiu   $s0, $s0, -1
    bgtz    $s0, 1b
    addiu   $a0, $a0, 4
    move    $v0, $s1
    lw      $s1, 12($sp)
    lw      $s0, 16($sp)
    lw      $ra, 20($sp)
    jr      $ra
    addiu   $sp, $sp, 24

dt_open_long:
    addiu   $v0, $a2, 7
    sll     $t5, $v0, 2
    xor     $t5, $t5, $a2
    sw      $t5, 32($a0)
    subu    $v0, $v0, $t5
    lw      $t6, 36($a0)
    addu    $v0, $v0, $t6
    lw      $t7, 40($a0)
    jr      $ra
    nop

dt_open_short:
    lw      $v0, 44($a0)
    addiu   $t5, $a2, 1
    lw      $t6, 48($a0)
    jr      $ra
    addu    $v0, $v0, $t5

dt_open_reads:
    addu    $v0, $t0, $a2
    lw      $t5, 52($a0)
    addu    $v0, $v0, $t5
    lw      $t6, 56($a0)
    jr      $ra
    nop

dt_open_bus_store:
    addiu   $t5, $a2, 1
    sw      $t5, 0($t9)
    addiu   $t5, $t5, 1
    lw      $t6, 56($a0)
    addu    $v0, $t5, $t6
    lw      $t7, 60($a0)
    jr      $ra
    nop

dt_open_bus_load:
    addiu   $v0, $a2, 5
    lw      $t5, 4($t9)
    lw      $t6, 60($a0)
    addu    $v0, $v0, $t5
    jr      $ra
    addu    $v0, $v0, $t6

# Stores in a return's delay slot: one that needs the bus, one to RAM.
dt_slot_bus:
    addiu   $v0, $s1, 9
    addu    $t5, $v0, $a2
    jr      $ra
    sw      $t5, 12($t9)

# A store that needs the bus in a taken branch's delay slot, the target a
# quiet run without loads or stores.
dt_branch_bus:
    addiu   $v0, $a2, 2
    bne     $v0, $zero, 1f
    sw      $v0, 16($t9)
    addiu   $v0, $v0, 100
1:
    addu    $v0, $v0, $a2
    sll     $v0, $v0, 1
    xor     $v0, $v0, $a2
    jr      $ra
    nop

dt_slot_ram:
    addiu   $v0, $s1, 3
    xor     $v0, $v0, $a2
    jr      $ra
    sh      $v0, 70($a0)

# dt_quiet_gte(p): a quiet run that moves to the GTE while its command still
# runs (data and control, a plain register and one served by the register
# function), stores MAC0 with SWC2, and whose second load needs the bus
# while the first is still pending.
    .globl dt_quiet_gte
dt_quiet_gte:
    lui     $t9, 0x1F80
    lw      $t0, 0($a0)
    lw      $t1, 4($a0)
    lw      $t2, 8($a0)
    mtc2    $t0, $12
    mtc2    $t1, $13
    mtc2    $t2, $14
    nop
    .word   0x4B400006          # NCLIP
    b       1f
    nop
1:
    mtc2    $t0, $0
    lw      $t3, 12($a0)
    ctc2    $t3, $5
    lw      $t4, 16($a0)
    mtc2    $t4, $1
    swc2    $24, 20($a0)
    lw      $t5, 24($a0)
    lw      $t6, 8($t9)
    addu    $v0, $t3, $t4
    addu    $v0, $v0, $t5
    addu    $v0, $v0, $t6
    mfc2    $t7, $24
    addu    $v0, $v0, $t7
    jr      $ra
    nop

# dt_cause(): CAUSE after a write of every bit but the two software-interrupt
# bits, xor CAUSE before; CAUSE is put back as it was.
    .globl dt_cause
dt_cause:
    mfc0    $t0, $13
    li      $t1, 0xFFFFFCFF
    mtc0    $t1, $13
    nop
    mfc0    $v0, $13
    nop
    mtc0    $t0, $13
    jr      $ra
    xor     $v0, $v0, $t0

# dt_straight(x): x + 60 in one straight block of 62 instructions, the block
# an interrupt can hit in its middle (precise slices).
    .text
    .globl dt_straight
dt_straight:
    addiu   $v0, $a0, 1
    .rept 59
    addiu   $v0, $v0, 1
    .endr
    jr      $ra
    nop

# The patchable function, alone on its page, and its replacement.
    .section .text.zpatch, "ax", @progbits
    .balign 4096
    .globl dt_patch_target
dt_patch_target:                # x + 1
    addiu   $v0, $a0, 1
    jr      $ra
    nop
    nop
    .globl dt_patch_source
dt_patch_source:                # x * 3 + 7
    sll     $v0, $a0, 1
    addu    $v0, $v0, $a0
    jr      $ra
    addiu   $v0, $v0, 7
    .data
    .globl dt_patch_words
dt_patch_words:
    .word   4
