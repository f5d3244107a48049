/* Compresses one PDF through the C interface of libvarnel, with the recommended settings.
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
    varnel_options opts;
    varnel_options_init(&opts, sizeof opts);
    opts.level = argc > 3 ? atoi(argv[3]) : 0;
    if (varnel_compress(argv[1], argv[2], &opts) != 0) {
        /* varnel_last_status() tells the kind of failure (VARNEL_E_PASSWORD_NEEDED, ...). */
        fprintf(stderr, "error: %s\n", varnel_last_error());
        return varnel_last_status() == VARNEL_E_ARGUMENT ? 2 : 1;
    }
    printf("%s\n", varnel_stats());
    return 0;
}
