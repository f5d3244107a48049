// Memory helpers shared by every module: a malloc owner, a scope guard and checked size arithmetic.
//
// Library code never uses `new` or the standard containers: a failed allocation must come back as
// a status, not an exception or an abort. Buffers handed to callers come from malloc, so the
// owner below frees with free() and hands its pointer over with release().
#ifndef VARNEL_CODECS_MEM_H
#define VARNEL_CODECS_MEM_H

#include <stdint.h>
#include <stdlib.h>

#include <utility>

namespace mem {

// Owns one malloc'd block; frees it when the owner goes out of scope unless release()d.
template <typename T>
class owner {
  public:
    owner() = default;
    explicit owner(T *p) : p_(p) {}
    owner(const owner &) = delete;
    owner &operator=(const owner &) = delete;
    owner(owner &&o) noexcept : p_(o.release()) {}
    owner &operator=(owner &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~owner() { free(p_); }

    T *get() const { return p_; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        free(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }
    T &operator[](size_t i) const { return p_[i]; }

  private:
    T *p_ = nullptr;
};

// Allocates `count` elements of T (uninitialised), or null when the size overflows or malloc fails.
template <typename T>
T *alloc_array(uint64_t count) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(sizeof(T)), &bytes)) return nullptr;
    if (bytes > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    return static_cast<T *>(malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes)));
}

// Like alloc_array, zero-filled.
template <typename T>
T *calloc_array(uint64_t count) {
    if (count > static_cast<uint64_t>(SIZE_MAX) / sizeof(T)) return nullptr;
    return static_cast<T *>(calloc(count == 0 ? 1 : static_cast<size_t>(count), sizeof(T)));
}

// Runs a callable when the scope ends, unless dismissed.
template <typename F>
class scope_exit {
  public:
    explicit scope_exit(F f) : f_(std::move(f)) {}
    scope_exit(const scope_exit &) = delete;
    scope_exit &operator=(const scope_exit &) = delete;
    ~scope_exit() {
        if (active_) f_();
    }
    void dismiss() { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

// Checked arithmetic on sizes derived from input: true and the result when it fits.
[[nodiscard]] inline bool mul_ok(uint64_t a, uint64_t b, uint64_t *out) {
    return !__builtin_mul_overflow(a, b, out);
}
[[nodiscard]] inline bool add_ok(uint64_t a, uint64_t b, uint64_t *out) {
    return !__builtin_add_overflow(a, b, out);
}
[[nodiscard]] inline bool mul_ok(int64_t a, int64_t b, int64_t *out) {
    return !__builtin_mul_overflow(a, b, out);
}
[[nodiscard]] inline bool add_ok(int64_t a, int64_t b, int64_t *out) {
    return !__builtin_add_overflow(a, b, out);
}

}  // namespace mem

#endif  // VARNEL_CODECS_MEM_H
