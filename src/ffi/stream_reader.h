// Bodies shared by the stream-reader exports of several formats.
#pragma once

#include "ffi/handles.h"
#include "ffi/records.h"

namespace vorla {

size_t stream_reader_count(StreamReaderHandle* h);
uint32_t stream_reader_at(StreamReaderHandle* h, size_t position, vorla_stream_info* out);

}  // namespace vorla
