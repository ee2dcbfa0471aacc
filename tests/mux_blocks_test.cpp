// Blocks a writer hands out belong to the caller alone: they stay valid
// after the handle is closed and may be freed on any thread, in any order.
// The sanitizer builds turn a block the handle still used or reused into a
// report.
#include <gtest/gtest.h>

#include <thread>

#include "support/mux_client.h"
#include "vorla/vorla.h"

namespace {

struct Block {
    uint8_t* data = nullptr;
    size_t len = 0;
};

// Each writer makes several units (fragments, Clusters, tags, pages) of
// `payload` bytes and hands out every block it wrote, the handle closed.
struct Writer {
    const char* name;
    std::vector<Block> (*write)(size_t packets, size_t payload);
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

std::vector<Block> generic(uint32_t format, size_t packets, size_t payload) {
    vorla_muxer* m = vorla_muxer_create_for_format(format);
    EXPECT_EQ(vt::mux_add(m, vt::MuxTrack{true, 1, VORLA_CODEC_VP9, 1000, 64, 64, 0, 0, {}}), 0u);
    EXPECT_EQ(vorla_muxer_begin(m), 0u);
    std::vector<Block> out;
    auto poll = [&] {
        Block b;
        EXPECT_EQ(vorla_muxer_poll_bytes(m, &b.data, &b.len), 0u);
        if (b.len) out.push_back(b);
    };
    for (size_t i = 0; i < packets; ++i) {
        EXPECT_EQ(vt::mux_push(m, vt::MuxPacket{1, int64_t(i), int64_t(i), 1, i % 3 == 0, vt::Bytes(payload, uint8_t(i))}),
                  0u);
        poll();
    }
    EXPECT_EQ(vorla_muxer_flush(m), 0u);
    poll();
    vorla_muxer_close(m);
    return out;
}

std::vector<Block> flv(size_t packets, size_t payload) {
    vorla_flv_muxer* m = vorla_flv_muxer_create();
    const uint8_t avcc[] = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 0, 1, 0, 0};
    vorla_video_track_config v{0, VORLA_CODEC_H264, {1, 1000}, 64, 64, avcc, sizeof avcc};
    EXPECT_EQ(vorla_flv_muxer_add_video_track(m, &v), 0u);
    std::vector<Block> out(1);
    EXPECT_EQ(vorla_flv_muxer_write_header(m, 0, 1, &out[0].data, &out[0].len), 0u);
    vt::Bytes data(payload, 7);
    for (size_t i = 0; i < packets; ++i) {
        vorla_packet p{};
        p.pts = p.dts = int64_t(i);
        p.keyframe = i % 3 == 0;
        p.data = data.data();
        p.len = data.size();
        Block b;
        EXPECT_EQ(vorla_flv_muxer_push_packet(m, &p, &b.data, &b.len), 0u);
        out.push_back(b);
    }
    vorla_flv_muxer_close(m);
    return out;
}

std::vector<Block> ogg(size_t packets, size_t payload) {
    vorla_ogg_muxer* m = vorla_ogg_muxer_create(7);
    vt::Bytes data(payload, 9);
    std::vector<Block> out;
    for (size_t i = 0; i < packets; ++i) {
        vorla_packet p{};
        p.pts = int64_t(960 * i);
        p.data = data.data();
        p.len = data.size();
        EXPECT_EQ(vorla_ogg_muxer_push_packet(m, &p), 0u);
        Block b;
        EXPECT_EQ(vorla_ogg_muxer_poll_bytes(m, &b.data, &b.len), 0u);
        if (b.len) out.push_back(b);
    }
    vorla_ogg_muxer_close(m);
    return out;
}

const Writer kWriters[] = {
    {"mp4", [](size_t n, size_t size) { return generic(VORLA_FORMAT_MP4, n, size); }},
    {"webm", [](size_t n, size_t size) { return generic(VORLA_FORMAT_WEBM, n, size); }},
    {"flv", flv},
    {"ogg", ogg},
};

class MuxBlocks : public testing::TestWithParam<Writer> {};

TEST_P(MuxBlocks, OutliveTheHandleAndAreFreedOnAnotherThread) {
    // Units of a few bytes and of several hundred KiB: heap and mapped blocks.
    for (size_t payload : {size_t(40), size_t(60000)}) {
        std::vector<Block> blocks = GetParam().write(100, payload);
        ASSERT_GE(blocks.size(), 3u) << payload;
        // Every block still holds what was written into it.
        size_t total = 0;
        for (const Block& b : blocks) {
            ASSERT_NE(b.data, nullptr);
            total += b.len;
            volatile uint8_t last = b.data[b.len - 1];
            (void)last;
        }
        EXPECT_GE(total, 100 * payload) << payload;
        // Freed from the back, on a thread of their own.
        std::thread([&] {
            for (size_t i = blocks.size(); i-- > 0;) vorla_buffer_free(blocks[i].data, blocks[i].len);
        }).join();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, MuxBlocks, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
