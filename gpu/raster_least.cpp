// Least form of the widescreen layer's wide-path decision that the software
// rasterizer asks per primitive: with the layer off nothing takes the wide
// path. The widescreen work replaces this file.
int gpu_ws_prim_takes_wide_path() { return 0; }
