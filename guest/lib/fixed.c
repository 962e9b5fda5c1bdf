/* Fixed-point maths (see fixed.h). The quarter-wave table holds
   round(4096 * sin(k * 90 deg / 64)) for k = 0..64; values between entries are
   interpolated linearly, which stays within 1.25 units of the true sine. */
#include "fixed.h"

/* Sines come from this one quadrant: fx_sin folds an angle into it by symmetry, and fx_cos is the
   same lookup a quarter turn on. fx_rotation builds three axis matrices from those values and
   multiplies them with fx_mul_matrix, and fx_apply runs a vector through the result. */
static const int16_t quarter_sine[65] = {
    0, 101, 201, 301, 401, 501, 601, 700, 799, 897, 995, 1092, 1189,
    1285, 1380, 1474, 1567, 1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359,
    2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967, 3035, 3102, 3166, 3229, 3290,
    3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857, 3889,
    3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096,
};

/* Sine over the first quadrant, a = 0..1024. */
static int32_t quadrant_sine(int32_t a) {
    const int32_t i = a >> 4, f = a & 15;
    /* Needed for a = 1024, where i is 64 and the interpolation below would read past the table.
       Otherwise a = 24 gives i = 1, f = 8 and 101 + (808 >> 4) = 151. */
    if (f == 0) return quarter_sine[i];
    return quarter_sine[i] + (((quarter_sine[i + 1] - quarter_sine[i]) * f + 8) >> 4);
}

int32_t fx_sin(int32_t angle) {
    /* The mask wraps negative angles too: -1024 becomes 3072, which gives -4096. */
    const int32_t a = angle & (FX_TURN - 1);
    if (a < 1024) return quadrant_sine(a);
    if (a < 2048) return quadrant_sine(2048 - a);
    if (a < 3072) return -quadrant_sine(a - 2048);
    return -quadrant_sine(4096 - a);
}

int32_t fx_cos(int32_t angle) { return fx_sin(angle + 1024); }

void fx_mul_matrix(Matrix *out, const Matrix *a, const Matrix *b) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            int32_t sum = 0;
            /* Three products of rotation entries, at most 4096 each, fit in 32 bits; three
               full-range 16-bit products may not. */
            for (int k = 0; k < 3; ++k) sum += (int32_t)a->m[r][k] * b->m[k][c];
            out->m[r][c] = (int16_t)(sum >> 12);
        }
    /* The translation of out is not written, so the caller has to set it. */
    out->pad = 0;
}

void fx_rotation(Matrix *out, int32_t ax, int32_t ay, int32_t az) {
    const int32_t sx = fx_sin(ax), cx = fx_cos(ax);
    const int32_t sy = fx_sin(ay), cy = fx_cos(ay);
    const int32_t sz = fx_sin(az), cz = fx_cos(az);
    Matrix rx = {{{FX_ONE, 0, 0}, {0, (int16_t)cx, (int16_t)-sx}, {0, (int16_t)sx, (int16_t)cx}}, 0, {0, 0, 0}};
    Matrix ry = {{{(int16_t)cy, 0, (int16_t)sy}, {0, FX_ONE, 0}, {(int16_t)-sy, 0, (int16_t)cy}}, 0, {0, 0, 0}};
    Matrix rz = {{{(int16_t)cz, (int16_t)-sz, 0}, {(int16_t)sz, (int16_t)cz, 0}, {0, 0, FX_ONE}}, 0, {0, 0, 0}};
    Matrix xy;
    fx_mul_matrix(&xy, &rx, &ry);
    fx_mul_matrix(out, &rz, &xy);
    out->t[0] = out->t[1] = out->t[2] = 0;
}

void fx_apply(LVec *out, const Matrix *m, const LVec *v) {
    /* Copying v first lets out and v be the same vector. */
    const int32_t x = v->x, y = v->y, z = v->z;
    out->x = (m->m[0][0] * x + m->m[0][1] * y + m->m[0][2] * z) >> 12;
    out->y = (m->m[1][0] * x + m->m[1][1] * y + m->m[1][2] * z) >> 12;
    out->z = (m->m[2][0] * x + m->m[2][1] * y + m->m[2][2] * z) >> 12;
}
