// Bodies shared by the stream-reader exports of several formats.
#pragma once

#include "ffi/handles.h"
#include "ffi/records.h"

namespace vorla {

size_t stream_reader_count(StreamReaderHandle* h);
uint32_t stream_reader_at(StreamReaderHandle* h, size_t position, vorla_stream_info* out);

// For handles with a stream list: count and position lookups.
inline size_t stream_list_count(const Poisonable* h, const std::vector<StreamInfo>& streams) {
    if (!h || h->poisoned) return 0;
    return streams.size();
}

}  // namespace vorla
