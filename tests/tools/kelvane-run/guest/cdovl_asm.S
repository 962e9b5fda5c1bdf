# The overlay slot of cdovl (2048 bytes, one CD sector, alone on its part of
# a page), GetB0Table (B(57h)), and the two overlays the disc carries.
    .set noreorder
    .set noat

    .section .text.zslot, "ax", @progbits
    .balign 2048
    .globl ovl_slot
    .type ovl_slot, @function
ovl_slot:                       # x -> 0x11 until the overlay replaces it
    jr      $ra
    addiu   $v0, $zero, 0x11
    .size ovl_slot, . - ovl_slot
    .space  2048 - 8

    .section .text.get_b_table, "ax", @progbits
    .globl get_b_table
    .type get_b_table, @function
get_b_table:
    addiu   $t2, $zero, 0xB0
    jr      $t2
    addiu   $t1, $zero, 0x57
    .size get_b_table, . - get_b_table
