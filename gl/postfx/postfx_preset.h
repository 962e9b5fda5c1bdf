// Post-processing presets: the "pfx 1" text format read into a list of
// full-screen passes, the shader loaders (built-in bodies, files beside a
// preset), and the three built-in presets with their shaders. Free of GL:
// the chain (gl/postfx/postfx.h) builds and runs what a preset describes.
#pragma once

#include "kelvane/types.h"

constexpr int POSTFX_MAX_PASSES = 16;
constexpr int POSTFX_MAX_INPUTS = 4;
constexpr int POSTFX_MAX_UNIFORMS = 8;
// The largest preset or shader file read.
constexpr long POSTFX_MAX_FILE = 0x100000;

// Input sources other than an earlier pass's index.
constexpr s32 POSTFX_INPUT_SOURCE = -1;       // "source": the image at full size
constexpr s32 POSTFX_INPUT_MASK = -2;         // "mask": the glow mask
constexpr s32 POSTFX_INPUT_SOURCE_DOWN = -3;  // "source_down": the image at the pass's size

struct PostFxInput {
    char sampler[32];
    s32 source;
};

struct PostFxUniform {
    char name[32];
    s32 value_count;
    float values[4];
};

struct PostFxPass {
    char name[32];
    char* shader_source;  // owned (malloc), freed by postfx_preset_free
    float scale;            // (0, 4]
    s32 format;           // 0 rgba8, 1 rgba16f
    s32 filter;           // 0 linear, 1 nearest
    s32 generated;        // 0 run, 1 reuse on generated frames
    s32 blend;            // 0 replace, 1 screen (last pass only)
    s32 input_count;
    s32 uniform_count;
    PostFxInput inputs[POSTFX_MAX_INPUTS];
    PostFxUniform uniforms[POSTFX_MAX_UNIFORMS];
};

struct PostFxPreset {
    char name[32];
    s32 pass_count;
    s32 uses_mask;
    PostFxPass passes[POSTFX_MAX_PASSES];
};

// A shader loader: the body for a "shader" argument as a malloc'd string,
// or null with a message in err.
using PostFxShaderLoader = char* (*)(const char* arg, void* ctx, char* err, int err_len);

// Parses `text` into `out` (cleared first); 1 on success, 0 with the
// message in err (the preset left empty). A null loader takes built-in
// shaders only.
int postfx_parse_preset(const char* text, const char* name, PostFxShaderLoader loader, void* loader_ctx,
                        PostFxPreset* out, char* err, int err_len);
// The loaders: built-in bodies ("builtin:NAME"), and files relative to a
// preset's folder (`dir`, "" when none).
char* postfx_builtin_shader_source(const char* arg, void* ctx, char* err, int err_len);
char* postfx_file_shader_source(const char* arg, const char* dir, char* err, int err_len);
// A whole file (at most 1 MiB) plus a terminating 0, malloc'd; null with
// the message in err.
char* postfx_read_file(const char* path, char* err, int err_len);
int postfx_load_preset_file(const char* path, PostFxPreset* out, char* err, int err_len);
// "bloom", "fxaa" or "fxaa_hq".
int postfx_builtin_preset(const char* name, PostFxPreset* out, char* err, int err_len);
// The GLSL body of "fxaa", "bloom_bright", "blur" or "bloom_composite";
// null for any other name.
const char* postfx_builtin_shader(const char* name);
// The text of a built-in preset; null for any other name.
const char* postfx_builtin_preset_text(const char* name);
void postfx_preset_free(PostFxPreset* preset);
// Sets every uniform of that name in every pass (at most 4 values); answers
// how many uniforms changed.
int postfx_set_uniform(PostFxPreset* preset, const char* name, int count, const float* values);
