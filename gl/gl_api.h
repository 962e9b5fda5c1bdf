// Every OpenGL entry point the renderer calls, in one table loaded through
// the host layer's proc lookup (no loader library, nothing outside platform/
// links libGL). Calls go through the pointers: gl.Clear(...), gl.BindFramebuffer(...).
// The framebuffer bind goes through the present stage's redirecting hook;
// the driver's own bind is kept in gl_real_bind_framebuffer.
#pragma once

#include <GL/glcorearb.h>

// X(name, PFN stem, required): required entry points fail the start-up when
// missing; optional ones are checked by the features that use them.
#define KELVANE_GL_ENTRY_POINTS(X)                                                   \
    /* OpenGL 1.1 */                                                                 \
    X(GetString, GETSTRING, 1) X(GetIntegerv, GETINTEGERV, 1) X(GetError, GETERROR, 1) \
    X(Enable, ENABLE, 1) X(Disable, DISABLE, 1) X(Viewport, VIEWPORT, 1)             \
    X(Scissor, SCISSOR, 1) X(Clear, CLEAR, 1) X(ClearColor, CLEARCOLOR, 1)           \
    X(ClearDepth, CLEARDEPTH, 1) X(ClearStencil, CLEARSTENCIL, 1)                    \
    X(StencilMask, STENCILMASK, 1) X(StencilFunc, STENCILFUNC, 1)                    \
    X(StencilOp, STENCILOP, 1) X(ColorMask, COLORMASK, 1) X(DepthMask, DEPTHMASK, 1) \
    X(DepthFunc, DEPTHFUNC, 1) X(BlendFunc, BLENDFUNC, 1) X(GenTextures, GENTEXTURES, 1) \
    X(DeleteTextures, DELETETEXTURES, 1) X(BindTexture, BINDTEXTURE, 1)              \
    X(TexParameteri, TEXPARAMETERI, 1) X(TexImage2D, TEXIMAGE2D, 1)                  \
    X(TexSubImage2D, TEXSUBIMAGE2D, 1) X(ReadPixels, READPIXELS, 1)                  \
    X(PixelStorei, PIXELSTOREI, 1) X(DrawArrays, DRAWARRAYS, 1) X(Flush, FLUSH, 1)   \
    X(Finish, FINISH, 1) X(LineWidth, LINEWIDTH, 1) X(ReadBuffer, READBUFFER, 1)     \
    X(IsEnabled, ISENABLED, 0) X(CopyTexSubImage2D, COPYTEXSUBIMAGE2D, 0)            \
    X(GetFloatv, GETFLOATV, 0)                                                       \
    /* Programs */                                                                   \
    X(CreateShader, CREATESHADER, 1) X(ShaderSource, SHADERSOURCE, 1)                \
    X(CompileShader, COMPILESHADER, 1) X(GetShaderiv, GETSHADERIV, 1)                \
    X(GetShaderInfoLog, GETSHADERINFOLOG, 1) X(DeleteShader, DELETESHADER, 1)        \
    X(CreateProgram, CREATEPROGRAM, 1) X(AttachShader, ATTACHSHADER, 1)              \
    X(LinkProgram, LINKPROGRAM, 1) X(GetProgramiv, GETPROGRAMIV, 1)                  \
    X(GetProgramInfoLog, GETPROGRAMINFOLOG, 1) X(UseProgram, USEPROGRAM, 1)          \
    X(GetUniformLocation, GETUNIFORMLOCATION, 1) X(Uniform1i, UNIFORM1I, 1)          \
    X(Uniform1f, UNIFORM1F, 1) X(Uniform2i, UNIFORM2I, 1) X(Uniform4i, UNIFORM4I, 1) \
    X(Uniform2f, UNIFORM2F, 1) X(Uniform4f, UNIFORM4F, 1) X(Uniform3f, UNIFORM3F, 1) \
    X(Uniform4fv, UNIFORM4FV, 1) X(BlendColor, BLENDCOLOR, 1)                        \
    X(BlendFuncSeparate, BLENDFUNCSEPARATE, 1)                                       \
    X(BlendEquationSeparate, BLENDEQUATIONSEPARATE, 1)                               \
    /* Vertex arrays and buffers */                                                  \
    X(GenVertexArrays, GENVERTEXARRAYS, 1) X(BindVertexArray, BINDVERTEXARRAY, 1)    \
    X(ActiveTexture, ACTIVETEXTURE, 1) X(GenBuffers, GENBUFFERS, 1)                  \
    X(DeleteBuffers, DELETEBUFFERS, 1) X(DeleteVertexArrays, DELETEVERTEXARRAYS, 1)  \
    X(BindBuffer, BINDBUFFER, 1) X(BufferData, BUFFERDATA, 1)                        \
    X(VertexAttribPointer, VERTEXATTRIBPOINTER, 1)                                   \
    X(EnableVertexAttribArray, ENABLEVERTEXATTRIBARRAY, 1)                           \
    X(BindFragDataLocationIndexed, BINDFRAGDATALOCATIONINDEXED, 1)                   \
    /* Framebuffers and renderbuffers */                                             \
    X(GenFramebuffers, GENFRAMEBUFFERS, 1) X(BindFramebuffer, BINDFRAMEBUFFER, 1)    \
    X(DeleteFramebuffers, DELETEFRAMEBUFFERS, 1)                                     \
    X(FramebufferTexture2D, FRAMEBUFFERTEXTURE2D, 1)                                 \
    X(CheckFramebufferStatus, CHECKFRAMEBUFFERSTATUS, 1)                             \
    X(BlitFramebuffer, BLITFRAMEBUFFER, 1) X(GenRenderbuffers, GENRENDERBUFFERS, 1)  \
    X(DeleteRenderbuffers, DELETERENDERBUFFERS, 1)                                   \
    X(BindRenderbuffer, BINDRENDERBUFFER, 1)                                         \
    X(RenderbufferStorage, RENDERBUFFERSTORAGE, 1)                                   \
    X(FramebufferRenderbuffer, FRAMEBUFFERRENDERBUFFER, 1)                           \
    /* Optional: GPU timing, program deletion, mapped buffers, fences */             \
    X(GenQueries, GENQUERIES, 0) X(DeleteQueries, DELETEQUERIES, 0)                  \
    X(BeginQuery, BEGINQUERY, 0) X(EndQuery, ENDQUERY, 0)                            \
    X(GetQueryObjectui64v, GETQUERYOBJECTUI64V, 0)                                   \
    X(GetQueryObjectiv, GETQUERYOBJECTIV, 0) X(QueryCounter, QUERYCOUNTER, 0)        \
    X(DeleteProgram, DELETEPROGRAM, 0) X(MapBuffer, MAPBUFFER, 0)                    \
    X(UnmapBuffer, UNMAPBUFFER, 0) X(FenceSync, FENCESYNC, 0) X(WaitSync, WAITSYNC, 0) \
    X(DeleteSync, DELETESYNC, 0) X(GetTexParameteriv, GETTEXPARAMETERIV, 0)       \
    X(GetTexLevelParameteriv, GETTEXLEVELPARAMETERIV, 0)

struct GlApi {
#define KELVANE_GL_MEMBER(name, stem, required) PFNGL##stem##PROC name;
    KELVANE_GL_ENTRY_POINTS(KELVANE_GL_MEMBER)
#undef KELVANE_GL_MEMBER
};

extern GlApi gl;
// The driver's framebuffer bind (the table's slot holds the redirecting hook).
extern PFNGLBINDFRAMEBUFFERPROC gl_real_bind_framebuffer;

// Looks every entry point up; the bind slot then takes the hook unless it is
// empty or already the hook. Returns the name of the first missing required
// entry point, or null when all are there.
const char* gl_api_load();
// Empties the table (after the context is gone).
void gl_api_clear();

// The present stage's framebuffer bind: binding framebuffer 0 lands in the
// present-thread slot framebuffer while that redirect is on.
void APIENTRY present_bind_framebuffer(GLenum target, GLuint framebuffer);
