#include "mp4/elst.h"

#include <algorithm>

#include "base/byte_reader.h"
#include "base/saturating.h"

namespace vorla {

std::vector<EditEntry> parse_elst(std::span<const uint8_t> payload) {
    std::vector<EditEntry> edits;
    if (payload.size() <= 7) return edits;
    const bool v1 = payload[0] == 1;
    const size_t entry_size = v1 ? 20 : 12;
    size_t n = std::min<size_t>(load_u32be(payload.data() + 4), (payload.size() - 8) / entry_size);
    ByteReader r(payload.subspan(8, n * entry_size));
    edits.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        EditEntry e;
        if (v1) {
            e.segment_duration = r.u64be();
            e.media_time = int64_t(r.u64be());
        } else {
            e.segment_duration = r.u32be();
            e.media_time = int32_t(r.u32be());
        }
        e.media_rate = r.u32be();
        edits.push_back(e);
    }
    return edits;
}

std::vector<Mp4Sample> apply_edit_list(const std::vector<Mp4Sample>& samples,
                                       const std::vector<EditEntry>& edits, uint32_t media_timescale,
                                       uint32_t movie_timescale) {
    if (samples.empty() || edits.empty() || media_timescale == 0 || movie_timescale == 0)
        return samples;
    const size_t n = samples.size();
    // A sample takes part in an edit when its presentation interval reaches
    // the edit's media time: an audio sample that spans the media time is
    // presented in part and must not be lost. `last_tick` is the last tick
    // each sample presents; its running maximum makes the first such sample
    // a binary search. `sync_before` is the nearest sync sample at or before
    // each sample (sample 0 when there is none).
    auto last_tick = [](const Mp4Sample& s) {
        return s.duration ? sat_add_i64(s.pts(), int64_t(s.duration) - 1) : s.pts();
    };
    std::vector<int64_t> reach(n);
    std::vector<size_t> sync_before(n);
    for (size_t i = 0; i < n; ++i) {
        reach[i] = i ? std::max(reach[i - 1], last_tick(samples[i])) : last_tick(samples[i]);
        sync_before[i] = (i > 0 && !samples[i].sync) ? sync_before[i - 1] : i;
    }
    const size_t limit = 2 * n + kEditSlack;
    std::vector<Mp4Sample> out;
    int64_t pos = 0;
    for (const EditEntry& e : edits) {
        if (out.size() >= limit) break;
        unsigned __int128 product = (unsigned __int128)media_timescale * e.segment_duration;
        int64_t scaled = int64_t(uint64_t(product / movie_timescale));
        const int64_t start = pos;
        pos = sat_add_i64(pos, scaled);
        if (e.media_time < 0) continue;
        const int64_t end = sat_add_i64(e.media_time, scaled);
        auto it = std::lower_bound(reach.begin(), reach.end(), e.media_time);
        size_t k = it == reach.end() ? 0 : size_t(it - reach.begin());
        for (size_t i = sync_before[k]; i < n && out.size() < limit; ++i) {
            const Mp4Sample& s = samples[i];
            const int64_t pt = s.pts();
            Mp4Sample c = s;
            c.dts = sat_add_i64(start, sat_sub_i64(s.dts, e.media_time));
            c.discard = last_tick(s) < e.media_time || pt >= end;
            out.push_back(c);
            if (pt > end && s.sync) break;
        }
    }
    return out.empty() ? samples : out;
}

}  // namespace vorla
