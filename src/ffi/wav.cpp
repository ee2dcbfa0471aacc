// WAV muxer exports and the handle-free parser.
#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/records.h"
#include "wav/wav.h"

using namespace vorla;

struct vorla_wav_muxer final : Poisonable {
    WavMuxer muxer;
};

namespace {
// Sets the format fields on a fresh handle exactly as given; nothing here checks their ranges.
vorla_wav_muxer* new_wav_muxer(uint32_t rate, uint16_t channels, uint16_t bits,
                               WavSampleFormat format) {
    auto* h = new vorla_wav_muxer();
    h->muxer.sample_rate = rate;
    h->muxer.channels = channels;
    h->muxer.bits_per_sample = bits;
    h->muxer.sample_format = format;
    return h;
}
}  // namespace

VORLA_EXPORT vorla_wav_muxer* vorla_wav_muxer_create(uint32_t sample_rate, uint16_t channels,
                                                     uint16_t bits_per_sample) {
    // This constructor always records integer samples; vorla_wav_muxer_create_with_format lets the
    // caller choose.
    return guarded_create<vorla_wav_muxer>([&] {
        return new_wav_muxer(sample_rate, channels, bits_per_sample, WavSampleFormat::Integer);
    });
}

VORLA_EXPORT vorla_wav_muxer* vorla_wav_muxer_create_with_format(const vorla_wav_format* format) {
    if (!format) return nullptr;
    // An unknown sample_format value gives NULL before anything is allocated.
    auto sample_format = wav_sample_format_from_value(format->sample_format);
    if (!sample_format) return nullptr;
    return guarded_create<vorla_wav_muxer>([&] {
        return new_wav_muxer(format->sample_rate, format->channels, format->bits_per_sample,
                             *sample_format);
    });
}

VORLA_EXPORT uint32_t vorla_wav_muxer_push_packet(vorla_wav_muxer* h, const vorla_packet* packet) {
    VORLA_CHECK_HANDLE(kContainer, h, packet);
    // Only the payload pointer and length are checked; the packet's other fields are never used by
    // this export.
    if (bad_bytes(packet->data, packet->len)) return kContainer.invalid_argument;
    // When muxer.data is not set, both push and finish answer WrongState (2) before the guarded
    // body runs and without reading the packet's bytes.
    if (!h->muxer.data) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        // Only the payload counts; it is copied once, straight into the file.
        wav_muxer_push_bytes(h->muxer, input_span(packet->data, packet->len));
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_wav_muxer_finish(vorla_wav_muxer* h, uint8_t** data, size_t* len) {
    VORLA_CHECK_HANDLE(kContainer, h, data, len);
    if (!h->muxer.data) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        // copy_out gives the caller its own block of the finished file, or (NULL, 0) when the file
        // is empty.
        std::vector<uint8_t> file = wav_muxer_finish(h->muxer);
        *data = copy_out(file.data(), file.size());
        *len = file.size();
        return kOk;
    });
}

VORLA_EXPORT void vorla_wav_muxer_close(vorla_wav_muxer* h) { delete h; }

VORLA_EXPORT uint32_t vorla_wav_parse(const uint8_t* data, size_t len, vorla_stream_info* out_info,
                                      vorla_packet* out_packet) {
    // Parsing has no handle, so guarded gets nullptr and a caught fault marks nothing.
    if (any_null(out_info, out_packet)) return kContainer.invalid_argument;
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, nullptr, [&]() -> uint32_t {
        auto parsed = wav_parse(input_span(data, len));
        // Every parse failure answers Container (5), and the output records are left untouched.
        if (auto* e = std::get_if<WavError>(&parsed)) return to_status(*e);
        const WavFile& file = std::get<WavFile>(parsed);
        stream_info_to_c(file.info, out_info);
        *out_packet = vorla_packet{};
        // The samples come back as one keyframe packet whose block the caller owns. pts, dts,
        // track_id and discard stay zero from the reset just above.
        out_packet->data = copy_out(file.data.data(), file.data.size());
        out_packet->len = file.data.size();
        // The parsed duration is unsigned and the record's field is signed, so the cast converts
        // between them.
        out_packet->duration = static_cast<int64_t>(file.duration);
        out_packet->keyframe = 1;
        return kOk;
    });
}
