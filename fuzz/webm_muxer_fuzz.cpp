// Drives the generic muxer handle's WebM variant with calls chosen by the
// input, then reads the output back through the generic demuxer's WebM
// variant: every accepted packet must come back with its track, time, key
// flag and bytes, in order, every accepted track as a stream, and every
// refusal must be one the writer promises.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorla/vorla.h"

namespace {

// Reads the fuzz bytes one at a time; once they run out, every read gives 0, so a last operation
// still completes with zero fields.
struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
};

// What an accepted packet must look like when the demuxer reads it back.
struct Sent {
    uint32_t track;
    int64_t pts;
    bool keyframe;
    std::vector<uint8_t> data;
};

// Traps rather than returning, so any broken promise ends the run at once.
void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Appends whatever output the muxer has pending; a non-zero status, such as wrong state before
// begin, appends nothing.
void take(vorla_muxer* m, std::vector<uint8_t>& out) {
    uint8_t* data = nullptr;
    size_t len = 0;
    if (vorla_muxer_poll_bytes(m, &data, &len) == 0) {
        out.insert(out.end(), data, data + len);
        vorla_buffer_free(data, len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    // Format 1 is VORLA_FORMAT_WEBM; tracks and begun mirror the muxer's state so each status can
    // be predicted.
    vorla_muxer* m = vorla_muxer_create_for_format(1);
    std::vector<uint8_t> out;
    std::vector<Sent> sent;
    size_t tracks = 0;
    bool begun = false;
    while (in.left > 0) {
        uint8_t op = in.byte();
        // op % 6 picks the call, and bit 7 of the same byte later gives a packet's key flag.
        switch (op % 6) {
        case 0:
        case 1: {
            uint32_t id = in.byte() % 5;
            // Values 19 and above are no codec id, so the muxer must answer invalid argument (1)
            // before it looks at its state.
            uint32_t codec = in.byte() % 20;
            std::vector<uint8_t> config(in.byte() % 4, 0x5A);
            uint32_t status;
            if (op % 6 == 0) {
                vorla_video_track_config c{id, codec, {1, 1000}, in.byte(), in.byte(),
                                           config.data(), config.size()};
                status = vorla_muxer_add_video_track(m, &c);
            } else {
                vorla_audio_track_config c{id,           codec,         {1, 1000},
                                           in.byte() * 1000u, uint16_t(in.byte() % 9),
                                           config.data(), config.size()};
                status = vorla_muxer_add_audio_track(m, &c);
            }
            // Argument contents are checked before the state.
            if (codec > 18) require(status == 1);
            else if (begun) require(status == 2);
            else require(status == 0 || status == 5 || status == 9);
            if (status == 0) ++tracks;
            break;
        }
        case 2:
            require(vorla_muxer_begin(m) == (begun ? 2u : 0u));
            begun = true;
            break;
        case 3: {
            Sent s;
            s.track = in.byte() % 5;
            // Steps around the 16-bit relative range and below zero.
            s.pts = int64_t(int8_t(in.byte())) * 1024 + in.byte();
            s.keyframe = op & 0x80;
            s.data.resize(in.byte() % 48);
            for (auto& b : s.data) b = in.byte();
            vorla_packet p{};
            p.track_id = s.track;
            p.pts = p.dts = s.pts;
            p.keyframe = s.keyframe;
            p.data = s.data.data();
            p.len = s.data.size();
            uint32_t status = vorla_muxer_push_packet(m, &p);
            // After begin: 0, 10 for a track never added, or 5 only for a pts below -32768.
            require(begun ? status == 0 || status == 10 || (status == 5 && s.pts < -32768)
                          : status == 2);
            // Only accepted packets are expected back, in push order.
            if (status == 0) sent.push_back(std::move(s));
            break;
        }
        case 4:
            take(m, out);
            break;
        case 5:
            vorla_muxer_flush(m);
            break;
        }
    }
    // Closes the open Cluster so every accepted block reaches the output.
    vorla_muxer_flush(m);
    take(m, out);
    vorla_muxer_close(m);
    // Without begin nothing was written, so there is nothing to read back.
    if (!begun) return 0;

    vorla_demuxer* d = vorla_demuxer_create_for_format(1);
    require(vorla_demuxer_push_bytes(d, out.data(), out.size()) == 0);
    require(vorla_demuxer_stream_count(d) == tracks);
    size_t i = 0;
    vorla_packet p;
    uint8_t has = 0;
    // Packets must come back in push order across all tracks, with the same track, pts, key flag
    // and bytes.
    while (vorla_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        require(i < sent.size());
        const Sent& s = sent[i++];
        require(p.track_id == s.track && p.pts == s.pts && (p.keyframe != 0) == s.keyframe);
        require(p.len == s.data.size());
        for (size_t k = 0; k < p.len; ++k) require(p.data[k] == s.data[k]);
        vorla_packet_free(&p);
    }
    // No accepted packet may be missing at the end.
    require(i == sent.size());
    vorla_demuxer_close(d);
    return 0;
}
