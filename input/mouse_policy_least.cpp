// Least form of the local mouse policy: no policy is ever registered, so
// there is never a capture to release. The pad assembly replaces this file.
#include "input/mouse_policy.h"

void input_mouse_release() {}
