// MPEG transport stream demuxer and muxer exports.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "ffi/status.h"
#include "ffi/stream_reader.h"
#include "ts/demuxer.h"
#include "ts/muxer.h"

using namespace vorla;

// The shared stream-reader bodies reach the demuxer through streams(), so counts and lookups see
// its stream_infos as they stand at the time of each call.
struct vorla_ts_demuxer final : StreamReaderHandle {
    TsDemuxer demuxer = ts_demuxer_create();
    const std::vector<StreamInfo>& streams() const override { return demuxer.stream_infos; }
};

struct vorla_ts_muxer final : Poisonable {
    explicit vorla_ts_muxer(TsMuxer m) : muxer(std::move(m)) {}
    TsMuxer muxer;
};

namespace {

// The streams of a create call, or nullopt when one is refused.
std::optional<std::vector<TsStream>> streams_from_c(const vorla_ts_muxer_stream* in, size_t count) {
    std::vector<TsStream> out;
    // The reservation is bounded because the create export has already limited count to
    // kTsMaxPmtStreams.
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t codec = in[i].codec;
        // This check comes before the cast, so no value outside CodecId's range is converted.
        // ts_kind_for_codec then refuses codecs it has no stream kind for, and a single refused
        // entry refuses the whole table.
        if (codec > kCodecIdMax) return std::nullopt;
        auto kind = ts_kind_for_codec(static_cast<CodecId>(codec));
        if (!kind) return std::nullopt;
        out.push_back({in[i].pid, *kind});
    }
    return out;
}

// Hands out a block of `size` bytes that `write` fills: each writing call's
// packets go straight into the block the caller receives.
template <class Write>
void hand_out_written(size_t size, uint8_t** out, size_t* out_len, Write&& write) {
    // A unique_ptr with free owns the block while write runs, so the block is freed if write
    // throws. Ownership passes to *out only after write returns, and the writer always gets a span
    // of exactly `size` bytes.
    std::unique_ptr<uint8_t, decltype(&std::free)> block(static_cast<uint8_t*>(checked_malloc(size)),
                                                         &std::free);
    write(std::span<uint8_t>(block.get(), size));
    *out = block.release();
    *out_len = size;
}

}  // namespace

// ---- demuxer ----

VORLA_EXPORT vorla_ts_demuxer* vorla_ts_demuxer_create(void) {
    return guarded_create<vorla_ts_demuxer>([] { return new vorla_ts_demuxer(); });
}

