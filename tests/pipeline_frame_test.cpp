// The pipeline family's frame: version, the free function shared by the
// packet and stream-info records, and the three tables that turn backend
// errors into statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec_error.h"
#include "ffi/status.h"
#include "vorla/vorla.h"

namespace {

using vorla::CodecError;
using vorla::CodecSide;
using vorla::SoftOpusError;
using vorla::SoftOpusErrorKind;

TEST(PipelineFrame, Version) { EXPECT_EQ(vorla_pipeline_ffi_abi_version(), 6u); }

TEST(PipelineFrame, PacketFreeClearsAndFreesOnce) {
    vorla_pipeline_ffi_packet_free(nullptr);
    vorla_pipeline_ffi_packet p{};
    p.len = 9;  // NULL data: only the two fields are cleared
    vorla_pipeline_ffi_packet_free(&p);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.len, 0u);

    p.pts = 77;
    p.data = static_cast<uint8_t*>(malloc(16));
    p.len = 16;
    vorla_pipeline_ffi_packet_free(&p);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(p.pts, 77);  // the record stays the caller's
    vorla_pipeline_ffi_packet_free(&p);  // twice: nothing more is freed (ASan)
}

TEST(PipelineFrame, StreamInfoFreeReleasesConfig) {
    vorla_pipeline_ffi_stream_info_free(nullptr);
    vorla_pipeline_ffi_stream_info s{};
    s.codec = 4;
    s.config = static_cast<uint8_t*>(malloc(2));
    s.config_len = 2;
    vorla_pipeline_ffi_stream_info_free(&s);
    EXPECT_EQ(s.config, nullptr);
    EXPECT_EQ(s.config_len, 0u);
    EXPECT_EQ(s.codec, 4u);
}

struct TableRow {
    const char* name;
    uint8_t error;
    uint32_t encoder;  // encoder table; 0 where the table has no column
    uint32_t decoder;
    uint32_t soft_opus;
};

class PipelineStatusTables : public ::testing::TestWithParam<TableRow> {};

TEST_P(PipelineStatusTables, MapEveryErrorValue) {
    const TableRow& r = GetParam();
    if (r.error <= static_cast<uint8_t>(CodecError::Closed)) {
        auto e = static_cast<CodecError>(r.error);
        EXPECT_EQ(vorla::to_status(e, CodecSide::Encoder), r.encoder);
        EXPECT_EQ(vorla::to_status(e, CodecSide::Decoder), r.decoder);
        EXPECT_EQ(vorla::to_status(vorla::CodecResult(e), CodecSide::Encoder), r.encoder);
        EXPECT_STREQ(vorla::codec_error_name(e), r.name);
    }
    EXPECT_EQ(vorla::to_status(SoftOpusError::of(static_cast<SoftOpusErrorKind>(r.error))),
              r.soft_opus);
}

INSTANTIATE_TEST_SUITE_P(
    ByErrorValue, PipelineStatusTables,
    ::testing::Values(TableRow{"Unsupported", 0, 4, 4, 13}, TableRow{"NoBackend", 1, 3, 3, 5},
                      TableRow{"InvalidInput", 2, 5, 5, 5}, TableRow{"Backend", 3, 6, 13, 5},
                      TableRow{"Closed", 4, 7, 14, 5}, TableRow{"SoftOpusClosed", 5, 0, 0, 14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineFrame, SuccessIsZeroOnBothSides) {
    EXPECT_EQ(vorla::to_status(vorla::kCodecOk, CodecSide::Encoder), 0u);
    EXPECT_EQ(vorla::to_status(vorla::kCodecOk, CodecSide::Decoder), 0u);
}

// The Opus encoder reports its errors through the AudioEncoder interface.
TEST(PipelineFrame, SoftOpusErrorsAsCodecErrors) {
    using K = SoftOpusErrorKind;
    EXPECT_EQ(to_codec_error(SoftOpusError::of(K::Libopus)), CodecError::Backend);
    for (K k : {K::UnsupportedSampleFormat, K::StreamMismatch, K::BadInputLength,
                K::BadFrameDuration})
        EXPECT_EQ(to_codec_error(SoftOpusError::of(k)), CodecError::InvalidInput);
    EXPECT_EQ(to_codec_error(SoftOpusError::of(K::Closed)), CodecError::Closed);
}

}  // namespace
