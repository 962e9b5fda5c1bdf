// The GTE's last RTPS and RTPT records of a screen position, as the widescreen
// NCLIP rescue asks for them: the SXY word each projected vertex produced with
// its precise 16.16 screen x before the screen saturation.
#pragma once

#include "kelvane/types.h"

// True when the GTE's last RTPS (RTPT) of the current generation produced the
// screen position held in `sxy` (the SXY word, its x sign-extended, or its x
// shifted into the top half); `out` then receives its precise value in the widened
// view: the 16.16 screen x moved outward by the widened cull's margin (toward
// the nearer side of the screen centre OFX) while that cull is active, so a
// sign test on it keeps what lies inside the widened edges.
bool gte_last_rtps_screen(u32 sxy, int* out);
bool gte_last_rtpt_screen(u32 sxy, int* out);

// The projections' notes: one vertex of RTPS, three of RTPT, each an SXY word
// with its precise x (16.16), and the screen centre OFX (16.16). They record
// only while the records are wanted.
void gte_note_rtps_screen(u32 sxy, s32 x16, s32 centre16);
void gte_note_rtpt_screen(const u32 sxy[3], const s32 x16[3], s32 centre16);

// Whether a reader can ask for the records: the widescreen cull sets it while
// its NCLIP rescue has a site and the settings let its margin act
// (gpu/ws_cull.cpp). A change empties both records, so none outlives a
// stretch without recording. Read on the RTPT's direct path, which makes no
// records and is left while they are wanted.
extern bool gte_screen_records_wanted;
void gte_screen_want_records(bool on);

// Both records empty (GTE reset). The wish stays: it is the reader's.
void gte_screen_reset();
