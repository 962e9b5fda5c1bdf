// The resets of the netplay facade's files, which netplay_reset_for_tests runs.
#pragma once

void netplay_frame_reset();
void netplay_start_trace_reset();
void netplay_admit_reset();
