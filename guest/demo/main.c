/* The demo game. Boots from the disc, shows the intro screen while it loads
   the textures, the sound effect and the MDEC still, then runs the scene:
   the pad moves the camera (left/right turn, up/down walk), cross plays the
   sound effect, the CD-DA track plays as music, and the high score lives on
   the memory card. Everything follows the frame counter and the pad, never
   a clock, so two runs with the same input draw the same frames. */
#include "demo.h"

#include "card.h"
#include "cd.h"
#include "fixed.h"
#include "gpu.h"
#include "gte.h"
#include "kernel.h"
#include "mdec.h"
#include "pad.h"
#include "spu.h"

#define INTRO_FRAMES 90
#define SAVE_FRAME 300
#define TURN_STEP 24
#define WALK_STEP 20
#define SAVE_PATH "bu00:BESLES-15001DEMO"
#define SAVE_MAGIC 0x43534948u /* "HISC" */

typedef struct {
    uint32_t magic;
    uint32_t high_score;
} SaveData;

static uint32_t ordering_table[OT_LENGTH];
static uint32_t packet_words[12 * 1024];
static PacketArena arena;

static void wait_frames(int frames, uint16_t skip_button) {
    for (int i = 0; i < frames; ++i) {
        gpu_vsync();
        if (pad_buttons(0) & skip_button) return;
    }
}

static uint32_t load_high_score(void) {
    SaveData save = {0, 0};
    if (!card_load(SAVE_PATH, &save, sizeof save) || save.magic != SAVE_MAGIC) {
        k_printf("demo: no saved high score\n");
        return 0;
    }
    k_printf("demo: high score %u read from the memory card\n", save.high_score);
    return save.high_score;
}

static void save_high_score(uint32_t score) {
    const SaveData save = {SAVE_MAGIC, score};
    if (card_save(SAVE_PATH, "KELVANE DEMO HIGH SCORE", &save, sizeof save))
        k_printf("demo: high score %u saved\n", score);
    else
        k_printf("demo: saving the high score failed\n");
}

static void move_camera(Camera *cam, uint16_t buttons) {
    if (buttons & PAD_LEFT) cam->yaw -= TURN_STEP;
    if (buttons & PAD_RIGHT) cam->yaw += TURN_STEP;
    int32_t walk = 0;
    if (buttons & PAD_UP) walk = WALK_STEP;
    if (buttons & PAD_DOWN) walk = -WALK_STEP;
    cam->x += fx_sin(cam->yaw) * walk >> 12;
    cam->z += fx_cos(cam->yaw) * walk >> 12;
    cam->x = cam->x < -CAMERA_LIMIT ? -CAMERA_LIMIT : cam->x > CAMERA_LIMIT ? CAMERA_LIMIT : cam->x;
    cam->z = cam->z < -CAMERA_LIMIT ? -CAMERA_LIMIT : cam->z > CAMERA_LIMIT ? CAMERA_LIMIT : cam->z;
}

int main(void) {
    gte_enable();
    gpu_init(1);
    gpu_display_enable(0);
    pad_init();
    spu_init();
    mdec_init();
    gpu_vsync_init();
    arena_init(&arena, packet_words, sizeof packet_words / sizeof packet_words[0]);
    k_printf("demo: started\n");

    const int intro = assets_show_intro();
    const int ok = assets_load_textures() & assets_load_sound() & assets_decode_still();
    if (!intro || !ok) k_printf("demo: some disc files are missing\n");
    wait_frames(INTRO_FRAMES, PAD_START);

    uint32_t high_score = load_high_score();
    scene_init();
    if (!cd_play_track(2)) k_printf("demo: the drive did not start the music\n");
    spu_play(0, SFX_ADDR, 0x0800, 0x3000);

    Camera cam = {0, -400, 0};
    uint32_t score = 0;
    uint16_t previous = 0;
    int drawing_buffer = 1; /* the intro screen sits in buffer 0 */
    for (uint32_t frame = 0;; ++frame) {
        const uint16_t buttons = pad_buttons(0);
        move_camera(&cam, buttons);
        if (buttons & PAD_CROSS & ~previous) spu_play(0, SFX_ADDR, 0x0800, 0x3000);
        if (cd_play_ended()) cd_play_track(2); /* the music loops */
        score += (frame % 8 == 0) + ((buttons & (PAD_UP | PAD_DOWN)) != 0);
        if (score > high_score) high_score = score;
        if (frame == SAVE_FRAME || (buttons & PAD_START & ~previous)) save_high_score(high_score);
        previous = buttons;

        Frame f = {ordering_table, &arena};
        ot_clear(ordering_table, OT_LENGTH);
        arena_reset(&arena);
        scene_draw(&f, &cam, frame);
        hud_sprites(&f, frame);
        char line[32] = "SCORE ";
        hud_format_number(line + 6, score, 5);
        hud_text(&f, 8, 8, line);
        char best[32] = "HI ";
        hud_format_number(best + 3, high_score, 5);
        hud_text(&f, 8, 20, best);
        hud_text(&f, 8, 224, "KELVANE DEMO");

        const int y = drawing_buffer * SCREEN_H;
        gpu_draw_env(0, y, SCREEN_W, SCREEN_H);
        gpu_fill(0, y, SCREEN_W, SCREEN_H, 0x402010);
        gpu_draw_ot(ordering_table, OT_LENGTH);
        gpu_vsync();
        gpu_display_at(0, y);
        drawing_buffer ^= 1;
    }
    return 0;
}
