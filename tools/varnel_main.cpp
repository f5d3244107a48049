// The varnel command: a thin host over the library's C interface.
//
//   varnel [-l LEVEL] INPUT OUTPUT   compress, print the statistics JSON
//   varnel check FILE                "worth compressing" (0) or "nothing to gain" (1)
//   varnel info FILE                 one line of JSON describing the loaded document
//
// Errors go to standard error as "varnel: <message>" with status 1; usage errors exit 2.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "folium/folium.h"
#include "varnel/varnel.h"

namespace {

constexpr const char *kUsage =
    "usage: varnel [-l LEVEL] INPUT OUTPUT\n"
    "       varnel check FILE\n"
    "       varnel info FILE\n"
    "       varnel --help | --version\n"
    "\n"
    "Compresses the PDF file INPUT into OUTPUT and prints a JSON summary.\n"
    "  -l LEVEL   0: JPEG quality 85 (default); 1: quality 70;\n"
    "             2 and above: quality 55, images shrunk to 1536 px\n"
    "  check      tells whether FILE holds streams worth compressing\n"
    "  info       prints what the document core found in FILE\n";

int usage_error(const char *what) {
    fprintf(stderr, "varnel: %s\n%s", what, kUsage);
    return 2;
}

// Parses a whole decimal int (optionally signed); false on anything else.
bool parse_level(const char *s, int *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (*end != '\0' || v < -1000000 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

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
    if (varnel_check(path) == 1) {
        printf("worth compressing\n");
        return 0;
    }
    printf("nothing to gain\n");
    return 1;
}

int cmd_compress(const char *input, const char *output, int level) {
    if (varnel_file(input, output, level) != 0) {
        fprintf(stderr, "varnel: %s\n", varnel_last_error());
        return 1;
    }
    printf("%s\n", varnel_stats());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage_error("missing arguments");
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (strcmp(first, "--version") == 0) {
        printf("varnel %s\n", VARNEL_VERSION);
        return 0;
    }
    if (strcmp(first, "info") == 0 || strcmp(first, "check") == 0) {
        if (argc != 3) return usage_error("expected exactly one FILE");
        return first[0] == 'i' ? cmd_info(argv[2]) : cmd_check(argv[2]);
    }

    int level = 0;
    const char *paths[2] = {nullptr, nullptr};
    int npaths = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!options_done && strcmp(a, "--") == 0) {
            options_done = true;
        } else if (options_done || a[0] != '-' || a[1] == '\0') {
            if (npaths == 2) return usage_error("too many arguments");
            paths[npaths++] = a;
        } else if (strcmp(a, "-l") == 0 || strcmp(a, "--level") == 0) {
            if (i + 1 >= argc || !parse_level(argv[i + 1], &level))
                return usage_error("-l needs a whole number");
            ++i;
        } else if (strncmp(a, "-l", 2) == 0 && a[2] != '\0') {
            if (!parse_level(a + 2, &level)) return usage_error("-l needs a whole number");
        } else {
            return usage_error("unknown option");
        }
    }
    if (npaths != 2) return usage_error("expected INPUT and OUTPUT");
    return cmd_compress(paths[0], paths[1], level);
}
