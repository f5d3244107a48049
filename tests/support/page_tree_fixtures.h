// Small files whose page trees are written the ways real writers write them (ISO 32000-1
// §7.7.3): nodes and pages without /Type or with the wrong one, /Kids nested, indirect or with
// comments between its tokens, the tree in an object stream whose /First is a reference, the
// header late or missing. Each comes with the number of pages readers show. Tests only.
#ifndef VARNEL_TESTS_SUPPORT_PAGE_TREE_FIXTURES_H
#define VARNEL_TESTS_SUPPORT_PAGE_TREE_FIXTURES_H

#include <string>
#include <utility>
#include <vector>

#include "support/pdf_builder.h"

namespace pdftest {

struct tree_case {
    const char *name;
    std::string pdf;
    int pages;
};

inline std::string tree_page(const std::string &extra = "") {
    return "<<" + extra + "/Parent 2 0 R/MediaBox[0 0 200 200]>>";
}

// Catalog 1 over node 2 (its text given), then the other objects.
inline std::string tree_file(const std::string &node,
                             const std::vector<std::pair<int, std::string>> &objs) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>").obj(2, node);
    for (const auto &o : objs) b.obj(o.first, o.second);
    return b.finish("/Root 1 0 R");
}

// The catalog and the whole tree as members of object stream 6, listed by a cross-reference
// stream (ISO 32000-1 §7.5.7, §7.5.8); /First is the reference "5 0 R" to a plain integer.
inline std::string objstm_tree_file(const std::vector<std::pair<int, std::string>> &members) {
    int first = 0;
    const std::string raw = objstm_body(members, &first);
    const std::string z = zlib_compress(raw);
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    const long o5 = static_cast<long>(out.size());
    out += "5 0 obj\n" + std::to_string(first) + "\nendobj\n";
    const long o6 = static_cast<long>(out.size());
    out += "6 0 obj\n<</Type/ObjStm/N " + std::to_string(members.size()) +
           "/First 5 0 R/Filter/FlateDecode/Length " + std::to_string(z.size()) + ">>\nstream\n" +
           z + "\nendstream\nendobj\n";
    const long o7 = static_cast<long>(out.size());
    std::string rows;
    auto row = [&rows](int type, long f2, int f3) {
        rows += static_cast<char>(type);
        for (int k = 3; k >= 0; --k) rows += static_cast<char>((f2 >> (8 * k)) & 0xFF);
        rows += static_cast<char>((f3 >> 8) & 0xFF);
        rows += static_cast<char>(f3 & 0xFF);
    };
    row(0, 0, 65535);
    for (int n = 1; n <= 4; ++n) {
        int idx = -1;
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].first == n) idx = static_cast<int>(i);
        if (idx >= 0)
            row(2, 6, idx);
        else
            row(0, 0, 0);
    }
    row(1, o5, 0);
    row(1, o6, 0);
    row(1, o7, 0);
    out += "7 0 obj\n<</Type/XRef/Size 8/W[1 4 2]/Root 1 0 R/Length " +
           std::to_string(rows.size()) + ">>\nstream\n" + rows + "\nendstream\nendobj\n";
    out += "startxref\n" + std::to_string(o7) + "\n%%EOF\n";
    return out;
}

inline std::vector<tree_case> tree_cases() {
    const std::string typed = tree_page("/Type/Page");
    // Bytes before the header: the table's offsets count from the header, as readers take them.
    const std::string late = std::string(1500, 'x') + "\n";
    return {
        {"node without /Type",
         tree_file("<</Kids[3 0 R 4 0 R]/Count 2>>", {{3, typed}, {4, typed}}), 2},
        {"node typed /Page",
         tree_file("<</Type/Pages/Kids[3 0 R 5 0 R]/Count 2>>",
                   {{3, "<</Type/Page/Parent 2 0 R/Kids[4 0 R]/Count 1>>"},
                    {4, "<</Type/Page/Parent 3 0 R/MediaBox[0 0 200 200]>>"},
                    {5, typed}}),
         2},
        {"node type misspelt, /Count wrong",
         tree_file("<</Type/pages/Kids[3 0 R]/Count 7>>", {{3, typed}}), 1},
        {"node with /Type/PagesA", tree_file("<</Type/PagesA/Kids[3 0 R]>>", {{3, typed}}), 1},
        {"pages without /Type or /Parent",
         tree_file(
             "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>",
             {{3, "<</MediaBox[0 0 200 200]>>"}, {4, "<</Resources<<>>/MediaBox[0 0 9 9]>>"}}),
         2},
        {"indirect /Kids",
         tree_file("<</Type/Pages/Kids 5 0 R/Count 2>>",
                   {{3, typed}, {4, typed}, {5, "[3 0 R 4 0 R]"}}),
         2},
        {"nested /Kids",
         tree_file("<</Type/Pages/Kids[[3 0 R] 4 0 R]/Count 2>>", {{3, typed}, {4, typed}}), 2},
        {"comments between every token",
         tree_file("<<%a\n/Type%b\n/Pages%c 9 0 R\n/Kids%d\n[%e\n3%f\n0%g\nR%h\n]/Count%i\n1>>",
                   {{3, "<<%p\n/Type%t\n/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>"}}),
         1},
        {"pages as direct dictionaries in /Kids",
         tree_file("<</Type/Pages/Kids[<</Type/Page/MediaBox[0 0 200 200]>> 3 0 R 4 0 R]/Count 3>>",
                   {{3, typed},
                    {4, "<</Type/Pages/Parent 2 0 R/Kids[<</Type/Page/MediaBox[0 0 9 9]>>]>>"}}),
         3},
        {"comments naming other objects",
         [] {
             pdf_builder b;
             b.obj(4, "<</Producer(x) % not the /Catalog\n>>")
                 .obj(1, "<</Type/Catalog % /Pages 4 0 R\n/Pages 2 0 R>>")
                 .obj(2, "<</Type/Pages %/Kids[4 0 R]\n/Kids[3 0 R]/Count 1>>")
                 .obj(3, tree_page("/Type/Page"));
             return b.finish("/Root 1 0 R");
         }(),
         1},
        {"tree in an object stream, /First a reference",
         objstm_tree_file({{1, "<</Type/Catalog/Pages 2 0 R>>"},
                           {2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>"},
                           {3, typed},
                           {4, typed}}),
         2},
        {"untyped tree in an object stream",
         objstm_tree_file({{1, "<</Pages 2 0 R>>"},
                           {2, "<</Kids[3 0 R 4 0 R]>>"},
                           {3, tree_page()},
                           {4, tree_page()}}),
         2},
        {"header after byte 1024",
         late + tree_file("<</Type/Pages/Kids[3 0 R]/Count 1>>", {{3, typed}}), 1},
        {"no header",
         "%comment\n" + tree_file("<</Type/Pages/Kids[3 0 R]/Count 1>>", {{3, typed}}).substr(9),
         1},
    };
}

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_PAGE_TREE_FIXTURES_H
