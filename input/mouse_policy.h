// The local mouse policy: a mod's mouse steering for player 1.
#pragma once

// Ends a mouse capture and clears the mouse-driven pad state.
void input_mouse_release();
