# The entry table: one jump per test function at a fixed stride from the load
# address, so that the tests need no symbol table. Nothing starts the program
# itself; _start is the table's first entry.
    .section .text.start, "ax", @progbits
    .set noreorder
    .globl _start
_start:
    j       rp_draw_quad
    nop
    j       rp_spin
    nop
    j       rp_read_cdrom
    nop
    j       rp_read_timer
    nop
    j       rp_store_devices
    nop
    j       rp_fill_outside
    nop
