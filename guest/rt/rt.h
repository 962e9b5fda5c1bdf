/* The guest runtime: the few C library functions our MIPS code may call (and that
   gcc itself emits calls to for block copies), built for MIPS I only. */
#ifndef KELVANE_GUEST_RT_H
#define KELVANE_GUEST_RT_H

#include <stddef.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

#endif
