/* C in ROM with initialised data (copied to RAM) and BSS, calling the runtime's
   64-bit helpers. */
#include "rt.h"

volatile unsigned int data_marker = 0x41544144u; /* "DATA", found in the ROM by the test */
unsigned long long results[4];

int main(void) {
    unsigned long long n = 0x123456789ull * data_marker;
    results[0] = n / 1000;
    results[1] = n % 0x123456789ull;
    memset(results + 2, 0xFF, 2 * sizeof results[0]);
    return 0;
}
