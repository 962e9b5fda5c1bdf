/* Result block of the hello sample. The program fills it at HELLO_RESULTS_ADDR
   (KSEG0 RAM, above the program) so that whoever runs it can check the outcome. */
#ifndef KELVANE_GUEST_HELLO_H
#define KELVANE_GUEST_HELLO_H

#define HELLO_RESULTS_ADDR 0x80100000u
#define HELLO_MAGIC 0x4F4C4548u /* "HELO" */
#define HELLO_VALUE_COUNT 16

struct HelloResults {
    unsigned int magic;      /* HELLO_MAGIC once the program has started */
    unsigned int failures;   /* values that differ from the compile-time expectation */
    unsigned int done;       /* 1 when every value is written */
    unsigned int count;      /* HELLO_VALUE_COUNT */
    unsigned long long values[HELLO_VALUE_COUNT]; /* computed at run time, in case order */
    char text[32];           /* "hello, world" copied with memcpy */
};

#endif