VORLA_EXPORT uint32_t vorla_ts_demuxer_push_bytes(vorla_ts_demuxer* h, const uint8_t* data,
                                                  size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    // NULL data is refused only with a non-zero length; NULL with length 0 passes as empty input.
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        // input_span runs inside the guarded body, so an oversized length surfaces there as an
        // internal fault instead of being read.
        ts_demuxer_push_bytes(h->demuxer, input_span(data, len));
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_ts_demuxer_poll_packet(vorla_ts_demuxer* h, vorla_packet* out,
                                                   uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    // poll_result answers kOk in both cases; *has tells whether *out was filled, and with 0 the
    // record is left as it was.
    return guarded(kContainer, h,
                   [&] { return poll_result(ts_demuxer_poll_packet(h->demuxer), out, has); });
}

VORLA_EXPORT size_t vorla_ts_demuxer_stream_count(vorla_ts_demuxer* h) {
    return stream_reader_count(h);
}

VORLA_EXPORT uint32_t vorla_ts_demuxer_stream_at(vorla_ts_demuxer* h, size_t position,
                                                 vorla_stream_info* out) {
    return stream_reader_at(h, position, out);
}

// Drains the demuxer's remaining packets into one array, which the caller releases with
// vorla_ts_demuxer_finish_free.
VORLA_EXPORT uint32_t vorla_ts_demuxer_finish(vorla_ts_demuxer* h, vorla_packet** packets,
                                              size_t* count) {
    VORLA_CHECK_HANDLE(kContainer, h, packets, count);
    return guarded(kContainer, h, [&] {
        std::vector<Packet> done = ts_demuxer_finish(h->demuxer);
        vorla_packet* array = nullptr;
        // With no packets the caller gets (NULL, 0) instead of an empty allocation.
        if (!done.empty()) {
            array = static_cast<vorla_packet*>(checked_malloc(done.size() * sizeof(vorla_packet)));
            // Zeroing gives every record a defined state, so any byte that packet_to_c does not
            // write, padding included, reads as zero.
            std::memset(array, 0, done.size() * sizeof(vorla_packet));
            // Each packet is moved, so its payload block can be handed over without a copy when
            // the packet is its only holder.
            for (size_t i = 0; i < done.size(); ++i) packet_to_c(std::move(done[i]), &array[i]);
        }
        *packets = array;
        *count = done.size();
        return kOk;
    });
}

// Frees each payload block and then the array. NULL or a zero count frees nothing, matching the
// (NULL, 0) that finish hands out when there are no packets.
VORLA_EXPORT void vorla_ts_demuxer_finish_free(vorla_packet* packets, size_t count) {
    if (!packets || count == 0) return;
    for (size_t i = 0; i < count; ++i)
        if (packets[i].data && packets[i].len) std::free(packets[i].data);
    std::free(packets);
}

VORLA_EXPORT void vorla_ts_demuxer_close(vorla_ts_demuxer* h) { delete h; }

// ---- muxer ----

VORLA_EXPORT vorla_ts_muxer* vorla_ts_muxer_create(uint32_t program_number, uint32_t pmt_pid,
                                                   const vorla_ts_muxer_stream* streams,
                                                   size_t count) {
    // The stream array may be NULL only with count 0. Refusals here answer NULL, the same as any
    // failed creation.
    if (bad_bytes(streams, count)) return nullptr;
    // Whole values are compared: nothing is cut to fit the 16-bit fields.
    if (program_number > 0xFFFF || pmt_pid > 0xFFFF || count > kTsMaxPmtStreams) return nullptr;
    return guarded_create<vorla_ts_muxer>([&]() -> vorla_ts_muxer* {
        auto table = streams_from_c(streams, count);
        // One refused stream makes the constructor return NULL, and so does any creation error
        // from ts_muxer_new.
        if (!table) return nullptr;
        // These casts cannot cut anything off, because both values were checked against 0xFFFF
        // above.
        auto m = ts_muxer_new(uint16_t(program_number), uint16_t(pmt_pid), *table);
        return m ? new vorla_ts_muxer(std::move(*m)) : nullptr;
    });
}

VORLA_EXPORT uint32_t vorla_ts_muxer_write_pat_pmt(vorla_ts_muxer* h, uint8_t** out,
                                                   size_t* out_len) {
    VORLA_CHECK_HANDLE(kContainer, h, out, out_len);
    return guarded(kContainer, h, [&] {
        // The PAT and PMT are written in place into a block of kTsPatPmtSize bytes, which the
        // caller then owns.
        hand_out_written(kTsPatPmtSize, out, out_len,
                         [&](std::span<uint8_t> block) { ts_muxer_write_pat_pmt(h->muxer, block); });
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_ts_muxer_write_access_unit(vorla_ts_muxer* h, uint32_t pid,
                                                       const uint8_t* data, size_t len,
                                                       uint64_t pts, bool has_dts, uint64_t dts,
                                                       bool keyframe, uint8_t** out,
                                                       size_t* out_len) {
    VORLA_CHECK_HANDLE(kContainer, h, out, out_len);
    // PIDs above 0xFFFF are refused before the 16-bit cast, so for example 0x10100 cannot stand in
    // for 0x0100.
    if (bad_bytes(data, len) || pid > 0xFFFF) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        const std::span<const uint8_t> payload = input_span(data, len);
        // NULL means no stream in the table uses this PID. That answers UnknownTrack (10), and no
        // block is handed out.
        TsMuxStream* stream = ts_muxer_stream(h->muxer, uint16_t(pid));
        if (!stream) return to_status(TsMuxError{TsMuxErrorKind::UnknownPid, pid});
        std::optional<uint64_t> decode;
        // Without has_dts the decode time stays empty, so the dts argument is ignored whatever it
        // holds.
        if (has_dts) decode = dts;
        // The block size follows from the payload length, the DTS flag and the keyframe flag.
        // ts_write_access_unit fills the block in place through the muxer's own entry for this
        // PID.
        hand_out_written(ts_access_unit_size(payload.size(), has_dts, keyframe), out, out_len,
                         [&](std::span<uint8_t> block) {
                             ts_write_access_unit(*stream, payload, pts, decode, keyframe, block);
                         });
        return kOk;
    });
}

// Deleting NULL does nothing, so closing a NULL handle is allowed.
VORLA_EXPORT void vorla_ts_muxer_close(vorla_ts_muxer* h) { delete h; }
