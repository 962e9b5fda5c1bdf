// The build's identities, fixed when the program is built: the build
// identity of the launcher's "PS1_BRASKEL_BUILD:" line and the execution
// identity of the start log. Each is 64 lower-case hex digits.
#pragma once

inline constexpr const char* SHELL_EXECUTION_MODE = "ENHANCED";

const char* shell_build_identity();
const char* shell_execution_identity();
