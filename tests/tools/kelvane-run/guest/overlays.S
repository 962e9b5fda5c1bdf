# The overlay files of cdovl's disc, one 2048-byte sector each, assembled
# at address 0 and cut out as raw bytes.
    .set noreorder
    .set noat

# GAME.OVL: the replacement of cdovl's slot: x -> 0x77.
    .section .game_ovl, "ax", @progbits
    jr      $ra
    addiu   $v0, $zero, 0x77
    .space  2048 - 8

# KERN.OVL: the sector from +0x800 of the kernel's pad driver block; its
# "enable pads" function (+0x884) now returns 0x55, "disable pads" (+0x894)
# returns at once.
    .section .kern_ovl, "ax", @progbits
    .space  0x84
    jr      $ra
    addiu   $v0, $zero, 0x55
    .space  0x94 - 0x8C
    jr      $ra
    nop
    .space  2048 - 0x9C
