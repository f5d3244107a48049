// The image route run on one image: a one-page document whose image is object 5, drawn by the
// page, loaded by the document core and offered to route_image with the settings given.
#ifndef VARNEL_TESTS_SUPPORT_IMAGE_ROUTE_FIXTURE_H
#define VARNEL_TESTS_SUPPORT_IMAGE_ROUTE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/api/api.h"
#include "varnel/report/report.h"
#include "varnel/routes/routes.h"

namespace pdftest {

struct image_route_run {
    varnel::route_outcome outcome = varnel::ROUTE_DECLINED;
    std::string dict, data;  // the replacement's dictionary and data (empty: none)
    std::string original;    // the samples the stored stream decodes to
    varnel::run_stats counts;
    varnel::image_report log = {};  // filled only with `logged`
};

// `dict` holds the image dictionary's entries after /Type and /Subtype; `extra` is written
// after the image as it is (more objects). With `logged` the route fills a report record,
// which changes what it keeps of the pixels, as a run with a report does.
inline image_route_run run_image_route(const std::string &dict, const std::string &data,
                                       const varnel::settings &s, bool logged,
                                       const std::string &extra = "") {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</I 5 0 R>>>>>>");
    b.stream(5, "/Type/XObject/Subtype/Image" + dict, data);
    if (!extra.empty()) b.raw(extra);
    temp_file f(b.finish("/Root 1 0 R"));
    folium_doc doc = {};
    image_route_run r;
    EXPECT_EQ(folium_load(f.c_str(), &doc), 1) << folium_last_error();
    varnel::image_facts facts{};
    EXPECT_EQ(varnel::image_facts_build(&facts, &doc), 0);
    const varnel::route_facts all{&facts, nullptr};
    const folium_obj *img = folium::obj_find(&doc.objs, 5);
    if (img != nullptr) {
        varnel::replacement rep = {};
        const varnel::route_job job{&doc, img, folium::span_bound(img, doc.len), &s, &all, 0};
        const varnel::route_out out{&rep, &r.counts, logged ? &r.log : nullptr, nullptr};
        r.outcome = varnel::route_image(&job, &out);
        if (rep.new_dict) r.dict = rep.new_dict;
        if (rep.new_data)
            r.data.assign(reinterpret_cast<char *>(rep.new_data), static_cast<size_t>(rep.new_len));
        free(rep.new_dict);
        free(rep.new_data);
        uint64_t n = 0;
        int32_t pr = 0;
        int64_t row = 0;
        uint8_t *dec = folium::decode_stream(img, doc.data, doc.len, &n, &pr, &row);
        if (dec) r.original.assign(reinterpret_cast<char *>(dec), static_cast<size_t>(n));
        free(dec);
    }
    varnel::image_facts_free(&facts);
    folium_doc_free(&doc);
    return r;
}

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_IMAGE_ROUTE_FIXTURE_H
