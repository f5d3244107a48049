// The exported compression calls: varnel_file and varnel_compress (from a path to a path),
// varnel_compress_mem and varnel_free (from memory to memory), and varnel_estimate (from a
// path to a size: the run of varnel_compress, nothing written). Each checks its arguments, reads
// its settings, hands the run to the pipeline and reports the outcome (api/texts.cpp).
//
// From memory, the input is copied once into a buffer the document core takes over (it keeps
// the file image for the life of the document and needs it NUL-terminated); the output is the
// writer's own buffer, trimmed to its length and handed to the caller.
#include "varnel/api/api.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/pipeline/pipeline.h"

extern "C" {

int varnel_file(const char *input_path, const char *output_path, int level) {
    if (!input_path || !output_path) {
        varnel::set_error("NULL path argument");
        return -1;
    }
    const varnel::settings cfg = varnel::classic_settings(level);
    varnel::run_stats st;
    return varnel::finish_call(varnel::compress_path(input_path, output_path, cfg, &st), st, cfg);
}

int varnel_compress(const char *input_path, const char *output_path, const varnel_options *opts) {
    if (!input_path || !output_path) {
        varnel::set_error("NULL path argument");
        return -1;
    }
    if (!varnel::options_valid(opts)) return -1;
    varnel::settings cfg = varnel::settings_from(opts);
    varnel::progress_sink sink;
    varnel::attach_progress(opts, &cfg, &sink);
    varnel::run_stats st;
    return varnel::finish_call(varnel::compress_path(input_path, output_path, cfg, &st), st, cfg);
}

int varnel_estimate(const char *input_path, const varnel_options *opts, int64_t *output_size) {
    if (!input_path || !output_size) {
        varnel::set_error("NULL argument to varnel_estimate");
        return -1;
    }
    if (!varnel::options_valid(opts)) return -1;
    varnel::settings cfg = varnel::settings_from(opts);
    // The run as varnel_compress makes it, but nothing leaves memory: no output, no report.
    cfg.write_nothing = true;
    cfg.report = nullptr;
    varnel::progress_sink sink;
    varnel::attach_progress(opts, &cfg, &sink);
    varnel::run_stats st;
    if (varnel::finish_call(varnel::compress_path(input_path, "", cfg, &st), st, cfg) != 0)
        return -1;
    *output_size = st.output_size;
    return 0;
}

int varnel_compress_mem(const void *input, size_t input_len, void **output, size_t *output_len,
                        const varnel_options *opts) {
    if (input == nullptr || output == nullptr || output_len == nullptr) {
        varnel::set_error("NULL argument to varnel_compress_mem");
        return -1;
    }
    if (input_len == 0) {
        varnel::set_error("not a PDF file (missing %%PDF header): empty input");
        return -1;
    }
    if (!varnel::options_valid(opts)) return -1;
    // Offsets inside the document are signed 64-bit.
    if (static_cast<uint64_t>(input_len) >= static_cast<uint64_t>(INT64_MAX)) {
        varnel::set_error("out of memory");
        return -1;
    }
    uint8_t *copy = mem::alloc_array<uint8_t>(static_cast<uint64_t>(input_len) + 1);
    if (!copy) {
        varnel::set_error("out of memory");
        return -1;
    }
    memcpy(copy, input, input_len);
    copy[input_len] = 0;

    folium_buf out{nullptr, 0, 0};
    mem::scope_exit free_out([&] { folium::buf_free(&out); });
    varnel::run_stats st;
    varnel::settings cfg = varnel::settings_from(opts);
    varnel::progress_sink sink;
    varnel::attach_progress(opts, &cfg, &sink);
    const int rc =
        varnel::compress_bytes(copy, static_cast<int64_t>(input_len), "input", cfg, &out, &st);
    if (rc != 0) return varnel::finish_call(rc, st, cfg);
    // The writer's buffer grows by doubling; give back the unused tail when the allocator can.
    const size_t n = static_cast<size_t>(out.size);
    void *trimmed = realloc(out.data, n > 0 ? n : 1);
    *output = trimmed != nullptr ? trimmed : out.data;
    *output_len = n;
    out.data = nullptr;
    free_out.dismiss();
    return varnel::finish_call(0, st, cfg);
}

void varnel_free(void *p) {
    free(p);
}

}  // extern "C"
