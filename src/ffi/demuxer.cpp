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

// The MP4 variant; its demuxer builds the stream list from the movie box.
struct Mp4Variant {
    // The MP4 demuxer exposes its stream list directly as a member, and streams() returns a
    // reference to it.
    Mp4Demuxer demuxer;
    const std::vector<StreamInfo>& streams() const { return demuxer.streams; }
};

// The WebM variant keeps its own stream list, rebuilt after every push.
struct WebmVariant {
    // Created through webm_demuxer_create rather than default construction.
    WebmDemuxer demuxer = webm_demuxer_create();
    const std::vector<StreamInfo>& streams() const { return demuxer.streams; }
};

}  // namespace

// The variant's default state holds Mp4Variant, since that is its first alternative.
struct vorla_demuxer final : StreamReaderHandle {
    std::variant<Mp4Variant, WebmVariant> v;
    const std::vector<StreamInfo>& streams() const override {
        return std::visit([](const auto& x) -> const std::vector<StreamInfo>& { return x.streams(); }, v);
    }
    Mp4Variant* mp4() { return std::get_if<Mp4Variant>(&v); }
};

// Any format other than VORLA_FORMAT_WEBM, including unknown values, yields an MP4 demuxer,
// because only WebM replaces the default alternative.
VORLA_EXPORT vorla_demuxer* vorla_demuxer_create_for_format(uint32_t format) {
    return guarded_create<vorla_demuxer>([&] {
        auto* h = new vorla_demuxer();
        if (format == VORLA_FORMAT_WEBM) h->v.emplace<WebmVariant>();
        return h;
    });
}

// The format-less create is the MP4 case of create_for_format.
VORLA_EXPORT vorla_demuxer* vorla_demuxer_create(void) { return vorla_demuxer_create_for_format(VORLA_FORMAT_MP4); }

// The handle check comes first, then the byte-pair check, and only then the guarded push into
// whichever variant was chosen.
VORLA_EXPORT uint32_t vorla_demuxer_push_bytes(vorla_demuxer* h, const uint8_t* data, size_t len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    if (bad_bytes(data, len)) return kContainer.invalid_argument;
    return guarded(kContainer, h, [&] {
        std::span<const uint8_t> bytes = input_span(data, len);
        // Any handle that is not MP4 must hold WebmVariant, since the variant has only two
        // alternatives.
        if (Mp4Variant* m = h->mp4())
            mp4_demuxer_push_bytes(m->demuxer, bytes);
        else
            webm_demuxer_push_bytes(std::get<WebmVariant>(h->v).demuxer, bytes);
        return kOk;
    });
}

// For MP4, polling takes two steps: mp4_demuxer_next picks the packet, and mp4_demuxer_finish
// writes its payload into a block this export allocates.
VORLA_EXPORT uint32_t vorla_demuxer_poll_packet(vorla_demuxer* h, vorla_packet* out, uint8_t* has) {
    VORLA_CHECK_HANDLE(kContainer, h, out, has);
    return guarded(kContainer, h, [&] {
        if (Mp4Variant* m = h->mp4()) {
            std::optional<Mp4Ready> r = mp4_demuxer_next(m->demuxer);
            if (!r) return poll_result(std::nullopt, out, has);
            // One copy, straight into the caller's block, decrypted there.
            const size_t len = r->bytes.size();
            // A zero-length packet gets no block: data stays NULL and len 0, which
            // vorla_packet_free then skips.
            uint8_t* block = len ? static_cast<uint8_t*>(checked_malloc(len)) : nullptr;
            mp4_demuxer_finish(m->demuxer, *r, block);
            // The packet fields and the block go into out, and out now owns the block.
            packet_head_to_c(r->packet, block, len, out);
            *has = 1;
            return kOk;
        }
        // WebM packets come ready-made, and poll_result fills out and has, or clears has when none
        // is queued.
        return poll_result(webm_demuxer_poll_packet(std::get<WebmVariant>(h->v).demuxer), out, has);
    });
}

// The stream-reader bodies; the list is the chosen variant's.
VORLA_EXPORT size_t vorla_demuxer_stream_count(vorla_demuxer* h) { return stream_reader_count(h); }

// The stream-reader helper does the bounds check and the copy into out, using the list that
// streams() selects from the variant.
VORLA_EXPORT uint32_t vorla_demuxer_stream_at(vorla_demuxer* h, size_t position, vorla_stream_info* out) {
    return stream_reader_at(h, position, out);
}

VORLA_EXPORT uint32_t vorla_demuxer_set_decryption_key(vorla_demuxer* h, const uint8_t* key,
                                                       size_t key_len) {
    VORLA_CHECK_HANDLE(kContainer, h);
    // Only a 16-byte key is accepted; 15 or 32 bytes answer invalid argument, and this check comes
    // before the format check.
    if (key == nullptr || key_len != 16) return kContainer.invalid_argument;
    Mp4Variant* m = h->mp4();
    // A WebM handle has no key to set, so it answers wrong state rather than invalid argument.
    if (!m) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        // The fixed-extent span carries the 16-byte length in its type through to
        // mp4_demuxer_set_key.
        mp4_demuxer_set_key(m->demuxer, std::span<const uint8_t, 16>(key, 16));
        return kOk;
    });
}

// Clearing passes nullopt to the same setter; on a WebM handle it is wrong state, like setting.
VORLA_EXPORT uint32_t vorla_demuxer_clear_decryption_key(vorla_demuxer* h) {
    VORLA_CHECK_HANDLE(kContainer, h);
    Mp4Variant* m = h->mp4();
    if (!m) return code(ContainerStatus::WrongState);
    return guarded(kContainer, h, [&] {
        mp4_demuxer_set_key(m->demuxer, std::nullopt);
        return kOk;
    });
}

// Deleting the handle destroys whichever demuxer the variant holds; a NULL handle is a no-op.
VORLA_EXPORT void vorla_demuxer_close(vorla_demuxer* h) {
    delete h;
}
