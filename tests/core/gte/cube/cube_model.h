/* The cube the GTE program transforms, shared by the MIPS program and the
 * host tests that check its results: eight corners, twelve triangles, the
 * camera's rotation and translation, and where the program leaves its
 * results. Plain C. */
#ifndef KELVANE_TESTS_GTE_CUBE_MODEL_H
#define KELVANE_TESTS_GTE_CUBE_MODEL_H

#define CUBE_VERTICES 8
#define CUBE_TRIANGLES 12
/* Per triangle: SXY0, SXY1, SXY2, SZ1, SZ2, SZ3, NCLIP's MAC0, AVSZ3's OTZ,
 * and FLAG after each of the three commands. */
#define CUBE_WORDS_PER_TRIANGLE 11
#define CUBE_RESULTS_ADDR 0x80080000u
#define CUBE_MAGIC 0xC0BE0001u

/* Screen offset, projection distance and the AVSZ3 factor. */
#define CUBE_OFX 160
#define CUBE_OFY 120
#define CUBE_H 500
#define CUBE_ZSF3 0x155

/* Corners of a cube 2 x 120 wide; the camera turns it about two axes and
 * pushes it 300 units away, near enough that some corners project far off
 * screen and saturate. */
static const short cube_vertex[CUBE_VERTICES][3] = {
    {-120, -120, -120}, {120, -120, -120}, {120, 120, -120}, {-120, 120, -120},
    {-120, -120, 120},  {120, -120, 120},  {120, 120, 120},  {-120, 120, 120},
};
static const unsigned char cube_triangle[CUBE_TRIANGLES][3] = {
    {0, 1, 2}, {0, 2, 3}, {5, 4, 7}, {5, 7, 6}, {4, 0, 3}, {4, 3, 7},
    {1, 5, 6}, {1, 6, 2}, {4, 5, 1}, {4, 1, 0}, {3, 2, 6}, {3, 6, 7},
};
/* 4.12 rotation: about 30 degrees around Y, then 20 degrees around X. */
static const short cube_rotation[3][3] = {
    {3547, 0, 2048},
    {700, 3849, -1213},
    {-1924, 1401, 3333},
};
static const int cube_translation[3] = {15, -10, 300};

#endif
