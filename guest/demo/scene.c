/* The 3D scene: a spinning crate on a brick floor, transformed by the GTE
   (RTPT), back faces dropped by NCLIP, and every triangle put into the
   ordering table at its AVSZ3 depth. */
#include "demo.h"

#include "fixed.h"
#include "gpu.h"
#include "gte.h"
#include "prim.h"

#define FLOOR_Y 150
#define TILE 200
#define TILES 8
#define NEAR_Z 48
#define CRATE_HALF 100
#define PROJECTION_H 240 /* projection plane distance: about 67 degrees across */
#define FAR_Z 4096       /* depth that maps to the last ordering-table entry */

/* Vertices in the GTE's frame: x right, y down, z away from the viewer. */
static const SVec cube[8] = {
    {-CRATE_HALF, -CRATE_HALF, -CRATE_HALF, 0}, {CRATE_HALF, -CRATE_HALF, -CRATE_HALF, 0},
    {CRATE_HALF, CRATE_HALF, -CRATE_HALF, 0},   {-CRATE_HALF, CRATE_HALF, -CRATE_HALF, 0},
    {-CRATE_HALF, -CRATE_HALF, CRATE_HALF, 0},  {CRATE_HALF, -CRATE_HALF, CRATE_HALF, 0},
    {CRATE_HALF, CRATE_HALF, CRATE_HALF, 0},    {-CRATE_HALF, CRATE_HALF, CRATE_HALF, 0},
};
/* Faces as quads in clockwise order seen from outside. */
static const uint8_t cube_faces[6][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7}, {1, 5, 6, 2}, {4, 5, 1, 0}, {3, 2, 6, 7},
};

static SVec floor_vertices[(TILES + 1) * (TILES + 1)];

void scene_init(void) {
    /* Screen centre, projection distance, and the AVSZ3 factor that spreads
       depths 0..FAR_Z over the scene's ordering-table entries. */
    gte_set_screen(SCREEN_W / 2, SCREEN_H / 2, PROJECTION_H);
    gte_set_zscale(FX_ONE * (OT_LENGTH - OT_SCENE_BASE) / (3 * FAR_Z), 0);
    for (int z = 0; z <= TILES; ++z)
        for (int x = 0; x <= TILES; ++x) {
            SVec *v = &floor_vertices[z * (TILES + 1) + x];
            v->x = (int16_t)((x - TILES / 2) * TILE);
            v->y = 0;
            v->z = (int16_t)((z - TILES / 2) * TILE);
            v->pad = 0;
        }
}

/* Camera and object placement: RT = view * model, TR = view * (pos - eye).
   The GTE turns the offset into view space itself (MVMVA with RT = view and
   TR = 0); the camera stays within CAMERA_LIMIT, so the offset fits V0. */
static void place(const Camera *cam, int32_t yaw, int32_t x, int32_t y, int32_t z) {
    Matrix view, model, both;
    fx_rotation(&view, 0, -cam->yaw, 0);
    fx_rotation(&model, 0, yaw, 0);
    fx_mul_matrix(&both, &view, &model);
    const SVec rel = {(int16_t)(x - cam->x), (int16_t)y, (int16_t)(z - cam->z), 0};
    gte_set_matrix(&view);
    gte_load_v0(&rel);
    gte_rt_v0_tr();
    LVec t;
    gte_mac123(&t);
    both.t[0] = t.x;
    both.t[1] = t.y;
    both.t[2] = t.z;
    gte_set_matrix(&both);
}

/* One textured triangle through the GTE; dropped when it faces away, comes
   too near or lies behind the viewer. */
static void triangle(Frame *f, const SVec *a, const SVec *b, const SVec *c, const uint32_t uv[3],
                     uint32_t tpage, uint32_t rgb) {
    gte_load_v3(a, b, c);
    gte_rtpt();
    uint32_t z[3];
    gte_store_sz3(z);
    if (z[0] < NEAR_Z || z[1] < NEAR_Z || z[2] < NEAR_Z) return;
    gte_nclip();
    if (gte_mac0() <= 0) return;
    ScreenXY xy[3];
    gte_store_sxy3(xy);
    gte_avsz3();
    const int32_t otz = gte_otz();
    uint32_t *p = arena_alloc(f->arena, 7);
    if (!p) return;
    ot_add(f->ot, OT_LENGTH, OT_SCENE_BASE + otz, p, prim_tex_tri(p, rgb, xy, uv, 0, tpage));
}

static void quad(Frame *f, const SVec *v0, const SVec *v1, const SVec *v2, const SVec *v3, uint32_t tpage,
                 uint32_t rgb) {
    static const uint32_t uv_a[3] = {0x0000, 0x003F, 0x3F3F};
    static const uint32_t uv_b[3] = {0x0000, 0x3F3F, 0x3F00};
    triangle(f, v0, v1, v2, uv_a, tpage, rgb);
    triangle(f, v0, v2, v3, uv_b, tpage, rgb);
}

void scene_draw(Frame *f, const Camera *cam, uint32_t frame) {
    const uint32_t brick = gp_tpage(TEX_BRICK_X, 0, 2, 0);
    const uint32_t crate = gp_tpage(TEX_CRATE_X, 0, 2, 0);

    place(cam, 0, 0, FLOOR_Y, 0);
    for (int z = 0; z < TILES; ++z)
        for (int x = 0; x < TILES; ++x) {
            const SVec *near_left = &floor_vertices[z * (TILES + 1) + x];
            const SVec *far_left = near_left + TILES + 1;
            const uint32_t shade = (x + z) & 1 ? 0x808080 : 0x606060;
            quad(f, far_left, far_left + 1, near_left + 1, near_left, brick, shade);
        }

    place(cam, (int32_t)frame * 24, 0, FLOOR_Y - CRATE_HALF, 600);
    for (int i = 0; i < 6; ++i) {
        const uint8_t *q = cube_faces[i];
        quad(f, &cube[q[0]], &cube[q[1]], &cube[q[2]], &cube[q[3]], crate, 0x808080);
    }
}
