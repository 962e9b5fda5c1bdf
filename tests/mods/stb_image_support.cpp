// The PNG reader of the picture tests, built once for each mods test program
// (its tests share a compile batch, so no test file may hold it).
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
