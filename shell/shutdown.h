// The end of a run: the orderly shutdown shared by the normal end, the window
// close and the end of a netplay match.
#pragma once

// Flushes what the player keeps, stops the workers and closes the host
// side, in order. The caller then exits the process.
void shell_shutdown();
