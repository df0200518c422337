/* Faults on purpose, called through ctypes by canary.py under the preloaded
 * sanitizer runtimes. Built with -O0 so that the compiler keeps them. */
#include <stdlib.h>

__attribute__((visibility("default"))) int canary_heap_overflow(int index)
{
    char* volatile block = malloc(16);
    if (block == NULL) {
        return -1;
    }
    block[index] = 1; /* index 16: one past the end */
    int value = block[index];
    free(block);
    return value;
}

__attribute__((visibility("default"))) int canary_signed_overflow(int value)
{
    return value + 1; /* called with INT_MAX */
}
