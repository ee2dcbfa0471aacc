// Layer-internal constructors of CoreMedia objects, for the sessions that
// produce them.
#pragma once

#include <vector>

#include "platform/core_media.h"

namespace vorla::platform {

// A video format description holding `sets` (empty for codecs without
// parameter sets) and the extensions (retained; may be NULL).
CMFormatDescriptionRef cm_video_format_description_make(CMVideoCodecType codec, int32_t width,
                                                        int32_t height,
                                                        std::vector<std::vector<UInt8>> sets,
                                                        int nal_length, CFDictionaryRef extensions);

// Bytes of the buffer's memory block after its data: memory the block's
// owner put there and the data's readers may look at (0 when none).
size_t cm_block_buffer_tail_room(CMBlockBufferRef buffer);

}  // namespace vorla::platform
