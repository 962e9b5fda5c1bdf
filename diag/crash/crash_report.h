// The run report's native stack scan, open to tests.
#pragma once

#include <cstdint>

// The words from `start` (aligned down to 8) up to `end` are scanned for
// return addresses into [text_lo, text_hi); rvas are taken from `base`.
struct NativeStackScan {
    uintptr_t base;
    uintptr_t text_lo;
    uintptr_t text_hi;
    uintptr_t start;
    uintptr_t end;
};

// Appends the "native_stack" member to the report text.
void crash_native_stack_scan(const NativeStackScan& scan);
// Tests: the "native_stack" member alone for a scan, as text.
const char* crash_native_stack_scan_for_tests(const NativeStackScan& scan);
