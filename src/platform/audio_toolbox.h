// The audio converter of the platform layer: linear-PCM to AAC encoding
// through AudioConverterNew / SetProperty / GetProperty /
// FillComplexBuffer / Dispose, as the AAC backend calls them. On this build
// it runs libavcodec's native "aac" encoder (AAC-LC): interleaved float PCM
// is pulled through the caller's input procedure on the calling thread,
// deinterleaved into 1024-frame planar blocks and encoded; the magic cookie
// is the 2-byte AudioSpecificConfig.
//
// Behaviour the backend relies on:
//  - FillComplexBuffer pulls input only through the input procedure, never
//    asks for more frames than it can use and writes at most the requested
//    number of packets (one here);
//  - an input procedure returning non-zero ends the call with that status
//    and no packet; frames already pulled are kept for the next call;
//  - an input procedure returning 0 with 0 frames ends the input: the
//    partial block and every frame the encoder delays come out on this and
//    later calls, then calls answer 0 with no packet;
//  - the encoder delays its output by one block (the first packet needs
//    2048 frames);
//  - GetProperty of kAudioConverterPrimeInfo answers the encoder's priming
//    as leadingFrames (1024 here): the decoded stream begins with that many
//    frames of padding, so the k-th packet carries the input from frame
//    k x 1024 - leadingFrames on; trailingFrames is 0 (not known before the
//    end).
#pragma once

#include <cstdint>

#include "platform/mac_types.h"

namespace vorla::platform {

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;
using AudioConverterPropertyID = UInt32;

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};

struct AudioConverterPrimeInfo {
    UInt32 leadingFrames;
    UInt32 trailingFrames;
};

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

using AudioConverterComplexInputDataProc = OSStatus (*)(
    AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
    AudioStreamPacketDescription** outDataPacketDescription, void* inUserData);

inline constexpr AudioFormatID kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr AudioFormatID kAudioFormatMPEG4AAC = fourcc("aac ");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

inline constexpr AudioConverterPropertyID kAudioConverterEncodeBitRate = fourcc("brat");
inline constexpr AudioConverterPropertyID kAudioConverterCompressionMagicCookie = fourcc("cmgc");
inline constexpr AudioConverterPropertyID kAudioConverterPrimeInfo = fourcc("prim");

inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(fourcc("fmt?"));
inline constexpr OSStatus kAudioConverterErr_PropertyNotSupported = OSStatus(fourcc("prop"));
inline constexpr OSStatus kAudioConverterErr_BadPropertySizeError = OSStatus(fourcc("!siz"));
inline constexpr OSStatus kAudioConverterErr_UnspecifiedError = OSStatus(fourcc("what"));
inline constexpr OSStatus kAudio_ParamError = -50;

OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter);
OSStatus AudioConverterSetProperty(AudioConverterRef inAudioConverter,
                                   AudioConverterPropertyID inPropertyID, UInt32 inPropertyDataSize,
                                   const void* inPropertyData);
OSStatus AudioConverterGetProperty(AudioConverterRef inAudioConverter,
                                   AudioConverterPropertyID inPropertyID,
                                   UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter);

namespace testing {
enum class AudioConverterCall : uint8_t { New, FillComplexBuffer };
// Defined by the test build only: a non-zero status makes the next such
// call fail with it, without side effects. Weak and hidden, so the shared
// object never carries it.
[[gnu::weak, gnu::visibility("hidden")]] OSStatus take_audio_converter_failure(
    AudioConverterCall call);
}  // namespace testing

}  // namespace vorla::platform
