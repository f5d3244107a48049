// The varnel command's check and info sub-commands, which examine one PDF file (ISO 32000-1)
// without writing one.
#include "tools/cli_impl.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "folium/folium.h"

namespace cli {
namespace {

// The "images" member of the info JSON: per image XObject its pixel size and the resolution at
// its largest drawing, the lower of the two axes ("ppi", null when no drawing was measured);
// "placed" is true when every drawing of it was measured.
void print_images(const folium_doc *doc) {
    folium::placement_table t{};
    if (folium::placements_build(doc, &t) != 0) {
        folium::placements_free(&t);
        printf(",\"images\":null");
        return;
    }
    printf(",\"images\":[");
    for (int32_t i = 0; i < t.count; ++i) {
        const folium::image_placement &e = t.items[i];
        bool drawn = (e.flags & folium::PLACED_DRAWN) != 0;
        printf("%s{\"obj\":%" PRId64 ",\"width\":%" PRId64 ",\"height\":%" PRId64 ",\"ppi\":",
               i ? "," : "", e.num, e.width, e.height);
        if (drawn)
            printf("%.1f", e.ppi_x < e.ppi_y ? e.ppi_x : e.ppi_y);
        else
            printf("null");
        printf(",\"placed\":%s}",
               drawn && (e.flags & folium::PLACED_UNCERTAIN) == 0 ? "true" : "false");
    }
    printf("]");
    folium::placements_free(&t);
}

// Says on standard error why FILE cannot be examined and returns 2, or returns -1 when it can.
int check_readable(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "varnel: cannot open %s: %s\n", path, strerror(errno));
        return 2;
    }
    char head[5] = {};
    const size_t n = fread(head, 1, sizeof head, f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        fprintf(stderr, "varnel: read error on %s\n", path);
        return 2;
    }
    if (n < sizeof head || memcmp(head, "%PDF-", sizeof head) != 0) {
        fprintf(stderr, "varnel: not a PDF file (missing %%PDF header): %s\n", path);
        return 2;
    }
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    const int loaded = folium_load(path, &doc);
    if (loaded != 1) fprintf(stderr, "varnel: %s\n", folium_last_error());
    folium_doc_free(&doc);
    return loaded == 1 ? -1 : 2;
}

}  // namespace

int cmd_info(const char *path) {
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    if (folium_load(path, &doc) != 1) {
        fprintf(stderr, "varnel: %s\n", folium_last_error());
        folium_doc_free(&doc);
        return 1;
    }
    // The version text holds only digits and '.', so it needs no JSON escaping; guard anyway.
    char version[sizeof doc.xref.version];
    size_t k = 0;
    for (size_t i = 0; i < sizeof doc.xref.version && doc.xref.version[i] != '\0'; ++i) {
        char c = doc.xref.version[i];
        if ((c >= '0' && c <= '9') || c == '.') version[k++] = c;
    }
    version[k] = '\0';
    printf("{\"version\":\"%s\",\"objects\":%d,\"max_object\":%" PRId64 ",\"root\":%" PRId64
           ",\"info\":%" PRId64 ",\"pages\":%d,\"page_boxes\":[",
           version, doc.objs.count, doc.max_num, doc.root, doc.info, doc.pages.count);
    for (int32_t i = 0; i < doc.pages.count; ++i) {
        const folium_page &p = doc.pages.items[i];
        printf("%s[%.10g,%.10g,%.10g,%.10g,%" PRId64 "]", i ? "," : "", p.box_x0, p.box_y0,
               p.box_x1, p.box_y1, p.rotate);
    }
    printf("]");
    print_images(&doc);
    printf("}\n");
    folium_doc_free(&doc);
    return 0;
}

int cmd_check(const char *path) {
    const int bad = check_readable(path);
    if (bad >= 0) return bad;
    if (varnel_check(path) == 1) {
        printf("worth compressing\n");
        return 0;
    }
    printf("nothing to gain\n");
    return 1;
}

}  // namespace cli
