// In-between construction: where each vertex of the current projection list
// lies on screen at a fraction alpha between the previous real frame (0) and
// the current one (1), from the camera estimate's motions and placements.
#pragma once

#include "framegen/frame_gen_camera.h"

// How far, in screen pixels, the geometry along each edge of a view's
// drawing area moves inward: the width of the strip it leaves uncovered.
struct FrameGenEdgeGap {
    float left, top, right, bottom;
};

struct FrameGenEdgeGaps {
    FrameGenEdgeGap view[FRAME_GEN_MAX_VIEWS];
};

// Fills screen_x and screen_y (three per projection, relative to the
// displayed area) for `current`, the list the estimate used as its current
// list, with the states it filled; stores `clamped` and `guessed` in the
// camera. `gaps` may be null.
void frame_gen_build_inbetween(const FrameGenProjectionList* current, FrameGenCamera* camera,
                               const FrameGenVertexState* states, double alpha, float* screen_x, float* screen_y,
                               FrameGenEdgeGaps* gaps);

// Moves the untracked projections of A (no vertex keys) towards their
// partners in B (same primitive and view key, in drawing order) by alpha,
// when no coordinate moved by more than `tolerance` pixels.
void frame_gen_interpolate_untracked(const FrameGenProjectionList* a, const FrameGenProjectionList* b, double alpha,
                                     float* screen_x, float* screen_y, float tolerance);

// For tests: false keeps the x86-64 baseline builder even on a machine with
// AVX2 (both give the same results); true, as at start, lets the machine
// choose.
void frame_gen_inbetween_allow_avx2_for_tests(bool allow);
