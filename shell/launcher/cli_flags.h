// The command line's process-wide flags, read by the message boxes, the
// launcher prompts and the renderer choice.
#pragma once

// --headless, --headless-opengl or PSX_HEADLESS: no window is shown.
extern bool shell_headless;
// --headless-opengl: the OpenGL work runs in a hidden context.
extern bool shell_hidden_gl_context;
// --hidden-window: the window exists but is never shown.
extern bool shell_hidden_window;
