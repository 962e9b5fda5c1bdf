// Least form of the segment-miss record; the dispatch diagnostics replace this.
#include "core/cpu/resume.h"

void dispatch_record_segment_miss(u32, u32, u32, u32) {}
