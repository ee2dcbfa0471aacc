/*
 * Turns FLV tags read from pushed bytes into packets, and adds streams to the list as audio and
 * video tags reveal their codecs. A push hands bytes to the reader. Each poll reads tags in order;
 * read_audio or read_video either stores a sequence header as configuration or builds a packet,
 * and then the tag is consumed. Tags that give no packet are skipped within the same poll. The
 * first invalid tag blocks the demuxer for good: its buffered input is dropped, and later pushes
 * and polls do nothing.
 */
#include "flv/demuxer.h"

#include "flv/codecs.h"
#include "flv/muxer.h"

namespace vorla {

namespace {

// Tag timestamps count milliseconds, so every stream here uses the time base 1/1000.
constexpr TimeBase kMilliseconds{1, 1000};

bool has_track(const FlvDemuxer& d, uint32_t track_id) {
    for (const auto& s : d.stream_infos)
        if (s.track_id == track_id) return true;
    return false;
}

// A packet of the tag data from `skip` on, still a view of the input (the
// handle copies it out once).
Packet make_packet(const QueuedBytes& data, size_t skip, uint32_t track_id, int64_t dts,
                   int64_t pts, bool keyframe) {
    Packet p;
    // Skipping drops the FLV header bytes in front of the frame. Example: a raw AAC tag skips 2
    // bytes, the SoundFormat byte and the AACPacketType byte.
    p.payload = data.slice(skip, data.size() - skip).to_shared();
    p.pts = pts;
    p.dts = dts;
    p.track_id = track_id;
    p.keyframe = keyframe;
    return p;
}

// An audio tag: stores an AAC sequence header, or yields an AAC or MP3 frame.
std::optional<Packet> read_audio(FlvDemuxer& d, const FlvTagView& tag) {
    const QueuedBytes& data = tag.data;
    if (data.empty()) return std::nullopt;
    // The high nibble is SoundFormat. Example: a first byte of 0xAF gives 10 (AAC), and 0x2F gives
    // 2 (MP3).
    auto codec = flv_codec_for(MediaKind::Audio, data[0] >> 4);
    if (!codec) return std::nullopt;
    int64_t t = tag.timestamp;
    if (*codec == CodecId::Mp3) {
        // MP3 tags carry no sequence header, so an empty configuration is recorded when none
        // exists. The frame follows the single format byte.
        if (!d.audio_config) d.audio_config = SharedBytes();
        flv_demuxer_ensure_audio_stream(d, CodecId::Mp3);
        return make_packet(data, 1, kFlvAudioTrack, t, t, true);
    }
    if (data.size() < 2) return std::nullopt;
    // AACPacketType 0 is the sequence header, and its bytes from offset 2 are copied. ensure adds
    // a stream only once, so a header that arrives after the stream exists updates audio_config
    // but not the StreamInfo already listed.
    if (data[1] == 0) {
        d.audio_config = data.slice(2, data.size() - 2).copy();
        flv_demuxer_ensure_audio_stream(d, CodecId::Aac);
        return std::nullopt;
    }
    // AACPacketType values other than 0 and 1 are skipped without a stream or a packet.
    if (data[1] != 1) return std::nullopt;
    flv_demuxer_ensure_audio_stream(d, CodecId::Aac);
    return make_packet(data, 2, kFlvAudioTrack, t, t, true);
}

// A video tag: stores an AVC sequence header, or yields an AVC frame.
std::optional<Packet> read_video(FlvDemuxer& d, const FlvTagView& tag) {
    const QueuedBytes& data = tag.data;
    // A valid video tag needs 5 bytes: the frame type and codec byte, the AVCPacketType byte and 3
    // bytes of CompositionTime. The low nibble must name a video codec in the table.
    if (data.size() < 5 || !flv_codec_for(MediaKind::Video, data[0] & 0x0F)) return std::nullopt;
    if (data[1] == 0) {
        // The AVC sequence header starts at byte 5. As with audio, it reaches the StreamInfo only
        // if the video stream does not exist yet.
        d.video_config = data.slice(5, data.size() - 5).copy();
        flv_demuxer_ensure_video_stream(d);
        return std::nullopt;
    }
    if (data[1] != 1) return std::nullopt;
    flv_demuxer_ensure_video_stream(d);
    // CompositionTime: signed 24-bit big-endian.
    int32_t ct = int32_t(uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 |
                         uint32_t(data[4]) << 8) >> 8;
    // DTS is the tag timestamp and PTS is DTS plus the signed offset. Example: offset bytes 00 00
    // 28 give 40, so a tag at 1000 ms has DTS 1000 and PTS 1040; bytes FF FF F6 give -10.
    int64_t dts = tag.timestamp;
    // A frame is a keyframe when the frame type in the high nibble of byte 0 is 1.
    return make_packet(data, 5, kFlvVideoTrack, dts, dts + ct, (data[0] >> 4) == 1);
}

}  // namespace

void flv_demuxer_push_bytes(FlvDemuxer& d, std::span<const uint8_t> bytes) {
    // Once the demuxer is blocked, pushed bytes are dropped unread.
    if (!d.blocked) flv_reader_push(d.reader, bytes);
}

std::optional<Packet> flv_demuxer_poll_packet(FlvDemuxer& d) {
    while (!d.blocked) {
        FlvTagView tag;
        switch (flv_read_tag(d.reader, tag)) {
            // NeedMore leaves the partial tag buffered for the next push.
            case FlvRead::NeedMore: return std::nullopt;
            case FlvRead::Invalid:
                // Never resynchronised: nothing behind a bad front is ever read.
                d.blocked = true;
                d.reader.input.clear();
                return std::nullopt;
            case FlvRead::Tag: break;
        }
        std::optional<Packet> packet;
        // Script tags and other kinds give no packet, but they are still consumed below.
        if (tag.kind == FlvTagType::Audio) packet = read_audio(d, tag);
        if (tag.kind == FlvTagType::Video) packet = read_video(d, tag);
        // The tag is consumed whether or not it gave a packet, so the loop always moves on to the
        // next tag.
        flv_consume_tag(d.reader, tag);
        if (packet) return packet;
    }
    return std::nullopt;
}

void flv_demuxer_ensure_audio_stream(FlvDemuxer& d, CodecId codec) {
    // Each track id is listed only once, with the codec and configuration present when it was
    // first seen.
    if (has_track(d, kFlvAudioTrack)) return;
    // Channels and sample rate stay 0; the configuration is whatever audio_config holds at this
    // moment, or empty.
    d.stream_infos.push_back(StreamInfo::audio(codec, 0, kFlvAudioTrack, 0, kMilliseconds,
                                               d.audio_config.value_or(SharedBytes())));
}

void flv_demuxer_ensure_video_stream(FlvDemuxer& d) {
    if (has_track(d, kFlvVideoTrack)) return;
    // Width and height stay 0, and the configuration is the stored AVC header or empty.
    d.stream_infos.push_back(StreamInfo::video(CodecId::H264, kFlvVideoTrack, kMilliseconds, 0, 0,
                                               d.video_config.value_or(SharedBytes())));
}

}  // namespace vorla
