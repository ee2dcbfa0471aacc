// The public VORLA_* status constants are the values of the internal status
// enums, and every internal error maps to the documented public code.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "ffi/status.h"
#include "vorla/vorla.h"

namespace {

using namespace vorla;

// One public constant: its C name, its value, and the value `code()` gives for the internal enum
// it is meant to equal.
struct StatusPair {
    const char* name;
    uint32_t public_value;
    uint32_t internal_value;
};

void PrintTo(const StatusPair& p, std::ostream* os) { *os << p.name; }

// Stringizes the C name for the test name, so `VORLA_PAIR(VORLA_OK, ContainerStatus::Ok)` gives
// {"VORLA_OK", VORLA_OK, code(ContainerStatus::Ok)}.
#define VORLA_PAIR(c_name, internal) StatusPair{#c_name, c_name, code(internal)}

// Pairs are matched by value and not by name: `VORLA_PACKET_REFUSED` pairs with `UnknownMp4Track`,
// and `MuxerBase` and `DeviceErrorBase` appear as single values.
const StatusPair kPairs[] = {
    VORLA_PAIR(VORLA_OK, ContainerStatus::Ok),
    VORLA_PAIR(VORLA_INVALID_ARGUMENT, ContainerStatus::InvalidArgument),
    VORLA_PAIR(VORLA_WRONG_STATE, ContainerStatus::WrongState),
    VORLA_PAIR(VORLA_DUPLICATE_TRACK, ContainerStatus::DuplicateTrack),
    VORLA_PAIR(VORLA_PACKET_REFUSED, ContainerStatus::UnknownMp4Track),
    VORLA_PAIR(VORLA_CONTAINER_ERROR, ContainerStatus::Container),
    VORLA_PAIR(VORLA_INTERNAL_FAULT, ContainerStatus::Fault),
    VORLA_PAIR(VORLA_POISONED, ContainerStatus::Poisoned),
    VORLA_PAIR(VORLA_CODEC_NOT_ACCEPTED, ContainerStatus::UnsupportedCodec),
    VORLA_PAIR(VORLA_NO_SUCH_TRACK, ContainerStatus::UnknownTrack),
    VORLA_PAIR(VORLA_PIPELINE_OK, PipelineStatus::Ok),
    VORLA_PAIR(VORLA_PIPELINE_INVALID_ARGUMENT, PipelineStatus::InvalidArgument),
    VORLA_PAIR(VORLA_PIPELINE_POISONED, PipelineStatus::Poisoned),
    VORLA_PAIR(VORLA_PIPELINE_NO_BACKEND, PipelineStatus::NoBackend),
    VORLA_PAIR(VORLA_PIPELINE_UNSUPPORTED, PipelineStatus::Unsupported),
    VORLA_PAIR(VORLA_PIPELINE_INVALID_INPUT, PipelineStatus::InvalidInput),
    VORLA_PAIR(VORLA_PIPELINE_ENCODER_BACKEND, PipelineStatus::EncoderBackend),
    VORLA_PAIR(VORLA_PIPELINE_ENCODER_CLOSED, PipelineStatus::EncoderClosed),
    VORLA_PAIR(VORLA_PIPELINE_MUXER_ERROR_BASE, PipelineStatus::MuxerBase),
    VORLA_PAIR(VORLA_PIPELINE_SESSION_ERROR, PipelineStatus::SessionOther),
    VORLA_PAIR(VORLA_PIPELINE_INTERNAL_FAULT, PipelineStatus::Fault),
    VORLA_PAIR(VORLA_PIPELINE_DECODER_BACKEND, PipelineStatus::DecoderBackend),
    VORLA_PAIR(VORLA_PIPELINE_DECODER_CLOSED, PipelineStatus::DecoderClosed),
    VORLA_PAIR(VORLA_DEVICE_OK, DeviceStatus::Ok),
    VORLA_PAIR(VORLA_DEVICE_INVALID_ARGUMENT, DeviceStatus::InvalidArgument),
    VORLA_PAIR(VORLA_DEVICE_POISONED, DeviceStatus::Poisoned),
    VORLA_PAIR(VORLA_DEVICE_ERROR_BASE, DeviceStatus::DeviceErrorBase),
    VORLA_PAIR(VORLA_DEVICE_INTERNAL_FAULT, DeviceStatus::Fault),
    VORLA_PAIR(VORLA_DEVICE_CALLBACK_REGISTERED, DeviceStatus::CallbackRegistered),
    VORLA_PAIR(VORLA_DEVICE_POLLED_WHILE_REGISTERED, DeviceStatus::PolledWhileRegistered),
    VORLA_PAIR(VORLA_DEVICE_ERROR_7, DeviceStatus::DeviceError7),
};

class PublicStatus : public ::testing::TestWithParam<StatusPair> {};

// One instance per pair, so a mismatch shows which constant differs.
TEST_P(PublicStatus, IsTheInternalValue) {
    EXPECT_EQ(GetParam().public_value, GetParam().internal_value);
}

// A C identifier holds only letters, digits and underscores, so it is usable as a gtest parameter
// name as it stands.
std::string pair_name(const ::testing::TestParamInfo<StatusPair>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Constants, PublicStatus, ::testing::ValuesIn(kPairs), pair_name);

// The frame's own codes per family are the public ones.
TEST(PublicStatus, FamilyFrameCodes) {
    // Each family object's `invalid_argument`, `poisoned` and `fault` fields must equal that
    // family's public constants.
    EXPECT_EQ(kContainer.invalid_argument, uint32_t(VORLA_INVALID_ARGUMENT));
    EXPECT_EQ(kContainer.poisoned, uint32_t(VORLA_POISONED));
    EXPECT_EQ(kContainer.fault, uint32_t(VORLA_INTERNAL_FAULT));
    EXPECT_EQ(kPipeline.invalid_argument, uint32_t(VORLA_PIPELINE_INVALID_ARGUMENT));
    EXPECT_EQ(kPipeline.poisoned, uint32_t(VORLA_PIPELINE_POISONED));
    EXPECT_EQ(kPipeline.fault, uint32_t(VORLA_PIPELINE_INTERNAL_FAULT));
    EXPECT_EQ(kDevice.invalid_argument, uint32_t(VORLA_DEVICE_INVALID_ARGUMENT));
    EXPECT_EQ(kDevice.poisoned, uint32_t(VORLA_DEVICE_POISONED));
    EXPECT_EQ(kDevice.fault, uint32_t(VORLA_DEVICE_INTERNAL_FAULT));
}

// Every internal error kind and the public code the header documents for it.
TEST(PublicStatus, ErrorMappings) {
    // `name` is printed on failure; `status` is computed when the array is built.
    struct Case {
        const char* name;
        uint32_t status;
        uint32_t expected;
    };
    // The same `AdtsError` type maps two ways: wrapped by `ContainerError::format` it gives
    // `VORLA_CONTAINER_ERROR`, while `FrameTooLarge` passed directly gives `VORLA_PACKET_REFUSED`.
    // An empty optional maps to `VORLA_OK`.
    const Case cases[] = {
        {"ContainerError::Format", to_status(ContainerError::format(AdtsError{})), VORLA_CONTAINER_ERROR},
        {"ContainerError::UnsupportedCodec", to_status(ContainerError::unsupported_codec(0)),
         VORLA_CODEC_NOT_ACCEPTED},
        {"ContainerError::UnknownTrack", to_status(ContainerError::unknown_track(3)),
         VORLA_NO_SUCH_TRACK},
        {"Mp4MuxError::DuplicateTrack", to_status(Mp4MuxError::DuplicateTrack),
         VORLA_DUPLICATE_TRACK},
        {"Mp4MuxError::TrackNotFound", to_status(Mp4MuxError::TrackNotFound), VORLA_PACKET_REFUSED},
        {"Mp4MuxError::UnsupportedCodec", to_status(Mp4MuxError::UnsupportedCodec),
         VORLA_CODEC_NOT_ACCEPTED},
        {"AdtsError::FrameTooLarge", to_status(AdtsError{AdtsErrorKind::FrameTooLarge, 9000}),
         VORLA_PACKET_REFUSED},
        {"no error", to_status(std::optional<Mp4MuxError>{}), VORLA_OK},
    };
    // `EXPECT` rather than `ASSERT`, so every wrong mapping is reported in one run.
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
}

}  // namespace
