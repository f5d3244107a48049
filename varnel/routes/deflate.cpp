// The DEFLATE route: any stream whose filter chain can be undone whole is decoded through it
// and its predictor and written as one zlib stream (RFC 1950), accepted when shorter than the
// decoded bytes and than the stream as stored (data packed by a stronger encoder, or
// predictor-coded data encoded here without its predictor, must not grow).
#include "varnel/routes/routes.h"

#include "codecs/flate.h"
#include "codecs/mem.h"

namespace varnel {

route_outcome route_deflate(const route_job *job, const route_out *out) {
    const folium_doc *doc = job->doc;
    const folium_obj *obj = job->obj;
    folium::filter_kind kinds[folium::MAX_FILTERS] = {};
    bool whole = false;
    const int n =
        folium::parse_filter_chain_full(doc->data, job->bound, obj->dict_pos, kinds, &whole);
    const folium::filter_kind first = n > 0 ? kinds[0] : folium::FILTER_NONE;
    // A chain read only in part would leave coded bytes under a single FlateDecode: such a
    // stream, like one whose first filter cannot be undone, stays as it is.
    if (!whole || first > folium::FILTER_ASCII85) return ROUTE_DECLINED;
    // DCT and JPX data would come out of decoding still coded.
    for (int i = 1; i < n; ++i) {
        if (kinds[i] == folium::FILTER_DCT || kinds[i] == folium::FILTER_JPX) return ROUTE_DECLINED;
    }

    uint64_t decoded_len = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> decoded(
        folium::decode_stream(obj, doc->data, doc->len, &decoded_len, &predictor, &row_bytes));
    if (!decoded) return ROUTE_DECLINED;
    uint8_t *raw_out = nullptr;
    uint64_t out_len = 0;
    const int rc = codecs::deflate_at(job->cfg->deflate_effort, decoded.get(), decoded_len,
                                      &raw_out, &out_len);
    mem::owner<uint8_t> packed(raw_out);
    // The decoded bytes are done with: on several threads each worker would otherwise hold its
    // stream's decoded and encoded forms together while the dictionary is rewritten.
    decoded.reset();
    const int64_t stored_len = obj->data_end - obj->data_start;
    if (rc != 0 || !packed || out_len >= decoded_len) return ROUTE_DECLINED;
    if (stored_len < 0 || out_len >= static_cast<uint64_t>(stored_len)) return ROUTE_DECLINED;
    out->rep->new_dict = folium::rewrite_dict(doc->data, job->bound, obj->dict_pos,
                                              static_cast<int64_t>(out_len), "FlateDecode");
    // Without a dictionary for it, the stream is written as stored: nothing was recompressed.
    if (!out->rep->new_dict) return ROUTE_DECLINED;
    out->rep->new_data = packed.release();
    out->rep->new_len = static_cast<int64_t>(out_len);
    out->stats->streams_recompressed += 1;
    return ROUTE_REPLACED;
}

}  // namespace varnel
