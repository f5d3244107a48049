// The varnel command's check and info sub-commands, which examine PDF files (ISO 32000-1)
// without writing one: check compresses each in memory (varnel_estimate) and says what it
// would save, info prints what the document core found in one.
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

// The estimate of one FILE at one setting: true with *size, or false after saying on standard
// error why FILE cannot be examined (with the system's reason when it cannot be read).
bool estimate(const char *path, const varnel_options &opts, int64_t *size) {
    if (varnel_estimate(path, &opts, size) == 0) return true;
    std::string why = varnel_last_error();
    if (varnel_last_status() == VARNEL_E_READ) {
        FILE *f = fopen(path, "rb");
        if (f == nullptr)
            why += std::string(": ") + strerror(errno);
        else
            fclose(f);
    }
    fprintf(stderr, "varnel: %s: %s\n", path, why.c_str());
    return false;
}

// Whether out is at least 1 % below in: what is worth a rewrite.
bool worth(int64_t in, int64_t out) {
    return in > 0 && (in - out) * 100 >= in;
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

bool check_takes(const option_spec &o) {
    if (o.text == &settings::report || o.setting == &settings::compare) return false;
    return o.section == SECTION_EFFORT || o.section == SECTION_SPEED || o.section == SECTION_OUTPUT;
}

int cmd_check(settings *s) {
    for (const std::string &path : s->paths)
        if (path == "-") return usage_error("check needs FILEs (it reads each once per level)");
    if (const int bad = resolve_password(s); bad >= 0) return bad;
    const bool status = s->verbosity != QUIET && status_line_wanted();
    if (status) progress_attach(&s->opts);
    // With --json and no level asked for, every level; the exit status and the text line go
    // by the options as given (level 0 unless asked).
    std::vector<int32_t> levels{s->opts.level};
    if (s->json && !s->level_given) levels = {0, 1, 2};
    int result = 1;
    bool unreadable = false;
    for (const std::string &path : s->paths) {
        progress_file(path.c_str());
        int64_t in = -1, chosen = -1;
        std::string rows;
        bool ok = true;
        for (const int32_t level : levels) {
            varnel_options o = s->opts;
            o.level = level;
            int64_t out = 0;
            ok = estimate(path.c_str(), o, &out);
            progress_clear();
            if (!ok) break;
            // The statistics of the run just made give the input's size.
            in = stats_field(varnel_stats(), "input_size");
            if (level == s->opts.level) chosen = out;
            char row[160];
            snprintf(row, sizeof row,
                     "%s{\"level\":%d,\"output_size\":%" PRId64 ",\"saved_percent\":%.2f}",
                     rows.empty() ? "" : ",", static_cast<int>(level), out, saved_percent(in, out));
            rows += row;
        }
        if (!ok) {
            unreadable = true;
            if (s->json)
                printf("{\"input\":%s,\"ok\":false,\"error\":%s}\n", json_string(path).c_str(),
                       json_string(varnel_last_error()).c_str());
            continue;
        }
        const bool gain = worth(in, chosen);
        if (gain) result = 0;
        if (s->json) {
            printf("{\"input\":%s,\"ok\":true,\"input_size\":%" PRId64
                   ",\"worth_compressing\":%s,\"levels\":[%s]}\n",
                   json_string(path).c_str(), in, gain ? "true" : "false", rows.c_str());
        } else if (s->verbosity != QUIET) {
            printf("%s: %" PRId64 " -> %" PRId64 " bytes, saved %.1f%%: %s\n", path.c_str(), in,
                   chosen, saved_percent(in, chosen),
                   gain ? "worth compressing" : "nothing to gain");
        }
        fflush(stdout);
    }
    return unreadable ? 2 : result;
}

}  // namespace cli
