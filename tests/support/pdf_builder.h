// Builds tiny PDF files from strings for tests: object offsets are computed as the text grows,
// so the classic cross-reference table (ISO 32000-1 §7.5.4) and startxref are exact.
//
//   pdftest::pdf_builder b;
//   b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
//   b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
//   b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
//   std::string pdf = b.finish("/Root 1 0 R");
//   std::string path = pdftest::write_temp(pdf);
//
// Tests only: uses the standard containers and system zlib.
#ifndef VARNEL_TESTS_SUPPORT_PDF_BUILDER_H
#define VARNEL_TESTS_SUPPORT_PDF_BUILDER_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

// zlib stream (RFC 1950) of `in`, made by the system zlib.
inline std::string zlib_compress(const std::string &in, int level = 6) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &n,
                  reinterpret_cast<const Bytef *>(in.data()), static_cast<uLong>(in.size()),
                  level) != Z_OK)
        return std::string();
    out.resize(n);
    return out;
}

// ASCII85 text (ISO 32000-1 §7.4.3) of `in`, with the "~>" end marker; no 'z' groups.
inline std::string a85_encode(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        size_t n = in.size() - i < 4 ? in.size() - i : 4;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        char g[5];
        for (int k = 4; k >= 0; --k, v /= 85) g[k] = static_cast<char>('!' + v % 85);
        out.append(g, n + 1);
    }
    return out + "~>";
}

// The decoded bytes of an object stream (ISO 32000-1 §7.5.7): the pairs "num offset", then
// the members, each followed by one space. first_out receives the /First value.
inline std::string objstm_body(const std::vector<std::pair<int, std::string>> &members,
                               int *first_out) {
    std::string head, body;
    for (const auto &m : members) {
        head += std::to_string(m.first) + " " + std::to_string(body.size()) + " ";
        body += m.second + " ";
    }
    *first_out = static_cast<int>(head.size());
    return head + body;
}

class pdf_builder {
  public:
    explicit pdf_builder(const std::string &version = "1.4") {
        out_ = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    }

    // Appends "num gen obj\n<body>\nendobj\n" and records its offset for the table.
    pdf_builder &obj(int num, const std::string &body, int gen = 0) {
        offsets_[num] = {static_cast<long>(out_.size()), gen};
        members_.erase(num);
        out_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
        return *this;
    }

    // Appends a stream object; /Length is the size of `data` unless `dict` already has one.
    // `dict` holds the entries without the "<<" ">>" delimiters.
    pdf_builder &stream(int num, const std::string &dict, const std::string &data) {
        std::string d = dict;
        if (d.find("/Length") == std::string::npos) d += "/Length " + std::to_string(data.size());
        return obj(num, "<<" + d + ">>\nstream\n" + data + "\nendstream");
    }

    // A FlateDecode object stream holding `members`, compressed with zlib.
    pdf_builder &objstm(int num, const std::vector<std::pair<int, std::string>> &members,
                        const std::string &extra = "") {
        int first = 0;
        std::string raw = objstm_body(members, &first);
        for (size_t i = 0; i < members.size(); ++i)
            members_[members[i].first] = {num, static_cast<int>(i)};
        return stream(num,
                      "/Type/ObjStm/N " + std::to_string(members.size()) + "/First " +
                          std::to_string(first) + "/Filter/FlateDecode" + extra,
                      zlib_compress(raw));
    }

    // Appends bytes as they stand (no offset is recorded).
    pdf_builder &raw(const std::string &bytes) {
        out_ += bytes;
        return *this;
    }

    long size() const { return static_cast<long>(out_.size()); }
    const std::string &text() const { return out_; }

    // Appends the table of every recorded object (one subsection from 0), the trailer with
    // /Size and `trailer_extra`, startxref and %%EOF; returns the whole file.
    std::string finish(const std::string &trailer_extra) {
        int max = offsets_.empty() ? 0 : offsets_.rbegin()->first;
        long xref = size();
        out_ += "xref\n0 " + std::to_string(max + 1) + "\n";
        char line[32];
        for (int i = 0; i <= max; ++i) {
            auto it = offsets_.find(i);
            if (it == offsets_.end())
                snprintf(line, sizeof line, "%010d %05d f\r\n", 0, i == 0 ? 65535 : 0);
            else
                snprintf(line, sizeof line, "%010ld %05d n\r\n", it->second.first,
                         it->second.second);
            out_ += line;
        }
        out_ += "trailer\n<</Size " + std::to_string(max + 1) + trailer_extra + ">>\n";
        out_ += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out_;
    }

    // Ends the file with a cross-reference stream (ISO 32000-1 §7.5.8) as object `num`: stored
    // without a filter, /W [1 4 2], one row for every number up to `num`, each naming the
    // definition recorded last (a plain object or an object-stream member); `dict_extra` joins
    // /Type, /Size, /W and /Length. Returns the whole file.
    std::string finish_xref_stream(int num, const std::string &dict_extra) {
        offsets_[num] = {size(), 0};
        members_.erase(num);
        std::string rows;
        auto row = [&rows](int type, long f2, int f3) {
            rows += static_cast<char>(type);
            for (int k = 3; k >= 0; --k) rows += static_cast<char>((f2 >> (8 * k)) & 0xFF);
            rows += static_cast<char>((f3 >> 8) & 0xFF);
            rows += static_cast<char>(f3 & 0xFF);
        };
        for (int i = 0; i <= num; ++i) {
            auto m = members_.find(i);
            auto o = offsets_.find(i);
            if (m != members_.end())
                row(2, m->second.first, m->second.second);
            else if (o != offsets_.end())
                row(1, o->second.first, o->second.second);
            else
                row(0, 0, i == 0 ? 65535 : 0);
        }
        long at = size();
        stream(num, "/Type/XRef/Size " + std::to_string(num + 1) + "/W[1 4 2]" + dict_extra, rows);
        out_ += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
        return out_;
    }

  private:
    std::string out_;
    std::map<int, std::pair<long, int>> offsets_;
    std::map<int, std::pair<int, int>> members_;  // number: (object stream, index)
};

// Writes bytes to a new temporary file and returns its path (removed by remove_temp or left in
// the temp directory).
inline std::string write_temp(const std::string &bytes, const char *suffix = ".pdf") {
    const char *dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/varnel_test_XXXXXX" + suffix;
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
    if (fd < 0) return std::string();
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    close(fd);
    return std::string(name.data());
}

// A file that removes itself at the end of the scope.
class temp_file {
  public:
    explicit temp_file(const std::string &bytes, const char *suffix = ".pdf")
        : path_(write_temp(bytes, suffix)) {}
    ~temp_file() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_PDF_BUILDER_H
