// A backend that records every operation as one line of text, for tests and
// the GP0 feed tool. VRAM reads and the drawing-area query answer from the
// attached VRAM array and the last drawing area but are not recorded.
#pragma once

#include "gpu/renderer.h"

#include <string>
#include <vector>

// with_optional_slots: fill slots 9-11 and 32-42 too (else they stay empty).
const RendererBackendOps* recording_backend_ops(bool with_optional_slots = true);
const std::vector<std::string>& recording_backend_log();
void recording_backend_clear();
// Adds a line of the caller's own (reads, markers) to keep the order of events.
void recording_backend_log_append(const std::string& line);
// The log as one text, a line per call.
std::string recording_backend_text();
