// The shared library exports the C interface alone and links no codec library: hosts get
// exactly the documented functions, and the library carries its own codecs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Inspects the built shared library with nm and readelf and compares what they print with fixed
// expectations. run collects a command's output and hands back the raw status of pclose, or -1
// when the pipe cannot be opened. Both tests assert status 0 before they look at the output, since
// the output of a failed tool proves nothing.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// One name a line, as varnel.map lists them.
// clang-format off
const std::set<std::string> kAbi = {
    "varnel_init",
    "varnel_cleanup",
    "varnel_file",
    "varnel_options_init",
    "varnel_compress",
    "varnel_compress_mem",
    "varnel_free",
    "varnel_version",
    "varnel_check",
    "varnel_estimate",
    "varnel_stats",
    "varnel_last_error",
    "varnel_last_status",
    "folium_load",
    "folium_load_mem",
    "folium_doc_free",
    "folium_last_error",
    "folium_set_error",
    "folium_vserror",
    "folium_page_content",
    "folium_decoded_stream",
    "folium_page_resources",
    "folium_obj_resources",
    "inflate_decompress",
    "inflate_png_unfilter",
    "nu_deflate",
    "nu_inflate",
    "lzw_decompress",
    "nu_jpeg_decode_impl",
    "nu_jpeg_write_mem",
    "nu_jpeg_decode",
    "nu_jpeg_write",
    "nu_jpeg_info",
    "nu_png_decode",
    "nu_png_encode",
    "nu_png_write",
};
// clang-format on

TEST(Abi, ExportsExactlyTheCInterface) {
    int status = 0;
    std::string out =
        run(std::string("nm -D --defined-only ") + VARNEL_SHARED_LIB + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string addr, type, name;
        if (!(f >> addr >> type >> name)) continue;
        if (type == "A") continue;  // the version node itself
        // Every symbol carries the version node of the release that added it.
        const size_t at = name.find("@@");
        EXPECT_NE(at, std::string::npos) << "unversioned: " << name;
        if (at != std::string::npos) {
            EXPECT_EQ(name.substr(at), "@@VARNEL_0") << name;
            name.resize(at);
        }
        exported.insert(name);
    }
    for (const std::string &name : exported)
        EXPECT_TRUE(kAbi.count(name)) << "exported but not part of the ABI: " << name;
    for (const std::string &name : kAbi)
        EXPECT_TRUE(exported.count(name)) << "missing from the ABI: " << name;
}

TEST(Abi, LinksNoCodecLibrary) {
    int status = 0;
    std::string out = run(std::string("readelf -d ") + VARNEL_SHARED_LIB + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // The dot in "libz." keeps a library such as libzstd from matching.
    for (const char *lib : {"libz.", "libjpeg", "libpng"})
        EXPECT_EQ(out.find(lib), std::string::npos) << "links " << lib << "\n" << out;
}

}  // namespace
