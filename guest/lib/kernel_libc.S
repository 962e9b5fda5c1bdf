# The C library of the kernel's A table: numbers, strings, memory functions,
# the random generator, qsort and bsearch, the heap, setjmp and longjmp.
    .set noreorder
    .set noat
    .text
#include "kcall.inc"

KCALL k_strtoul,             0xA0, 0x0C
KCALL k_strtol,              0xA0, 0x0D
KCALL k_abs,                 0xA0, 0x0E
KCALL k_atoi,                0xA0, 0x10
KCALL k_setjmp,              0xA0, 0x13
KCALL k_longjmp,             0xA0, 0x14
KCALL k_strcat,              0xA0, 0x15
KCALL k_strncat,             0xA0, 0x16
KCALL k_strcmp,              0xA0, 0x17
KCALL k_strncmp,             0xA0, 0x18
KCALL k_strcpy,              0xA0, 0x19
KCALL k_strncpy,             0xA0, 0x1A
KCALL k_strlen,              0xA0, 0x1B
KCALL k_strchr,              0xA0, 0x1E
KCALL k_strrchr,             0xA0, 0x1F
KCALL k_strpbrk,             0xA0, 0x20
KCALL k_strspn,              0xA0, 0x21
KCALL k_strcspn,             0xA0, 0x22
KCALL k_strtok,              0xA0, 0x23
KCALL k_strstr,              0xA0, 0x24
KCALL k_toupper,             0xA0, 0x25
KCALL k_tolower,             0xA0, 0x26
KCALL k_bcopy,               0xA0, 0x27
KCALL k_bzero,               0xA0, 0x28
KCALL k_memcpy,              0xA0, 0x2A
KCALL k_memset,              0xA0, 0x2B
KCALL k_memmove,             0xA0, 0x2C
KCALL k_memcmp,              0xA0, 0x2D
KCALL k_memchr,              0xA0, 0x2E
KCALL k_rand,                0xA0, 0x2F
KCALL k_srand,               0xA0, 0x30
KCALL k_qsort,               0xA0, 0x31
KCALL k_malloc,              0xA0, 0x33
KCALL k_free,                0xA0, 0x34
KCALL k_bsearch,             0xA0, 0x36
KCALL k_calloc,              0xA0, 0x37
KCALL k_realloc,             0xA0, 0x38
KCALL k_InitHeap,            0xA0, 0x39
