/* The second program of the kernel sample: loaded and started by the first
   with Load / Exec, it prints the two arguments Exec passed and returns. */
#include "kernel.h"

int main(int arg0, int arg1) {
    k_printf("child: started with %d %d\n", arg0, arg1);
    return 7;
}
