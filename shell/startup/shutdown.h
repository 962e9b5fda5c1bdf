// The end of a run: the orderly shutdown shared by the normal end, the window
// close and the end of a netplay match, and the teardown of an abandoned
// netplay start.
#pragma once

// Flushes what the player keeps, stops the workers and closes the host
// side, in order. Safe to call twice: each step skips what it released. A
// memory card the flush could not write is named in a warning (a box in a
// window, unless a quit signal ends the run) and makes the run a failed one.
void shell_shutdown();
// The status the run ends with after shell_shutdown: 1 when it left a memory
// card unsaved, else 0.
int shell_shutdown_status();

// The teardown of a netplay start abandoned while waiting for the peer:
// memory cards, audio, gamepads, the renderer, the window and the present
// buffer, then the netplay presentation modes. Returns the netplay facade's
// teardown answer (always 0 in this build).
int shell_teardown();

// Destroys the present texture, the 2D renderer, the game window and the
// hidden validation window, each only when present, forgetting each.
void shell_destroy_windows();
