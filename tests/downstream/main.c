/* A downstream user of varnel: compresses a PDF in memory, checks the result loads, and prints
   one line. Use: downstream INPUT EXPECTED_VERSION */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "folium/folium.h"
#include "varnel/varnel.h"

/* Exits with 2 for wrong usage, 1 for any failure and 0 on success. */
int main(int argc, char **argv) {
    if (argc != 3) return 2;
    if (strcmp(varnel_version(), argv[2]) != 0) {
        fprintf(stderr, "version %s, expected %s\n", varnel_version(), argv[2]);
        return 1;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 1;
    /* Static storage keeps these 4 MiB off the stack. */
    static unsigned char input[1 << 22];
    size_t n = fread(input, 1, sizeof input, f);
    fclose(f);
    varnel_options opts;
    /* The options are initialised before level is set, so that the initialiser can't overwrite the
       chosen level. */
    varnel_options_init(&opts, sizeof opts);
    opts.level = 1;
    void *out = NULL;
    size_t out_len = 0;
    if (varnel_compress_mem(input, n, &out, &out_len, &opts) != 0) {
        fprintf(stderr, "error: %s\n", varnel_last_error());
        return 1;
    }
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    int loaded = folium_load_mem(out, out_len, "output", &doc);
    /* The page count must be read before folium_doc_free, which zeroes the document. */
    int pages = doc.pages.count;
    folium_doc_free(&doc);
    varnel_free(out);
    /* Tested only after both releases, so a failed load frees the document and the output as well. */
    if (loaded != 1) {
        fprintf(stderr, "output does not load: %s\n", folium_last_error());
        return 1;
    }
    printf("ok %zu -> %zu bytes, %d pages\n", n, out_len, pages);
    return 0;
}
