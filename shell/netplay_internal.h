// Resets the netplay facade's files share with netplay_reset_for_tests.
#pragma once

void netplay_frame_reset();
void netplay_start_trace_reset();
