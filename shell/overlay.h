// On-screen overlays and the save-state menu as the rest of the shell asks
// them: the title's rewind block.
#pragma once

// The rewind blocked flag of the title (0 or 1); the setter returns what it
// stored.
int rewind_title_blocked();
int rewind_set_title_blocked(int flag);
