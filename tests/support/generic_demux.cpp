/*
 * Helpers that run the library's generic demuxer over a byte buffer through its C interface and
 * check what it yields against ffprobe's view of the same file. demux creates one demuxer, feeds
 * and drains it with the shared stream-reader helpers, then closes it and returns everything
 * collected. ffprobe_stream_list turns ffprobe's string fields into typed ones, and
 * expect_track_matches lines up one track's packets with ffprobe's packets. ffmpeg_make builds
 * input files through the fixture cache, so each recipe runs once per cache directory.
 */
#include "support/generic_demux.h"

#include <gtest/gtest.h>

#include "support/fixture_cache.h"
#include "vorla/vorla.h"

namespace vt {

DemuxResult demux(const Bytes& bytes, const std::vector<size_t>& sizes, uint32_t format,
                  const std::optional<Bytes>& key) {
    DemuxResult out;
    vorla_demuxer* d = vorla_demuxer_create_for_format(format);
    EXPECT_NE(d, nullptr);
    // A null demuxer has already failed the test; returning the empty result keeps the calls below
    // from using it.
    if (!d) return out;
    // The key is set before feed, so it is in place for the first pushed byte.
    if (key) {
        EXPECT_EQ(vorla_demuxer_set_decryption_key(d, key->data(), key->size()), 0u);
    }
    feed(demuxer_reader(), d, bytes, out, sizes);
    finish(demuxer_reader(), d, out);
    vorla_demuxer_close(d);
    EXPECT_TRUE(out.status.ok()) << out.status;
    return out;
}

std::vector<ProbeStream> ffprobe_stream_list(const std::string& path) {
    std::vector<ProbeStream> streams;
    for (auto& m : ffprobe_streams(path)) {
        ProbeStream s;
        s.codec_name = m["codec_name"];
        s.codec_type = m["codec_type"];
        // A field ffprobe leaves empty, such as width on an audio stream, keeps its 0 instead of
        // reaching std::stoul, which throws on an empty string.
        if (!m["width"].empty()) s.width = std::stoul(m["width"]);
        if (!m["height"].empty()) s.height = std::stoul(m["height"]);
        if (!m["sample_rate"].empty()) s.sample_rate = std::stoul(m["sample_rate"]);
        if (!m["channels"].empty()) s.channels = std::stoul(m["channels"]);
        s.time_base = m["time_base"];
        s.extradata = unhex(m["extradata"]);
        streams.push_back(std::move(s));
    }
    return streams;
}

void expect_track_matches(const std::vector<ProbePacket>& probe, const DemuxResult& ours, uint32_t track_id) {
    std::vector<const DemuxPacket*> got;
    for (const auto& p : ours.packets)
        if (p.track_id == track_id) got.push_back(&p);
    size_t skip = 0;
    while (skip < probe.size() && probe.size() - skip > got.size() && probe[skip].discard) ++skip;
    ASSERT_EQ(got.size(), probe.size() - skip);
    // Without this, a track with no packets on either side would pass with nothing compared.
    ASSERT_FALSE(got.empty());
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const auto& w = probe[k + skip];
        EXPECT_EQ(got[k]->pts, w.pts);
        EXPECT_EQ(got[k]->dts, w.dts);
        EXPECT_EQ(got[k]->data.size(), w.size);
        EXPECT_EQ(md5_hex(got[k]->data), w.hash);
    }
}

void ffmpeg_make(const std::string& inputs, const std::string& args, const std::string& out,
                 const std::vector<std::string>& files) {
    std::string ffmpeg = require_tool("ffmpeg");
    // `files` go to the cache as inputs, so their bytes rather than their paths enter the key.
    make_fixture(ffmpeg + " -v error -y -nostdin " + inputs + " " + args + " '" + out + "'", out, files);
}

}  // namespace vt
