/* Compresses one PDF through the C interface of libvarnel.
   The build makes it as build/examples/compress; against an installed library:
     cc examples/compress.c -o compress $(pkg-config --cflags --libs varnel)
   Use: compress INPUT OUTPUT [LEVEL] */
#include <stdio.h>
#include <stdlib.h>

#include "varnel/varnel.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s INPUT OUTPUT [LEVEL]\n", argv[0]);
        return 2;
    }
    int level = argc > 3 ? atoi(argv[3]) : 0;
    if (!varnel_check(argv[1])) printf("note: %s has little to gain\n", argv[1]);
    if (varnel_file(argv[1], argv[2], level) != 0) {
        fprintf(stderr, "error: %s\n", varnel_last_error());
        return 1;
    }
    printf("%s\n", varnel_stats());
    return 0;
}
