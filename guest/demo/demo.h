/* The demo game: shared declarations of its modules. */
#ifndef KELVANE_GUEST_DEMO_H
#define KELVANE_GUEST_DEMO_H

#include <stdint.h>

#include "ot.h"

#define OT_LENGTH 256
#define OT_HUD 0        /* text over everything */
#define OT_SPRITES 1    /* 2D sprites over the scene */
#define OT_SCENE_BASE 2 /* first entry of the depth-sorted 3D scene */

/* VRAM places of the textures TEX.IMG holds. */
#define TEX_BRICK_X 640
#define TEX_CRATE_X 704
#define TEX_BALL_X 640
#define TEX_BALL_Y 64
#define FONT_X 768
#define FONT_CLUT_X 768
#define FONT_CLUT_Y 256
#define STILL_X 832
#define STILL_W 64
#define STILL_H 48

/* SPU RAM address of the sound effect. */
#define SFX_ADDR 0x1010u

/* The frame being built: its ordering table and packet arena. */
typedef struct {
    uint32_t *ot;
    PacketArena *arena;
} Frame;

/* How far the camera may walk from the origin on either axis. */
#define CAMERA_LIMIT 4000

typedef struct {
    int32_t x, z;   /* camera position on the floor plane */
    int32_t yaw;    /* 1/4096 turn */
} Camera;

/* assets.c: disc loading. Each returns 1 on success. */
int assets_show_intro(void);
int assets_load_textures(void);
int assets_load_sound(void);
int assets_decode_still(void);

/* scene.c: the 3D scene (GTE) into the ordering table. */
void scene_init(void);
void scene_draw(Frame *f, const Camera *cam, uint32_t frame);

/* hud.c: 2D sprites and text. */
void hud_text(Frame *f, int x, int y, const char *text);
void hud_sprites(Frame *f, uint32_t frame);
void hud_format_number(char *out, uint32_t value, int digits);

#endif
