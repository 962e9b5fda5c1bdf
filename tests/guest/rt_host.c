/* The guest runtime compiled for the host under prefixed names (rt_host_memcpy,
   rt_host___udivdi3, ...), so rt_test.cpp can compare it with the host's own
   arithmetic and C library. */
#define RT_NAME(name) rt_host_##name
#include "../../guest/rt/int64.c"
#include "../../guest/rt/mem.c"
