// The generic demuxer handle: an MP4 or a WebM demuxer chosen at creation,
// never detected from the data.
#include <variant>

#include "ffi/checks.h"
#include "ffi/export.h"
#include "ffi/handles.h"
#include "ffi/records.h"
#include "ffi/stream_reader.h"
#include "mp4/demuxer.h"
#include "webm/demuxer.h"

using namespace vorla;

namespace {

// The MP4 variant and the stream list built from its tracks.
struct Mp4Variant {
    Mp4Demuxer demuxer;
    std::vector<StreamInfo> stream_list;
    const std::vector<StreamInfo>& streams() const { return stream_list; }
};

// The WebM variant keeps its own stream list, rebuilt after every push.
struct WebmVariant {
    WebmDemuxer demuxer = webm_demuxer_create();
    const std::vector<StreamInfo>& streams() const { return demuxer.streams; }
};

struct CodecMapping {
    MediaKind kind;
    CodecId codec;
};

// Mp4CodecKind -> stream kind and codec.
CodecMapping map_kind(Mp4CodecKind k) {
    switch (k) {
    case Mp4CodecKind::H264: return {MediaKind::Video, CodecId::H264};
    case Mp4CodecKind::Hevc: return {MediaKind::Video, CodecId::Hevc};
    case Mp4CodecKind::Av1: return {MediaKind::Video, CodecId::Av1};
    case Mp4CodecKind::Vp9: return {MediaKind::Video, CodecId::Vp9};
    case Mp4CodecKind::Aac: return {MediaKind::Audio, CodecId::Aac};
    case Mp4CodecKind::Opus: return {MediaKind::Audio, CodecId::Opus};
    case Mp4CodecKind::Kind6: return {MediaKind::Audio, CodecId::Mp4Kind6};
    case Mp4CodecKind::Kind7: return {MediaKind::Audio, CodecId::Mp4Kind7};
    case Mp4CodecKind::Mp3: return {MediaKind::Audio, CodecId::Mp3};
    case Mp4CodecKind::ProResProxy: return {MediaKind::Video, CodecId::ProResProxy};
    case Mp4CodecKind::ProResLt: return {MediaKind::Video, CodecId::ProResLt};
    case Mp4CodecKind::ProRes422: return {MediaKind::Video, CodecId::ProRes422};
    case Mp4CodecKind::ProResHq: return {MediaKind::Video, CodecId::ProResHq};
    case Mp4CodecKind::ProRes4444: return {MediaKind::Video, CodecId::ProRes4444};
    case Mp4CodecKind::ProRes4444Xq: return {MediaKind::Video, CodecId::ProRes4444Xq};
    }
    return {MediaKind::Video, CodecId::H264};
}

StreamInfo stream_from_track(const TrackInfo& t) {
    CodecMapping m = map_kind(t.kind);
    if (m.kind == MediaKind::Video)
        return StreamInfo::video(m.codec, t.track_id, t.time_base, t.width, t.height, t.codec_config);
    // The MP4 layer reports neither sample rate nor channel count.
    return StreamInfo::audio(m.codec, 0, t.track_id, 0, t.time_base, t.codec_config);
}

void demuxer_mp4_push_bytes(Mp4Variant& v, std::span<const uint8_t> bytes) {
    mp4_demuxer_push_bytes(v.demuxer, bytes);
    const auto& tracks = mp4_track_list(v.demuxer);
    if (tracks.size() == v.stream_list.size()) return;
    std::vector<StreamInfo> streams;
    streams.reserve(tracks.size());
    for (const TrackInfo& t : tracks) streams.push_back(stream_from_track(t));
    v.stream_list = std::move(streams);
}

}  // namespace

struct vorla_demuxer final : StreamReaderHandle {
    std::variant<Mp4Variant, WebmVariant> v;
    const std::vector<StreamInfo>& streams() const override {
        return std::visit([](const auto& x) -> const std::vector<StreamInfo>& { return x.streams(); }, v);
    }
    Mp4Variant* mp4() { return std::get_if<Mp4Variant>(&v); }
};

VORLA_EXPORT vorla_demuxer* vorla_demuxer_create_for_format(uint32_t format) {
    return guarded_create<vorla_demuxer>([&] {
        auto* h = new vorla_demuxer();
        if (format == VORLA_FORMAT_WEBM) h->v.emplace<WebmVariant>();
        return h;
    });
}

VORLA_EXPORT vorla_demuxer* vorla_demuxer_create(void) { return vorla_demuxer_create_for_format(VORLA_FORMAT_MP4); }

VORLA_EXPORT uint32_t vorla_demuxer_push_bytes(vorla_demuxer* h, const uint8_t* data, size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        std::span<const uint8_t> bytes(data, len);
        if (Mp4Variant* m = h->mp4())
            demuxer_mp4_push_bytes(*m, bytes);
        else
            webm_demuxer_push_bytes(std::get<WebmVariant>(h->v).demuxer, bytes);
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_demuxer_poll_packet(vorla_demuxer* h, vorla_packet* out, uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    return guarded(kContainer, h, [&] {
        if (Mp4Variant* m = h->mp4()) return poll_result(mp4_demuxer_poll_packet(m->demuxer), out, has);
        return poll_result(webm_demuxer_poll_packet(std::get<WebmVariant>(h->v).demuxer), out, has);
    });
}

// The stream-reader bodies; the list is the chosen variant's.
VORLA_EXPORT size_t vorla_demuxer_stream_count(vorla_demuxer* h) { return stream_reader_count(h); }

VORLA_EXPORT uint32_t vorla_demuxer_stream_at(vorla_demuxer* h, size_t position, vorla_stream_info* out) {
    return stream_reader_at(h, position, out);
}

VORLA_EXPORT uint32_t vorla_demuxer_set_decryption_key(vorla_demuxer* h, const uint8_t* key,
                                                       size_t key_len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (key == nullptr || key_len != 16) return kContainer.invalid_argument;
    Mp4Variant* m = h->mp4();
    if (!m) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        m->demuxer.key.set(std::span<const uint8_t, 16>(key, 16));
        return kOk;
    });
}

VORLA_EXPORT uint32_t vorla_demuxer_clear_decryption_key(vorla_demuxer* h) {
    VORLA_CHECK_HANDLE(kContainer, h);
    Mp4Variant* m = h->mp4();
    if (!m) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        m->demuxer.key.clear();
        return kOk;
    });
}

VORLA_EXPORT void vorla_demuxer_close(vorla_demuxer* h) {
    delete h;
}
