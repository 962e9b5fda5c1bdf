// The build's identities (see build_info.h), from the header generated at
// build time.
#include "shell/launcher/build_info.h"

#include "build_constants.h"

const char* shell_build_identity() { return KELVANE_BUILD_IDENTITY; }
const char* shell_execution_identity() { return KELVANE_EXECUTION_IDENTITY; }
