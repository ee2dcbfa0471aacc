// The frame of the pipeline family's exports: the boxed-backend handles and
// the constructors that write their handle through an out-pointer.
//
// The auto encoder and the audio encode session are one boxed backend each
// and carry no poisoned flag: a fault caught on them answers 12 and marks
// nothing (call guarded(kPipeline, nullptr, ...)). Both derive from
// BackendHandle alone, so one close function (vorla_auto_encoder_close, a
// second name of vorla_audio_encode_session_close) destroys either.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/backends.h"
#include "ffi/checks.h"
#include "vorla/vorla.h"

namespace vorla {

struct BackendHandle {
    virtual ~BackendHandle() = default;
};

namespace testing {
// Defined by the test build only: an audio encoder to put behind the next
// vorla_audio_encoder_open instead of the real backend (NULL: the real one).
// Weak and hidden, so the shared object never carries it.
[[gnu::weak, gnu::visibility("hidden")]] std::unique_ptr<AudioEncoder> take_test_audio_encoder(
    const AudioEncoderConfig& config);
}  // namespace testing

// One boxed backend of interface B; deleting the handle drops the backend.
template <class B>
struct BoxedBackend : BackendHandle {
    explicit BoxedBackend(std::unique_ptr<B> b) : backend(std::move(b)) {}
    std::unique_ptr<B> backend;
};

// What a constructor body produces: a status and, with status 0, the handle.
template <class T>
struct Opened {
    uint32_t status = 0;
    std::unique_ptr<T> handle;

    static Opened refused(uint32_t status) { return {status, nullptr}; }
    static Opened made(std::unique_ptr<T> h) { return {0, std::move(h)}; }
};

// Runs a constructor body once `in` and `out` are known non-NULL: *out is
// NULL first and receives the handle only with status 0; a caught fault
// answers 12 with *out NULL.
template <class T, class In, class F>
uint32_t guarded_open(const In* in, T** out, F&& body,
                      std::source_location where = std::source_location::current()) noexcept {
    if (any_null(in, out)) return kPipeline.invalid_argument;
    *out = nullptr;
    T* made = nullptr;
    uint32_t status = guarded(
        kPipeline, nullptr,
        [&]() -> uint32_t {
            Opened<T> r = body(*in);
            if (r.status == 0) made = r.handle.release();
            return r.status;
        },
        where);
    if (status == 0) *out = made;
    return status;
}

}  // namespace vorla

// The two boxed-backend handles (opaque to the host).
struct vorla_auto_encoder final : vorla::BoxedBackend<vorla::VideoEncoder> {
    using BoxedBackend::BoxedBackend;
};
struct vorla_audio_encode_session final : vorla::BoxedBackend<vorla::AudioEncoder> {
    using BoxedBackend::BoxedBackend;
};
