// Image placements over the shared corpus against poppler's `pdfimages -list`, which reports
// the resolution of every drawing of every image: where the analysis is certain, it must never
// claim a higher resolution than the smallest poppler saw (that would let a resampler discard
// pixels a drawing shows), and it must agree within rounding on most images. `varnel info`
// must list the same table.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Object number -> the lowest x and y resolution over its drawings (image and stencil rows;
// soft-mask rows repeat their image's numbers, inline images have none).
std::map<long, std::pair<double, double>> poppler_ppi(const std::string &path) {
    std::map<long, std::pair<double, double>> m;
    std::istringstream in(run("pdfimages -list '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> c;
        for (std::string w; ls >> w;) c.push_back(w);
        if (c.size() < 14 || (c[2] != "image" && c[2] != "stencil")) continue;
        long obj = atol(c[10].c_str());
        char *ex = nullptr, *ey = nullptr;
        double x = strtod(c[12].c_str(), &ex), y = strtod(c[13].c_str(), &ey);
        if (obj <= 0 || *ex != '\0' || *ey != '\0') continue;
        auto it = m.find(obj);
        if (it == m.end())
            m[obj] = {x, y};
        else
            it->second = {std::min(it->second.first, x), std::min(it->second.second, y)};
    }
    return m;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CorpusPlacements, NeverAboveWhatPopplerSees) {
    DIR *d = opendir(kCorpus.c_str());
    if (d == nullptr) GTEST_SKIP() << "no corpus";
    if (run("command -v pdfimages").empty()) {
        closedir(d);
        GTEST_SKIP() << "no pdfimages";
    }
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && (n.rfind(".pdf") == n.size() - 4 || n.rfind(".PDF") == n.size() - 4))
            files.push_back(n);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    int compared = 0, agreed = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        std::string bytes = slurp(kCorpus + "/" + f);
        folium_doc doc{};
        if (folium_load_mem(bytes.data(), bytes.size(), f.c_str(), &doc) != 1) {
            folium_doc_free(&doc);
            continue;
        }
        folium::placement_table t{};
        ASSERT_EQ(folium::placements_build(&doc, &t), 0);
        for (const auto &[obj, ppi] : poppler_ppi(kCorpus + "/" + f)) {
            const folium::image_placement *e = folium::placement_find(&t, obj);
            ASSERT_NE(e, nullptr) << "image " << obj << " not in the table";
            if (e->flags != folium::PLACED_DRAWN) continue;  // unknown or uncertain: kept as is
            compared++;
            // pdfimages prints whole numbers.
            EXPECT_LE(e->ppi_x, ppi.first + 1.0) << "image " << obj;
            EXPECT_LE(e->ppi_y, ppi.second + 1.0) << "image " << obj;
            if (fabs(e->ppi_x - ppi.first) <= 1.0 && fabs(e->ppi_y - ppi.second) <= 1.0) agreed++;
        }
        folium::placements_free(&t);
        folium_doc_free(&doc);
    }
    EXPECT_GT(compared, 200);
    EXPECT_GE(agreed, compared * 95 / 100) << agreed << " of " << compared;
}

// The corpus file that draws a large image small: 781 x 627 pixels painted at 374.88 x 300.96
// points, 150 pixels per inch on both axes; its soft mask is painted with it.
TEST(CorpusPlacements, Base64ImageByHand) {
    std::string bytes = slurp(kCorpus + "/sample-files--base64image.pdf");
    if (bytes.empty()) GTEST_SKIP() << "no corpus";
    folium_doc doc{};
    ASSERT_EQ(folium_load_mem(bytes.data(), bytes.size(), "base64image", &doc), 1);
    folium::placement_table t{};
    ASSERT_EQ(folium::placements_build(&doc, &t), 0);
    ASSERT_EQ(t.count, 2);
    for (int i = 0; i < 2; i++) {
        const auto &e = t.items[i];
        EXPECT_EQ(e.width, 781);
        EXPECT_EQ(e.height, 627);
        EXPECT_EQ(e.flags, folium::PLACED_DRAWN);
        EXPECT_NEAR(e.max_w_pt, 374.88, 1e-9);
        EXPECT_NEAR(e.max_h_pt, 300.96, 1e-9);
        EXPECT_NEAR(e.ppi_x, 150.0, 0.01);
        EXPECT_NEAR(e.ppi_y, 150.0, 0.01);
    }
    folium::placements_free(&t);
    folium_doc_free(&doc);
}

// `varnel info` shows the table: valid JSON on every file that loads, one "images" entry per
// image XObject, and the figures of the file above.
TEST(CorpusPlacements, InfoListsImages) {
    DIR *d = opendir(kCorpus.c_str());
    if (d == nullptr) GTEST_SKIP() << "no corpus";
    int checked = 0;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 5 || (n.rfind(".pdf") != n.size() - 4 && n.rfind(".PDF") != n.size() - 4))
            continue;
        SCOPED_TRACE(n);
        std::string bytes = slurp(kCorpus + "/" + n);
        folium_doc doc{};
        int loaded = folium_load_mem(bytes.data(), bytes.size(), n.c_str(), &doc);
        folium::placement_table t{};
        int count = loaded == 1 && folium::placements_build(&doc, &t) == 0 ? t.count : -1;
        folium::placements_free(&t);
        folium_doc_free(&doc);
        if (loaded != 1) continue;
        std::string got = run(std::string("'") + VARNEL_CLI + "' info '" + kCorpus + "/" + n +
                              "' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)"
                              "[\"images\"]))'");
        EXPECT_EQ(atoi(got.c_str()), count) << got;
        checked++;
    }
    closedir(d);
    EXPECT_GT(checked, 30);
    std::string out = run(std::string("'") + VARNEL_CLI + "' info '" + kCorpus +
                          "/sample-files--base64image.pdf'");
    EXPECT_NE(out.find("\"images\":[{\"obj\":14,\"width\":781,\"height\":627,\"ppi\":150.0,"
                       "\"placed\":true},{\"obj\":15,\"width\":781,\"height\":627,\"ppi\":150.0,"
                       "\"placed\":true}]}"),
              std::string::npos)
        << out;
}

}  // namespace
