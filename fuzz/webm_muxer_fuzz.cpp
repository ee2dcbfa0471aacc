// Drives the WebM writer with tracks and packets chosen by the input, then
// reads the output back with the WebM demuxer: every accepted packet must
// come back with its track, time, key flag and bytes, in order, and every
// refusal must be one the writer promises.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webm/demuxer.h"
#include "webm/muxer.h"

using namespace vorla;

namespace {

struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    WebmPayload m = webm_muxer_create();
    std::vector<uint8_t> out;
    std::vector<Packet> sent;
    bool begun = false;
    while (in.left > 0) {
        uint8_t op = in.byte();
        switch (op % 6) {
        case 0:
        case 1: {
            if (begun) break;
            uint32_t id = in.byte() % 5;
            auto codec = CodecId(in.byte() % 19);
            SharedBytes config = SharedBytes::copy(std::vector<uint8_t>(in.byte() % 4, 0x5A));
            StreamInfo s = op % 6 == 0
                               ? StreamInfo::video(codec, id, {1, 1000}, in.byte(), in.byte(), config)
                               : StreamInfo::audio(codec, in.byte() % 9, id, in.byte() * 1000u,
                                                   {1, 1000}, config);
            size_t before = m.streams.size();
            auto error = webm_muxer_add_track(m, s);
            require(error.has_value() == (m.streams.size() == before));
            if (error) require(error->kind != ContainerError::Kind::UnknownTrack);
            break;
        }
        case 2:
            if (!begun) m = webm_muxer_begin(std::move(m));
            begun = true;
            break;
        case 3: {
            Packet p;
            p.track_id = in.byte() % 5;
            // Steps around the 16-bit relative range and below zero.
            p.pts = p.dts = int64_t(int8_t(in.byte())) * 1024 + in.byte();
            p.keyframe = op & 0x80;
            std::vector<uint8_t> bytes(in.byte() % 48);
            for (auto& b : bytes) b = in.byte();
            p.payload = SharedBytes::copy(bytes);
            auto error = webm_muxer_push_packet(m, p);
            if (!error) {
                require(begun);
                sent.push_back(p);
            } else if (error->kind == ContainerError::Kind::Format) {
                require(p.pts < -32768);
            }
            break;
        }
        case 4:
            webm_muxer_poll_bytes(m, out);
            break;
        case 5:
            webm_muxer_flush(m);
            break;
        }
    }
    webm_muxer_flush(m);
    webm_muxer_poll_bytes(m, out);
    if (!begun) return 0;

    WebmDemuxer d = webm_demuxer_create();
    webm_demuxer_push_bytes(d, out);
    require(!d.failed);
    require(d.streams.size() == m.streams.size());
    size_t i = 0;
    while (auto p = webm_demuxer_poll_packet(d)) {
        require(i < sent.size());
        const Packet& s = sent[i++];
        require(p->track_id == s.track_id && p->pts == s.pts && p->keyframe == s.keyframe);
        require(p->payload == s.payload);
    }
    require(i == sent.size());
    return 0;
}
