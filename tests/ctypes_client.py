#!/usr/bin/env python3
"""An independent client: loads the shared object with ctypes, checks the
interface versions and round-trips AAC frames through the ADTS handles."""
import ctypes as C
import sys

lib = C.CDLL(sys.argv[1])


class TimeBase(C.Structure):
    _fields_ = [("num", C.c_uint64), ("den", C.c_uint32)]


class Packet(C.Structure):
    _fields_ = [("track_id", C.c_uint32), ("pts", C.c_int64), ("dts", C.c_int64),
                ("duration", C.c_int64), ("keyframe", C.c_uint8), ("discard", C.c_uint8),
                ("data", C.POINTER(C.c_uint8)), ("len", C.c_size_t)]


class StreamInfo(C.Structure):
    _fields_ = [("track_id", C.c_uint32), ("codec", C.c_uint32), ("time_base", TimeBase),
                ("is_video", C.c_uint8), ("width", C.c_uint32), ("height", C.c_uint32),
                ("sample_rate", C.c_uint32), ("channels", C.c_uint16),
                ("codec_config", C.POINTER(C.c_uint8)), ("codec_config_len", C.c_size_t)]


assert C.sizeof(Packet) == 56 and C.sizeof(StreamInfo) == 64

for name in ("vorla_container_ffi_abi_version", "vorla_pipeline_ffi_abi_version",
             "vorla_device_ffi_abi_version"):
    getattr(lib, name).restype = C.c_uint32
assert lib.vorla_container_ffi_abi_version() == 7
assert lib.vorla_pipeline_ffi_abi_version() == 6
assert lib.vorla_device_ffi_abi_version() == 1

lib.vorla_adts_muxer_create.restype = C.c_void_p
lib.vorla_adts_muxer_create.argtypes = [C.c_uint32, C.c_uint32]
lib.vorla_adts_muxer_push_packet.argtypes = [C.c_void_p, C.POINTER(Packet)]
lib.vorla_adts_muxer_poll_bytes.argtypes = [C.c_void_p, C.POINTER(C.POINTER(C.c_uint8)), C.POINTER(C.c_size_t)]
lib.vorla_adts_muxer_close.argtypes = [C.c_void_p]
lib.vorla_adts_demuxer_create.restype = C.c_void_p
lib.vorla_adts_demuxer_push_bytes.argtypes = [C.c_void_p, C.c_char_p, C.c_size_t]
lib.vorla_adts_demuxer_poll_packet.argtypes = [C.c_void_p, C.POINTER(Packet), C.POINTER(C.c_uint8)]
lib.vorla_adts_demuxer_stream_count.argtypes = [C.c_void_p]
lib.vorla_adts_demuxer_stream_count.restype = C.c_size_t
lib.vorla_adts_demuxer_stream_at.argtypes = [C.c_void_p, C.c_size_t, C.POINTER(StreamInfo)]
lib.vorla_adts_demuxer_close.argtypes = [C.c_void_p]
lib.vorla_packet_free.argtypes = [C.POINTER(Packet)]
lib.vorla_stream_info_free.argtypes = [C.POINTER(StreamInfo)]
lib.vorla_buffer_free.argtypes = [C.POINTER(C.c_uint8), C.c_size_t]

payloads = [bytes([i]) * (10 + i) for i in range(5)]
mux = lib.vorla_adts_muxer_create(48000, 2)
assert mux
for p in payloads:
    buf = (C.c_uint8 * len(p)).from_buffer_copy(p)
    pkt = Packet(0, 0, 0, 0, 1, 0, buf, len(p))
    assert lib.vorla_adts_muxer_push_packet(mux, C.byref(pkt)) == 0
data = C.POINTER(C.c_uint8)()
n = C.c_size_t()
assert lib.vorla_adts_muxer_poll_bytes(mux, C.byref(data), C.byref(n)) == 0
stream = C.string_at(data, n.value)
lib.vorla_buffer_free(data, n)
lib.vorla_adts_muxer_close(mux)
assert stream[:2] == b"\xff\xf1" and len(stream) == sum(len(p) + 7 for p in payloads)

dmx = lib.vorla_adts_demuxer_create()
assert lib.vorla_adts_demuxer_push_bytes(dmx, stream, len(stream)) == 0
got = []
while True:
    pkt, has = Packet(), C.c_uint8()
    assert lib.vorla_adts_demuxer_poll_packet(dmx, C.byref(pkt), C.byref(has)) == 0
    if not has.value:
        break
    got.append((pkt.pts, C.string_at(pkt.data, pkt.len)))
    lib.vorla_packet_free(C.byref(pkt))
    assert not pkt.data and pkt.len == 0
assert got == [(i * 1024, p) for i, p in enumerate(payloads)], got
assert lib.vorla_adts_demuxer_stream_count(dmx) == 1
info = StreamInfo()
assert lib.vorla_adts_demuxer_stream_at(dmx, 0, C.byref(info)) == 0
assert (info.codec, info.sample_rate, info.channels, info.is_video) == (4, 48000, 2, 0)
assert (info.time_base.num, info.time_base.den) == (1, 48000)
lib.vorla_stream_info_free(C.byref(info))
lib.vorla_adts_demuxer_close(dmx)
print("1 passed, 0 failed")
