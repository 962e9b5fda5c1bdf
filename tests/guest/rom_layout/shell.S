# Shell blob: a marker word and the address of its entry, then the code. The
# head is typed as an object so disassemblers show it as data.
    .section .shell.head, "ax", @progbits
    .type   shell_head, @object
shell_head:
    .word   0x4C454853              # "SHEL"
    .word   shell_main
    .size   shell_head, . - shell_head

    .section .shell, "ax", @progbits
    .globl shell_main
    .type   shell_main, @function
    .set noreorder
shell_main:
    jr      $ra
    move    $v0, $zero
    .size   shell_main, . - shell_main
