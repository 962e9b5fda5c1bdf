/* xlate: the translation sample. It puts a five-letter label at a fixed
   address, then prints a line of katakana (Shift JIS) and the label on every
   round of its loop, waiting a little between rounds. The katakana line is
   the format of the BIOS printf call; the label is printed through "%s". A
   translation file can replace the line and patch the label. */
#include "kernel.h"

#define LABEL_ADDR ((char *)0x80100000)

/* "テスト" (te su to), then "表示" (hyouji): a Shift JIS format string. */
static const char line[] = "\x83\x65\x83\x58\x83\x67\x95\x5C\x8E\xA6";

static void wait_a_while(void) {
    for (volatile int i = 0; i < 20000; ++i) {}
}

int main(void) {
    /* Through a pointer: the format is data, not a literal. */
    int (*print)(const char *, ...) = k_printf;
    static const char label[] = "LABEL";
    for (unsigned i = 0; i < sizeof label; ++i) LABEL_ADDR[i] = label[i];
    for (int round = 0; round < 100000; ++round) {
        print(line);
        k_printf("\n");
        k_printf("label %s\n", LABEL_ADDR);
        wait_a_while();
    }
    return 0;
}
