// Least form of the netplay facade: never a running match.
#include "shell/netplay.h"

int netplay_session_active() { return 0; }
int netplay_resimulating() { return 0; }
