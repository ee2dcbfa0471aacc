#include "ffi/stream_reader.h"

#include "ffi/checks.h"

namespace vorla {

size_t stream_reader_count(StreamReaderHandle* h) {
    if (!h || h->poisoned) return 0;
    return guarded_count([&] { return h->streams().size(); });
}

uint32_t stream_reader_at(StreamReaderHandle* h, size_t position, vorla_stream_info* out) {
    VORLA_CHECK_HANDLE(kContainer, h, out);
    // The position is an argument: checked before the body runs.
    if (position >= h->streams().size()) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        stream_info_to_c(h->streams()[position], out);
        return kOk;
    });
}

}  // namespace vorla
