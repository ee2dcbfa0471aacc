// Drives the Ogg muxer handle with packets chosen by the input (sizes around
// the one-page limit included), polls and flushes in between, then reads the
// output back through the Ogg demuxer: after the OpusHead every accepted
// packet must come back with its bytes and pts, in order; only a payload
// over 65024 bytes may be refused.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorla/vorla.h"

namespace {

// Reads past the end return 0, so a truncated operation still completes, with zeros.
struct Input {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
};

// Copy of an accepted packet, kept for comparison with what the demuxer returns.
struct Sent {
    int64_t pts;
    std::vector<uint8_t> data;
};

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Appends whatever the muxer has written so far to out; a failed poll traps.
void take(vorla_ogg_muxer* m, std::vector<uint8_t>& out) {
    uint8_t* data = nullptr;
    size_t len = 0;
    require(vorla_ogg_muxer_poll_bytes(m, &data, &len) == 0);
    out.insert(out.end(), data, data + len);
    vorla_buffer_free(data, len);
}

const uint8_t kOpusHead[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1,
                               0x80, 0xBB, 0, 0, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(in.byte());
    std::vector<uint8_t> out;
    std::vector<Sent> sent;
    vorla_packet head{};
    head.data = const_cast<uint8_t*>(kOpusHead);
    head.len = sizeof kOpusHead;
    // The header is not recorded in sent, so read-back expects it not to come back as a packet.
    require(vorla_ogg_muxer_push_packet(m, &head) == 0);
    int64_t pts = 0;
    // The cap of 64 bounds memory, since a payload near the page limit is about 64 KB.
    while (in.left > 0 && sent.size() < 64) {
        uint8_t op = in.byte();
        switch (op % 4) {
        case 0:
        case 1: {
            Sent s;
            // The signed byte steps pts by -128..127 times 120, so pts can move backwards; byte
            // 0xFF gives -120.
            pts += int64_t(int8_t(in.byte())) * 120;
            s.pts = pts;
            size_t len = in.byte();
            // Straddles the refusal limit: len % 3 == 2 gives 65025, which must come back with
            // status 5.
            if (op & 0x80) len = 65024 - 1 + (len % 3);  // 65023..65025
            else if (op & 0x40) len = len * 255 / 64;
            s.data.resize(len);
            for (size_t i = 0; i < len; ++i) s.data[i] = uint8_t(i * 31 + op);
            // Takes the first byte from the input so payloads are not fixed by op alone.
            if (len > 0) s.data[0] = in.byte();
            vorla_packet p{};
            p.pts = p.dts = s.pts;
            p.data = s.data.data();
            p.len = s.data.size();
            p.discard = (op & 0x20) != 0;
            uint32_t status = vorla_ogg_muxer_push_packet(m, &p);
            require(status == (len > 65024 ? 5u : 0u));
            if (status == 0) sent.push_back(std::move(s));
            break;
        }
        case 2:
            take(m, out);
            break;
        case 3:
            require(vorla_ogg_muxer_flush(m) == 0);
            break;
        }
    }
    // Nothing is flushed after the loop, so this last poll must already hold every accepted
    // packet.
    take(m, out);
    vorla_ogg_muxer_close(m);

    vorla_ogg_demuxer* d = vorla_ogg_demuxer_create();
    require(vorla_ogg_demuxer_push_bytes(d, out.data(), out.size()) == 0);
    size_t i = 0;
    vorla_packet p;
    uint8_t has = 0;
    while (vorla_ogg_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        require(i < sent.size());
        const Sent& s = sent[i++];
        require(p.pts == s.pts && p.len == s.data.size());
        for (size_t k = 0; k < p.len; ++k) require(p.data[k] == s.data[k]);
        vorla_packet_free(&p);
    }
    // Every accepted packet must have come back, in one stream.
    require(i == sent.size());
    require(vorla_ogg_demuxer_stream_count(d) == 1);
    vorla_ogg_demuxer_close(d);
    return 0;
}
