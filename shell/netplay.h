// The netplay facade.
#pragma once

int netplay_session_active();
int netplay_resimulating();
