/* Fixed-point maths in the GTE's formats: angles in 1/4096 of a turn, sines,
   cosines and matrix elements in 1.3.12 (4096 = 1.0), positions as integers.
   Pure C: built for the guest and, for the tests, for the host. */
#ifndef KELVANE_GUEST_LIB_FIXED_H
#define KELVANE_GUEST_LIB_FIXED_H

#include <stdint.h>

#define FX_ONE 4096
#define FX_TURN 4096 /* angle units in a full turn */

typedef struct {
    int16_t x, y, z, pad;
} SVec; /* a model vertex, laid out as the GTE's VXY/VZ pair */

typedef struct {
    int32_t x, y, z;
} LVec;

typedef struct {
    int16_t m[3][3]; /* rows; element m[r][c] multiplies component c */
    int16_t pad;
    int32_t t[3];    /* translation */
} Matrix;

int32_t fx_sin(int32_t angle);
int32_t fx_cos(int32_t angle);

/* Rotation about Y (yaw) then X (pitch) then Z (roll): R = Rz * Rx * Ry. */
void fx_rotation(Matrix *out, int32_t ax, int32_t ay, int32_t az);
/* out = a * b (rotation parts); out may alias neither input. */
void fx_mul_matrix(Matrix *out, const Matrix *a, const Matrix *b);
/* out = m * v >> 12 (rotation part only). */
void fx_apply(LVec *out, const Matrix *m, const LVec *v);

#endif
