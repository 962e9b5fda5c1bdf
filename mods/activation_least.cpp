// Least form of plug-in activation: the session activates no plug-in. The
// plug-in activation work replaces this file.
#include "mods/session.h"

void mod_plugins_activate() {}
