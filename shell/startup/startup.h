// The program's start-up procedure: main's whole work from the information
// switches to the guest.
#pragma once

// Runs the start-up in its fixed order and returns the exit status.
int shell_main(int argc, char** argv);
