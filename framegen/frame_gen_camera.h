// Camera estimation between two recorded frames: the rigid motion of each
// view (current = R(rotation) * previous + translation, in view space),
// found from the vertices whose keys appear in both projection lists, and
// the placement of every vertex of the current list that the in-between
// builder reads.
#pragma once

#include "framegen/frame_gen_types.h"

constexpr u32 FRAME_GEN_MAX_VIEWS = 4;

// FrameGenVertexState::place.
enum : u8 {
    FRAME_GEN_PLACE_UNCHANGED = 0,
    FRAME_GEN_PLACE_CAMERA = 1,     // moves with its view's camera
    FRAME_GEN_PLACE_OBJECT = 2,     // moves by itself, from `previous`
    FRAME_GEN_PLACE_NEIGHBOUR = 3,  // takes the motion of nearby vertices
};

struct FrameGenSolverParams {
    s32 trials;                 // random three-pair samples
    float inlier_tolerance;     // screen pixels
    float min_inlier_fraction;  // of the pairs
    u32 min_pairs;              // fewest pairs and inliers; decisive view size
    float max_turn;             // radians
    float max_move;             // fraction of the view's median depth
    float follow_tolerance;     // an outlier closer than |Z| * this + 1 moves by itself
    s32 keep_partial_views;
    s32 suppress_minor_views;   // handed to the in-between builder
};

struct FrameGenCameraView {
    u32 key;
    u32 vertices;  // distinct tracked vertices of the current list
    u32 pairs;
    u32 inliers;
    s32 ok;
    float area[4];  // left, top, right, bottom relative to the display
    double rotation[4];     // unit quaternion w, x, y, z with w >= 0
    double translation[3];
    const char* reason;  // null unless the view failed
};

struct FrameGenCamera {
    s32 verdict_ok;
    s32 suppress_minor_views;
    const char* reason;  // null unless something failed
    u32 views;
    u32 prims;  // projections of the current list
    u32 place_camera;
    u32 place_object;
    u32 place_neighbour;
    u32 place_unchanged;
    u32 clamped;  // written by the in-between builder
    u32 guessed;  // written by the in-between builder
    FrameGenCameraView view[FRAME_GEN_MAX_VIEWS];
};

// One per vertex of the current list, three per projection in list order.
struct FrameGenVertexState {
    u8 place;
    s8 view;  // -1: none
    u8 matched;
    float previous[3];  // the partner's position, for place 2
};

// The working entry of one tracked vertex.
struct FrameGenVertexKey {
    u32 key;
    float x, y, z;
    float h;
};

void frame_gen_solver_defaults(FrameGenSolverParams* params);

// Fills the camera and the states of the current list's vertices (the caller
// sizes `states` for three per projection); 1 when `verdict_ok` ends as 1.
s32 frame_gen_estimate_camera(const FrameGenProjectionList* previous, const FrameGenProjectionList* current,
                              const FrameGenSolverParams* params, FrameGenCamera* camera,
                              FrameGenVertexState* states);

// The motion of view `view` at fraction alpha applied to a point of the
// current list: matrix (row by row) and translation, so that
// place = matrix * P + translation; alpha 0 is the previous frame, 1 the
// current. 0 when the camera is absent or the index is out of range.
s32 frame_gen_camera_matrix(const FrameGenCamera* camera, int view, double alpha, float matrix[9],
                            float translation[3]);

// The same motion in double precision: matrix = R(q_a) * R(q)^T, with q_a the
// rotation from the identity towards q at fraction alpha.
void frame_gen_view_blend_matrix(const FrameGenCameraView* view, double alpha, double matrix[9]);

// Sorted, duplicate-free entries of one view's tracked vertices; `out` holds
// three entries per projection plus one. Returns the number kept, or
// FRAME_GEN_NO_MEMORY when the sort's working space cannot be had.
constexpr u32 FRAME_GEN_NO_MEMORY = ~0u;
u32 frame_gen_view_vertices(const FrameGenProjectionList* list, u32 view_key, FrameGenVertexKey* out);

// Key (unsigned), then x, y, z ascending; neither less nor equal is greater.
int frame_gen_vertex_compare(const FrameGenVertexKey* a, const FrameGenVertexKey* b);

// Fits rotation and translation carrying source[indices[i]] onto
// target[indices[i]] (points of 3 floats); out: quaternion w, x, y, z then
// translation x, y, z. 0 when no rotation can be formed.
s32 frame_gen_fit_camera(const float* source, const float* target, const u32* indices, u32 count, double out[7]);

// The rotation matrix of a quaternion (w, x, y, z), row by row.
void frame_gen_quaternion_matrix(const double q[4], double m[9]);
