// Shared between the SDL2 files of the host window layer.
#pragma once

#include "platform/host_window.h"

#include "platform/host_sdl_lib.h"

// Under SDL2 a HostWindow is SDL's window.
inline SDL_Window* sdl2_window(HostWindow* window) { return reinterpret_cast<SDL_Window*>(window); }

// SDL2 answers 0 for success; the table answers true.
inline bool sdl2_ok(int rc) { return rc == 0; }

// The open-file dialog through zenity or kdialog (host_file_dialog.cpp).
HostDialogResult host_spawn_open_file_dialog(const char* title, const HostFileFilter* filters, int filter_count,
                                             std::string* path);

// The OpenGL and 2D renderer slots of the SDL2 table (host_window_sdl_render.cpp).
void sdl2_fill_render_ops(HostWindowOps& ops);
