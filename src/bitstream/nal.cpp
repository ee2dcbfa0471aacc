/*
 * Finds Annex B start codes by scanning for the 01 byte, walks the units between them, and tries
 * the length-prefixed reading before accepting Annex B, so a valid length chain wins. The
 * parameter-set check stands between callers and the avcC and hvcC builders.
 */
#include "bitstream/nal.h"

#include <cstring>

#include "base/byte_reader.h"
#include "bitstream/avc.h"
#include "bitstream/hevc.h"

namespace vorla {

std::optional<StartCode> find_start_code(std::span<const uint8_t> in, size_t from) {
    const uint8_t* base = in.data();
    size_t n = in.size();
    // Starting two bytes in keeps the two zeros checked before any 01 at or after `from`, so
    // base[i - 2] never reads before it.
    size_t i = from + 2;  // candidate position of the 01 byte
    while (i < n) {
        const void* hit = memchr(base + i, 1, n - i);
        if (!hit) return std::nullopt;
        i = size_t(static_cast<const uint8_t*>(hit) - base);
        if (base[i - 1] == 0 && base[i - 2] == 0) {
            size_t start = i - 2;
            // A fourth zero counts only when it lies after `from`: for 00 00 00 01 searched from
            // 0, the 01 is at 3, start is 1, and the result is {0, 4}.
            if (start > from && base[start - 1] == 0) return StartCode{start - 1, 4};
            return StartCode{start, 3};
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> next_nal(NalIterator& it) {
    while (it.pos < it.in.size()) {
        auto sc = find_start_code(it.in, it.pos);
        if (!sc) {
            it.pos = it.in.size();
            return std::nullopt;
        }
        size_t begin = sc->pos + sc->len;
        auto next = find_start_code(it.in, begin);
        // A following four-byte code begins at its extra zero, so that zero stays out of this
        // unit, and the next call finds the same code again at `end`.
        size_t end = next ? next->pos : it.in.size();
        it.pos = end;
        if (end > begin) return it.in.subspan(begin, end - begin);
    }
    return std::nullopt;
}

namespace {

bool valid_nal_header(const uint8_t* unit, size_t len, NalCodec codec) {
    if (codec == NalCodec::H264) return len >= 1 && (unit[0] & 0x80) == 0 && avc_nal_type(unit[0]) != 0;
    // HEVC: forbidden bit clear, nuh_temporal_id_plus1 non-zero.
    return len >= 2 && (unit[0] & 0x80) == 0 && (unit[1] & 7) != 0;
}

}  // namespace

bool is_length_prefixed(std::span<const uint8_t> in, NalCodec codec) {
    size_t pos = 0, n = in.size();
    if (n == 0) return false;
    while (pos < n) {
        if (n - pos < 4) return false;
        uint64_t len = load_u32be(in.data() + pos);
        pos += 4;
        // A length past the bytes left fails, and so does a zero length, since the header check
        // needs at least one byte.
        if (len > n - pos || !valid_nal_header(in.data() + pos, size_t(len), codec)) return false;
        pos += size_t(len);
    }
    return true;
}

bool is_annexb(std::span<const uint8_t> in, NalCodec codec) {
    // A start code at the very front: 00 00 01 or 00 00 00 01. Looked at
    // directly, so a payload without one is never scanned to its end.
    if (in.size() < 3 || in[0] != 0 || in[1] != 0) return false;
    bool front = in[2] == 1 || (in[2] == 0 && in.size() >= 4 && in[3] == 1);
    return front && !is_length_prefixed(in, codec);
}

std::vector<uint8_t> decoder_config_from_parameter_sets(NalCodec codec,
                                                        std::span<const std::span<const uint8_t>> sets) {
    std::span<const unsigned> types = parameter_set_types(codec);
    if (sets.size() != types.size()) return {};
    for (size_t i = 0; i < sets.size(); ++i)
        if (sets[i].empty() || sets[i].size() > 0xFFFF || nal_type(codec, sets[i][0]) != types[i]) return {};
    return codec == NalCodec::H264 ? build_avc_decoder_config(sets[0], sets[1])
                                   : build_hevc_decoder_config(sets[0], sets[1], sets[2]);
}

}  // namespace vorla
