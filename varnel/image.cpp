// Image re-encoding: the lossy branch of the pipeline for raster image candidates.
//
// Until images are re-encoded, every candidate takes the fall-back outcome and is treated by the
// driver like any other stream.
#include "varnel/varnel_impl.h"

namespace varnel {

image_outcome try_image(const folium_doc *doc, const folium_obj *obj, int64_t bound, int level,
                        replacement *rep, int64_t *images_reencoded) {
    (void)doc;
    (void)obj;
    (void)bound;
    (void)level;
    (void)rep;
    (void)images_reencoded;
    return IMAGE_FALL_BACK;
}

}  // namespace varnel
