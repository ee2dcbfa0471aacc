// The reader under the constant-frame audio formats (ADTS, MP3): frames one
// after another, each header stating the frame's length, each frame a fixed
// number of samples.
//
// The stream may open with one ID3v2 tag (base/id3_tag.h). It is passed over
// by exactly the size its header declares, its bytes dropped as they arrive
// (never queued, so a tag larger than any push is never held); the frames
// begin right after it. Until the start is known to be a tag or not, only
// the bytes a tag header needs are queued and no packet comes out. A tag
// anywhere else, or a malformed tag header, is a bad front like any other.
//
// Pushed bytes are queued. Once the frame at the front is whole, the poll
// cuts it out without its header (and CRC) as a view of the input, copied
// out once (by the handle, or gathered at the poll when it crosses the end
// of an input segment), timed by the samples delivered before it:
// pts = dts = that count, in ticks of 1 / the first frame's rate. The first
// frame polled fixes the one stream. The reader never resynchronises: a
// front that can never be a frame blocks it for good, its input is dropped
// and so is whatever is pushed after. The front is read at each push as well
// as at the poll, so a host that pushes without polling never piles up bytes
// nothing will read.
//
// A format is a struct of static members:
//   Frame    its header record, with size_t header_length and frame_length
//   kHeaderBytes  the most bytes a header takes
//   read     the header reader, FrameRead(std::span<const uint8_t> front,
//            size_t available, Frame&): the header at the front (front holds
//            kHeaderBytes bytes, or all there are, of `available` buffered),
//            Frame only once the whole frame is there
//   stream   StreamInfo(const Frame& first): the stream the first frame fixes
//   samples  uint32_t(const Frame&): the samples in a frame
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_queue.h"
#include "base/id3_tag.h"
#include "base/media.h"
#include "base/saturating.h"

namespace vorla {

enum class FrameRead : uint8_t { Frame, NeedMore, Invalid };

struct FrameReader {
    ByteQueue input;  // the front is where the next frame must start
    std::vector<StreamInfo> streams;
    uint64_t samples = 0;  // delivered so far
    bool blocked = false;  // the front can never be a frame: no packet ever again
    bool tag_checked = false;  // the start was read as a tag header or found none
    uint64_t tag_left = 0;     // bytes of the leading tag still to pass over
};

// Nothing behind the front is ever read: the reader drops its input.
inline void frame_reader_block(FrameReader& r) {
    r.blocked = true;
    r.input.clear();
}

// Reads the front; one that can never be a frame blocks the reader.
template <class Format>
FrameRead frame_reader_front(FrameReader& r, typename Format::Frame& frame) {
    if (r.blocked) return FrameRead::Invalid;
    const FrameRead read = Format::read(r.input.peek(0, Format::kHeaderBytes), r.input.size(), frame);
    if (read == FrameRead::Invalid) frame_reader_block(r);
    return read;
}

// Takes the leading tag's bytes off the front of `bytes`. False while the
// start is still unknown (every pushed byte then is queued) or once a
// malformed tag header blocked the reader.
inline bool frame_reader_pass_tag(FrameReader& r, std::span<const uint8_t>& bytes) {
    if (!r.tag_checked) {
        const size_t n = std::min(bytes.size(), kId3HeaderLength - r.input.size());
        r.input.append(bytes.first(n));
        bytes = bytes.subspan(n);
        uint64_t length = 0;
        switch (id3_read_header(r.input.peek(0, kId3HeaderLength), length)) {
            case Id3Read::NeedMore: return false;
            case Id3Read::Invalid: frame_reader_block(r); return false;
            case Id3Read::Tag:
                r.input.consume(kId3HeaderLength);
                r.tag_left = length - kId3HeaderLength;
                break;
            case Id3Read::NotATag: break;
        }
        r.tag_checked = true;
    }
    const size_t skip = size_t(std::min<uint64_t>(r.tag_left, bytes.size()));
    r.tag_left -= skip;
    bytes = bytes.subspan(skip);
    return true;
}

template <class Format>
void frame_reader_push(FrameReader& r, std::span<const uint8_t> bytes) {
    if (r.blocked || !frame_reader_pass_tag(r, bytes)) return;
    r.input.append(bytes);
    typename Format::Frame frame;
    frame_reader_front<Format>(r, frame);
}

template <class Format>
std::optional<Packet> frame_reader_poll(FrameReader& r) {
    if (!r.tag_checked) return std::nullopt;
    typename Format::Frame frame;
    if (frame_reader_front<Format>(r, frame) != FrameRead::Frame) return std::nullopt;
    if (r.streams.empty()) r.streams.push_back(Format::stream(frame));
    Packet p;
    p.payload = r.input.shared(frame.header_length, frame.frame_length - frame.header_length);
    r.input.consume(frame.frame_length);
    p.pts = p.dts = clamp_to_i64(r.samples);
    p.duration = Format::samples(frame);
    p.keyframe = true;
    r.samples += p.duration;
    return p;
}

}  // namespace vorla
