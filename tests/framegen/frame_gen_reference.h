// The reference camera estimate and in-between builder (see
// frame_gen_reference_support.cpp): same interfaces as the production
// functions of framegen/frame_gen_camera.h and framegen/frame_gen_inbetween.h.
// They share the production's camera math (the fit, the quaternion's matrix,
// the blended motion); the rest is written on its own.
#pragma once

#include "framegen/frame_gen_inbetween.h"

namespace frame_gen_reference {

s32 ref_estimate_camera(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
                        const FrameGenSolverParams* params, FrameGenCamera* camera, FrameGenVertexState* states);
u32 ref_view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out);
void ref_build_inbetween(const FrameGenProjectionList* current, FrameGenCamera* camera,
                         const FrameGenVertexState* states, double alpha, float* screen_x, float* screen_y,
                         FrameGenEdgeGaps* gaps);
int ref_vertex_compare(const FrameGenVertexKey* a, const FrameGenVertexKey* b);

}  // namespace frame_gen_reference
