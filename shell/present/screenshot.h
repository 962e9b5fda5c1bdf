// Present screenshots of the SDL road: exactly what the player sees, read
// back from the renderer's target and written as a PNG file.
#pragma once

struct HostRenderer;

// Takes a pending request of the shell service (if any), reads the whole
// render target back and writes it to the requested path; the result and the
// shot sequence go back to the service. False when nothing was written
// (also when no request was pending).
bool present_take_shot(HostRenderer* renderer);
