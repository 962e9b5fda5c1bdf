// Least form of the rollback self-check: it never runs. The self-check work
// replaces this file.
#include "shell/selfcheck.h"

int selfcheck_replaying() { return 0; }
