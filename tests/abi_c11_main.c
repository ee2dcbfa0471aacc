/*
 * Runs the interface-version check from the C11 unit and prints the suite's pass line, exiting 1
 * on mismatch.
 */
#include <stdio.h>

int vorla_abi_versions_ok(void);

int main(void) {
    if (!vorla_abi_versions_ok()) {
        fprintf(stderr, "interface versions differ from 7/6/1\n");
        return 1;
    }
    puts("1 passed, 0 failed");
    return 0;
}
