# ovl_selfmod(x): returns the call count so far plus x. The count is the
# immediate of the instruction at count_word, which has run already when the
# function rewrites it with the next count; the function never reaches it
# again in the same call.
    .set noreorder
    .set noat
    .text
    .globl ovl_selfmod
    .type ovl_selfmod, @function
ovl_selfmod:
    lui     $t0, %hi(count_word)
    addiu   $t0, $t0, %lo(count_word)
count_word:
    addiu   $v0, $zero, 0           # the count, rewritten below
    addiu   $t1, $v0, 1
    andi    $t1, $t1, 0xFFFF
    lui     $t2, 0x2402             # addiu $v0, $zero, imm
    or      $t1, $t1, $t2
    sw      $t1, 0($t0)
    jr      $ra
    addu    $v0, $v0, $a0
    .size ovl_selfmod, . - ovl_selfmod
