// Object streams: members taken out of /Type /ObjStm streams and the limits on their headers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "folium/folium_impl.h"
#include "support/pdf_builder.h"

namespace {

struct expanded {
    std::string bytes;
    folium::objvec objs{};
    folium::arena ar{};
    int32_t plain = 0;  // records before expansion
    explicit expanded(std::string b) : bytes(std::move(b)) {
        auto *d = reinterpret_cast<const uint8_t *>(bytes.data());
        auto n = static_cast<int64_t>(bytes.size());
        folium::scan_pass1(d, n, &objs);
        folium::scan_pass2(d, n, &objs, 0);
        plain = objs.count;
        folium::extract_all_objstm(d, n, &objs, &ar);
    }
    ~expanded() {
        free(objs.items);
        folium::arena_free(&ar);
    }
    std::string member_text(int64_t num) const {
        for (int32_t i = plain; i < objs.count; i++)
            if (objs.items[i].num == num)
                return std::string(reinterpret_cast<const char *>(objs.items[i].text),
                                   static_cast<size_t>(objs.items[i].text_len));
        return "<none>";
    }
    int members() const { return objs.count - plain; }
};

// An object stream object with the given dictionary entries and decoded bytes.
std::string stm(const std::string &dict, const std::string &decoded, bool flate = true) {
    std::string data = flate ? pdftest::zlib_compress(decoded) : decoded;
    return "4 0 obj<<" + dict + (flate ? "/Filter/FlateDecode" : "") + "/Length " +
           std::to_string(data.size()) + ">>stream\n" + data + "\nendstream\nendobj\n";
}

TEST(ObjStm, MembersSplitAtOffsets) {
    for (bool flate : {true, false}) {
        SCOPED_TRACE(flate);
        expanded e(stm("/Type/ObjStm/N 3/First 16", "10 0 11 5 12 11 true false null", flate));
        ASSERT_EQ(e.members(), 3);
        EXPECT_EQ(e.member_text(10), "true ");
        EXPECT_EQ(e.member_text(11), "false ");
        EXPECT_EQ(e.member_text(12), "null");
        const folium_obj &m = e.objs.items[e.plain];
        EXPECT_EQ(m.in_objstm, 1);
        EXPECT_EQ(m.gen, 0);
        EXPECT_EQ(m.head_pos, -1);
        EXPECT_EQ(m.dict_pos, -1);
        EXPECT_EQ(m.has_stream, 0);
    }
}

TEST(ObjStm, HeaderLimits) {
    struct row {
        const char *dict;
        const char *decoded;
        int members;
    };
    const row rows[] = {
        {"/Type/ObjStm/N 0/First 16", "10 0 11 5 12 11 true false null", 0},
        {"/Type/ObjStm/N 3", "10 0 11 5 12 11 true false null", 0},
        {"/Type/ObjStm/N 3/First 99", "10 0 11 5 12 11 true false null", 0},
        {"/Type/ObjStm/N 100001/First 16", "10 0 11 5 12 11 true false null", 0},
        {"/Type/ObjStm/N 4/First 16", "10 0 11 5 12 11 true false null", 0},  // pairs run out
        {"/Type/ObjStm/N 3/First 16", "10 0 11 5 12 x1 true false null", 0},  // a pair unreadable
        // Member 11's offset beyond member 12's: a negative length, skipped.
        {"/Type/ObjStm/N 3/First 16", "10 0 11 9 12 6  true false null", 2},
        {"/Type/ObjStm/N 3/First 16", "10 0 00 5 12 11 true false null", 2},  // object 0
        // The first /N that is positive and the first /First that is not negative count.
        {"/Type/ObjStm/N -1/N 3/First -5/First 16", "10 0 11 5 12 11 true false null", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        SCOPED_TRACE(r.decoded);
        expanded e(stm(r.dict, r.decoded));
        EXPECT_EQ(e.members(), r.members);
        if (r.members == 0) {
            EXPECT_EQ(e.ar.count, 0);  // nothing kept, nothing held
        }
    }
}

TEST(ObjStm, OffsetsPastTheDecodedBytesAreDropped) {
    // Member 11 claims offset 9000: member 10 would run up to it, past the data, and member
    // 11's own length (11 - 9000) is negative. Member 12 is unaffected.
    expanded e(stm("/Type/ObjStm/N 3/First 19", "10 0 11 9000 12 11 true false null"));
    EXPECT_EQ(e.member_text(10), "<none>");
    EXPECT_EQ(e.member_text(11), "<none>");
    EXPECT_EQ(e.member_text(12), "null");
    // The last member's length runs to the end of the bytes, so an offset past them is dropped.
    expanded last(stm("/Type/ObjStm/N 2/First 10", "10 0 11 99 true false"));
    EXPECT_EQ(last.members(), 0);
    // Every text that is kept lies inside its arena block.
    expanded ok(stm("/Type/ObjStm/N 2/First 10", "10 0 11 5 true false"));
    ASSERT_EQ(ok.members(), 2);
    EXPECT_EQ(ok.member_text(11), "false");
}

TEST(ObjStm, UndecodableStreamHoldsNoBuffers) {
    std::string garbage(300, 'Z');
    std::string text = "4 0 obj<</Type/ObjStm/N 1/First 4/Filter/FlateDecode/Length 300>>stream\n" +
                       garbage + "\nendstream\nendobj\n";
    expanded e(text);
    EXPECT_EQ(e.members(), 0);
    EXPECT_EQ(e.ar.count, 0);
}

TEST(ObjStm, BufferGrowsUntilTheStreamFits) {
    // 600 KB of one byte compress to well under 1/8 of that: the first buffer is too small.
    std::string big(600000, 'a');
    std::string decoded = "10 0 11 " + std::to_string(big.size()) + " ";
    int first = static_cast<int>(decoded.size());
    decoded += big + "null";
    expanded e(stm("/Type/ObjStm/N 2/First " + std::to_string(first), decoded));
    ASSERT_EQ(e.members(), 2);
    EXPECT_EQ(e.member_text(10).size(), big.size());
    EXPECT_EQ(e.member_text(11), "null");
    EXPECT_EQ(e.ar.count, 1);  // the buffers that were too small were released
}

TEST(ObjStm, WholeFilterChainIsUndone) {
    const std::string decoded = "10 0 11 5 true false";
    struct row {
        std::string filter;
        std::string data;
        int members;
    };
    const std::string hex_digits = [&] {
        std::string h;
        for (unsigned char c : decoded) {
            char d[3];
            snprintf(d, sizeof d, "%02X", c);
            h += d;
        }
        return h + ">";
    }();
    const row rows[] = {
        {"/Filter[/ASCII85Decode/FlateDecode]",
         pdftest::a85_encode(pdftest::zlib_compress(decoded)), 2},
        {"/Filter/AHx", hex_digits, 2},
        {"/Filter/RunLengthDecode", decoded, 0},  // not decoded here: no members
        {"/Filter 8 0 R", pdftest::zlib_compress(decoded), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        expanded e("4 0 obj<</Type/ObjStm/N 2/First 10" + r.filter + "/Length " +
                   std::to_string(r.data.size()) + ">>stream\n" + r.data + "\nendstream\nendobj\n");
        EXPECT_EQ(e.members(), r.members);
        if (r.members > 0) {
            EXPECT_EQ(e.member_text(10), "true ");
        }
    }
}

TEST(ObjStm, OneBudgetForTheWholeDocument) {
    // Six streams of 20 MB each (20 KB stored): the budget of a file this size (64 MiB and 32
    // bytes per input byte) covers the first but not all of them; the later ones are not
    // decoded, and what was decoded and kept stays within the budget.
    const std::string pad(20u << 20, ' ');
    std::string file;
    for (int i = 0; i < 6; i++) {
        std::string decoded = std::to_string(10 + i) + " 0" + pad + "(m)";
        std::string dict = "/Type/ObjStm/N 1/First " + std::to_string(decoded.size() - 3);
        std::string one = stm(dict, decoded);
        one[0] = static_cast<char>('4' + i);
        file += one;
    }
    expanded e(file);
    EXPECT_EQ(e.member_text(10), "(m)");
    EXPECT_EQ(e.member_text(15), "<none>");
    EXPECT_GE(e.ar.count, 1);
    EXPECT_LE(static_cast<uint64_t>(e.ar.count) * pad.size(),
              folium::objstm_budget(static_cast<int64_t>(file.size())));
}

TEST(ObjStm, TwoStreamsWithOneNumberBothAppend) {
    std::string a = stm("/Type/ObjStm/N 1/First 4", "7 0 (a)");
    std::string b = stm("/Type/ObjStm/N 1/First 4", "7 0 (b)");
    b[0] = '5';  // a second container object
    expanded e(a + b);
    ASSERT_EQ(e.members(), 2);
    EXPECT_EQ(e.objs.items[e.plain].num, 7);
    EXPECT_EQ(e.objs.items[e.plain + 1].num, 7);
    EXPECT_EQ(e.ar.count, 2);
}

TEST(ObjStm, NestedContainersStayLinear) {
    // Each container's dictionary holds every later one and its data runs to the end of the
    // file: asking each dictionary for its names, or copying each one's data, would be
    // quadratic. Every container yields object 5, whose text is read in place.
    std::string text;
    for (int i = 0; i < 40000; i++) text += "1 0 obj<</Type/ObjStm/N 1/First 4 ";
    for (int i = 0; i < 40000; i++) text += ">>stream\n5 0 ";
    auto t0 = std::chrono::steady_clock::now();
    expanded e(text);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 20.0);
    EXPECT_GT(e.members(), 0);
    EXPECT_EQ(e.ar.count, 0);
}

TEST(ObjStm, OnlyObjStmStreamsAreExpanded) {
    expanded e(stm("/Type/XObject/N 3/First 16", "10 0 11 5 12 11 true false null"));
    EXPECT_EQ(e.members(), 0);
}

TEST(ObjStm, ArenaGrowsAndFrees) {
    folium::arena ar{};
    for (int i = 0; i < 9; i++) ASSERT_NE(folium::arena_alloc(&ar, 16), nullptr);
    EXPECT_EQ(ar.count, 9);
    EXPECT_EQ(ar.cap, 16);
    folium::arena_free(&ar);
    EXPECT_EQ(ar.blocks, nullptr);
    EXPECT_EQ(ar.count, 0);
    EXPECT_EQ(ar.cap, 0);
}

}  // namespace
