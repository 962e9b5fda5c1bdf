/* The count of the test ROM unit's quiet-run passes (KV_QUIET_PROBE in
 * compiled/unit_routines.h), built with the tests only. */
#include "kelvane/types.h"

u64 testrom_quiet_passes = 0;
