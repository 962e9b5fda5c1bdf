/* Code validity as the BIOS dispatcher asks it. */
#ifndef KELVANE_CORE_MEMORY_CODE_QUERY_H
#define KELVANE_CORE_MEMORY_CODE_QUERY_H

#include "kelvane/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The compiled game's code is usable at this physical address. */
int mem_bios_code_intact(u32 physical);
/* The code at this physical address must be interpreted. */
int mem_needs_interp(u32 physical);

#ifdef __cplusplus
}

/* Least form: the answers the two queries give (tests). */
void mem_code_query_set_answers(int bios_code_intact, int needs_interp);
#endif

#endif
