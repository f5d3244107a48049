// The varnel command's side-by-side report (--report=FILE --compare): the input compressed in
// memory at every preset, each run with the library's own report, and one page made from those
// reports that shows per preset the size, what it saved (by images, fonts, structure and other
// streams) and the lowest image PSNR, per image the thumbnail before and the one after each
// preset, in columns, and per page its bytes by kind before and after each preset.
//
// The page is self-contained as the library's report is: no script, nothing fetched, the
// pictures the reports' PNG data URIs. It reads of each report the attributes of its summary
// (data-saved-*), of its page rows (data-before, data-after) and of its image rows (data-obj,
// data-bytes, data-psnr), and the <img> elements of each image's details, which the report
// writes for that purpose (varnel/report/report.cpp).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tools/cli_impl.h"

namespace cli {
namespace {

std::string read_file(const std::string &path, bool *ok) {
    std::string data;
    FILE *f = fopen(path.c_str(), "rb");
    *ok = f != nullptr;
    if (f == nullptr) return data;
    char chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
    *ok = ferror(f) == 0;
    fclose(f);
    return data;
}

std::string html_text(const std::string &s) {
    std::string o;
    for (const char c : s) {
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                o += c;
        }
    }
    return o;
}

}  // namespace

std::string size_text(int64_t bytes) {
    char t[32];
    if (bytes < 1024)
        snprintf(t, sizeof t, "%lld bytes", static_cast<long long>(bytes));
    else if (bytes < 1024 * 1024)
        snprintf(t, sizeof t, "%.1f KB", static_cast<double>(bytes) / 1024.0);
    else
        snprintf(t, sizeof t, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return t;
}

namespace {

// What one preset's report says of one image.
struct image_result {
    int64_t bytes = -1;
    double psnr = -1;    // -1: kept its pixels (no PSNR)
    std::string before;  // the <img> before, as the report wrote it
    std::string after;   // the <img> after, or empty when the report had no picture
};

// What a preset saved by kind, and a page's bytes by kind (content, images, fonts).
struct kinds {
    int64_t images = 0, fonts = 0, streams = 0, structure = 0;
};
struct page_row {
    int64_t before[3] = {0, 0, 0};
    int64_t after[3] = {0, 0, 0};
    bool has_after = false;
};

struct preset_result {
    const char *name;
    int64_t size = 0;
    bool ok = false;
    std::string error;
    std::map<int64_t, image_result> images;  // by object number
    bool has_kinds = false;
    kinds saved;
    std::vector<page_row> pages;  // in page order
};

// The value of attribute `name` in the tag text, or empty.
std::string attribute(const std::string &tag, const char *name) {
    const std::string key = std::string(" ") + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    const size_t end = tag.find('"', start);
    return end == std::string::npos ? std::string() : tag.substr(start, end - start);
}

// The <img> with this alt text inside html[from, to), or empty.
std::string image_tag(const std::string &html, size_t from, size_t to, const char *alt) {
    const std::string key = std::string("alt=\"") + alt + "\"";
    for (size_t at = html.find("<img ", from); at != std::string::npos && at < to;
         at = html.find("<img ", at + 1)) {
        const size_t end = html.find('>', at);
        if (end == std::string::npos || end > to) break;
        const std::string tag = html.substr(at, end + 1 - at);
        if (tag.find(key) != std::string::npos) return tag;
    }
    return std::string();
}

// The three numbers of an attribute written "a b c", or false.
bool three(const std::string &text, int64_t out[3]) {
    return sscanf(text.c_str(), "%lld %lld %lld", reinterpret_cast<long long *>(&out[0]),
                  reinterpret_cast<long long *>(&out[1]),
                  reinterpret_cast<long long *>(&out[2])) == 3;
}

// Reads one report: what each kind saved, the bytes of every page, the figures of every image
// row (the first table lists each image once) and the pictures of every image's details.
void read_report(const std::string &html, preset_result *r) {
    const size_t summary = html.find("<p class=\"summary\"");
    if (summary != std::string::npos) {
        const std::string tag = html.substr(summary, html.find('>', summary) - summary);
        const std::string images = attribute(tag, "data-saved-images");
        r->has_kinds = !images.empty();
        r->saved.images = strtoll(images.c_str(), nullptr, 10);
        r->saved.fonts = strtoll(attribute(tag, "data-saved-fonts").c_str(), nullptr, 10);
        r->saved.streams = strtoll(attribute(tag, "data-saved-streams").c_str(), nullptr, 10);
        r->saved.structure = strtoll(attribute(tag, "data-saved-structure").c_str(), nullptr, 10);
    }
    for (size_t at = html.find("<tr class=\"page-row\""); at != std::string::npos;
         at = html.find("<tr class=\"page-row\"", at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at);
        page_row row;
        if (!three(attribute(tag, "data-before"), row.before)) continue;
        row.has_after = three(attribute(tag, "data-after"), row.after);
        r->pages.push_back(row);
    }
    // The first table of images; the table of pages comes before it.
    const size_t table_start = html.find("<h2 id=\"by-saving\">");
    const size_t table_end =
        table_start == std::string::npos ? table_start : html.find("</table>", table_start);
    for (size_t at = html.find("<tr class=\"image-row\"",
                               table_start == std::string::npos ? 0 : table_start);
         at != std::string::npos && at < table_end;
         at = html.find("<tr class=\"image-row\"", at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at);
        image_result &im = r->images[strtoll(attribute(tag, "data-obj").c_str(), nullptr, 10)];
        im.bytes = strtoll(attribute(tag, "data-bytes").c_str(), nullptr, 10);
        const std::string psnr = attribute(tag, "data-psnr");
        if (!psnr.empty()) im.psnr = strtod(psnr.c_str(), nullptr);
    }
    for (auto &[num, im] : r->images) {
        const std::string key = "<details id=\"img-" + std::to_string(num) + "\"";
        const size_t at = html.find(key);
        if (at == std::string::npos) continue;
        size_t end = html.find("<details id=\"img-", at + key.size());
        if (end == std::string::npos) end = html.size();
        im.before = image_tag(html, at, end, "before");
        im.after = image_tag(html, at, end, "after");
    }
}

void run_preset(const std::string &input, const settings &s, const preset_spec &p,
                const std::string &report, preset_result *r) {
    varnel_options o = s.opts;
    o.level = p.level;
    o.lossless = p.lossless;
    o.target_ppi = p.target_ppi;
    o.jpeg_quality = p.jpeg_quality;
    o.report = report.c_str();
    void *out = nullptr;
    size_t out_len = 0;
    if (varnel_compress_mem(input.data(), input.size(), &out, &out_len, &o) != 0) {
        r->error = varnel_last_error();
        return;
    }
    varnel_free(out);
    r->size = static_cast<int64_t>(out_len);
    bool ok = false;
    const std::string html = read_file(report, &ok);
    unlink(report.c_str());
    if (!ok) {
        r->error = "cannot read the report of preset " + std::string(p.name);
        return;
    }
    read_report(html, r);
    r->ok = true;
}

// A saving that may be negative (a kind that grew), for people.
std::string signed_size_text(int64_t bytes) {
    return bytes < 0 ? "&minus;" + size_text(-bytes) : size_text(bytes);
}

// The bytes of each page before and after each preset: content, images and fonts, each object
// counted at the first page that uses it (as the reports count them).
std::string pages_table(const std::vector<preset_result> &results) {
    const preset_result *first = nullptr;
    for (const preset_result &r : results)
        if (r.ok && !r.pages.empty() && first == nullptr) first = &r;
    if (first == nullptr) return std::string();
    std::string t =
        "<h2>Bytes per page</h2>\n<p>Content streams, images and fonts each page's resources "
        "reach; an object shared by several pages counts once, at the first page that uses it."
        "</p>\n<table class=\"pages\"><thead><tr><th rowspan=\"2\">page</th>"
        "<th colspan=\"3\">before</th>";
    for (const preset_result &r : results)
        t += "<th colspan=\"3\">" + std::string(r.name) + "</th>";
    t += "</tr><tr>";
    for (size_t i = 0; i <= results.size(); ++i)
        t += "<th>content</th><th>images</th><th>fonts</th>";
    t += "</tr></thead><tbody>\n";
    for (size_t p = 0; p < first->pages.size(); ++p) {
        t += "<tr class=\"page-compare\"><td>" + std::to_string(p + 1) + "</td>";
        for (const int64_t v : first->pages[p].before)
            t += "<td class=\"n\">" + size_text(v) + "</td>";
        for (const preset_result &r : results) {
            if (!r.ok || p >= r.pages.size() || !r.pages[p].has_after) {
                t += "<td colspan=\"3\">&mdash;</td>";
                continue;
            }
            for (const int64_t v : r.pages[p].after)
                t += "<td class=\"n\">" + size_text(v) + "</td>";
        }
        t += "</tr>\n";
    }
    return t + "</tbody></table>\n";
}

constexpr const char *s_style =
    "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}\n"
    "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:2px 6px;"
    "text-align:left;vertical-align:top}td.n{text-align:right}th{background:#eee}\n"
    "figure{margin:.2em}figcaption{font-size:12px}\n"
    "img{image-rendering:pixelated;border:1px solid #999;max-width:100%}\n";

}  // namespace

int write_comparison(const settings &s, const job &chosen, const char *path) {
    bool ok = false;
    const std::string input = read_file(chosen.input, &ok);
    if (!ok) {
        fprintf(stderr, "varnel: cannot read %s for --compare\n", chosen.input.c_str());
        return 1;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnel-compare-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        fprintf(stderr, "varnel: cannot make a scratch directory for --compare\n");
        return 1;
    }
    std::vector<preset_result> results;
    for (const preset_spec &p : preset_table()) {
        preset_result r;
        r.name = p.name;
        run_preset(input, s, p, dir + "/" + p.name + ".html", &r);
        results.push_back(std::move(r));
    }
    rmdir(dir.c_str());
    // Every image any report lists, by object number, with its picture before from the first
    // report that has it.
    std::map<int64_t, std::string> images;
    for (const preset_result &r : results)
        for (const auto &[num, im] : r.images)
            if (images[num].empty()) images[num] = im.before;

    const int64_t in = static_cast<int64_t>(input.size());
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>"
        "varnel comparison: " +
        html_text(chosen.input) + "</title>\n<style>\n" + s_style +
        "</style></head><body>\n<h1>varnel comparison</h1>\n<p class=\"summary\">";
    char line[256];
    snprintf(line, sizeof line, ": %s in; written to ", size_text(in).c_str());
    page += html_text(chosen.input) + line + html_text(chosen.output);
    snprintf(line, sizeof line, " with the options given: %s, saved %.1f%%.</p>\n",
             size_text(chosen.out_size).c_str(), saved_percent(in, chosen.out_size));
    page += line;
    page +=
        "<table class=\"presets\"><thead><tr><th>preset</th><th>size</th><th>saved</th>"
        "<th>by images</th><th>by fonts</th><th>by structure</th><th>by other streams</th>"
        "<th>lowest image PSNR</th></tr></thead><tbody>\n";
    for (const preset_result &r : results) {
        page += "<tr class=\"preset-row\"><td>" + std::string(r.name) + "</td>";
        if (!r.ok) {
            page += "<td colspan=\"7\">" + html_text(r.error) + "</td></tr>\n";
            continue;
        }
        double lowest = -1;
        for (const auto &[num, im] : r.images)
            if (im.psnr >= 0 && (lowest < 0 || im.psnr < lowest)) lowest = im.psnr;
        snprintf(line, sizeof line, "<td class=\"n\">%s</td><td class=\"n\">%.1f%%</td>",
                 size_text(r.size).c_str(), saved_percent(in, r.size));
        page += line;
        if (r.has_kinds) {
            // The four add up to what was saved: structure is the rest (see the report).
            for (const int64_t v :
                 {r.saved.images, r.saved.fonts, r.saved.structure, r.saved.streams}) {
                snprintf(line, sizeof line, "<td class=\"n\" data-bytes=\"%lld\">%s</td>",
                         static_cast<long long>(v), signed_size_text(v).c_str());
                page += line;
            }
        } else {
            page += "<td colspan=\"4\">&mdash;</td>";
        }
        if (lowest >= 0)
            snprintf(line, sizeof line, "<td class=\"n\">%.1f dB</td></tr>\n", lowest);
        else
            snprintf(line, sizeof line, "<td>no image coded lossily</td></tr>\n");
        page += line;
    }
    page +=
        "</tbody></table>\n<p>Images and fonts: what the pages' images and font programs take "
        "less in the output; other streams: the rest of the stream data; structure: the rest of "
        "what was saved (objects dropped, merged and packed into object streams, dictionaries, "
        "the cross-reference), negative where the output's structure is the larger.</p>\n";
    if (images.empty()) {
        page += "<p>The document holds no image streams.</p>\n";
    } else {
        page +=
            "<h2>Each image</h2>\n<table class=\"images\"><thead><tr><th>object</th>"
            "<th>before</th>";
        for (const preset_result &r : results) page += "<th>" + std::string(r.name) + "</th>";
        page += "</tr></thead><tbody>\n";
        for (const auto &[num, before] : images) {
            page += "<tr class=\"image-compare\" id=\"img-" + std::to_string(num) + "\"><td>" +
                    std::to_string(num) + "</td><td>" +
                    (before.empty() ? std::string("no picture") : before) + "</td>";
            for (const preset_result &r : results) {
                const auto it = r.images.find(num);
                if (it == r.images.end()) {
                    page += "<td>&mdash;</td>";
                    continue;
                }
                const image_result &im = it->second;
                page += "<td><figure>" + (im.after.empty() ? std::string("no picture") : im.after);
                if (im.psnr >= 0)
                    snprintf(line, sizeof line, "<figcaption>%s, %.1f dB</figcaption>",
                             size_text(im.bytes).c_str(), im.psnr);
                else
                    snprintf(line, sizeof line, "<figcaption>%s, coded losslessly</figcaption>",
                             size_text(im.bytes).c_str());
                page += line;
                page += "</figure></td>";
            }
            page += "</tr>\n";
        }
        page += "</tbody></table>\n";
    }
    page += pages_table(results);
    page += "</body></html>\n";
    FILE *f = fopen(path, "wb");
    bool written = f != nullptr && fwrite(page.data(), 1, page.size(), f) == page.size();
    if (f != nullptr && fclose(f) != 0) written = false;
    if (!written) {
        fprintf(stderr, "varnel: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace cli
