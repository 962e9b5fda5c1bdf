// Least form of the precision shadow: none. The PGXP work replaces this file.
#include "core/pgxp/pgxp.h"

void pgxp_invalidate_word(u32) {}
