#include "ffi/stream_reader.h"

#include "ffi/checks.h"

namespace vorla {

size_t stream_reader_count(StreamReaderHandle* h) {
    if (!h || h->poisoned) return 0;
    return guarded_count([&] { return h->streams().size(); });
}

uint32_t stream_reader_at(StreamReaderHandle* h, size_t position, vorla_stream_info* out) {
    VORLA_CHECK_HANDLE(kContainer, h, out);
    return guarded(kContainer, h, [&]() -> uint32_t {
        const auto& streams = h->streams();
        if (position >= streams.size()) return kContainer.invalid_argument;
        stream_info_to_c(streams[position], out);
        return 0;
    });
}

}  // namespace vorla
