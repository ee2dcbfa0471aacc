// Test support: external peers (ffmpeg, ffprobe, mkvinfo...), temporary
// files, hashes and chunked pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// Path of a required tool; the test fails (never skips) when it is missing.
std::string require_tool(const std::string& name);

// Runs a shell command; returns its exit status and captures stdout (and
// stderr when `stderr_out` is given).
int run(const std::string& command, std::string* stdout_out = nullptr,
        std::string* stderr_out = nullptr);
// Runs and fails the test on a non-zero exit.
std::string run_ok(const std::string& command);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// A fresh directory removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Heap bytes in use by the process (0 where the allocator does not say, as
// under the sanitizers: bounds on it then hold trivially).
size_t heap_in_use();

std::string md5_hex(const uint8_t* data, size_t len);
inline std::string md5_hex(const Bytes& b) { return md5_hex(b.data(), b.size()); }

// --- ffprobe: the one reader of its packets and streams ------------------

// One ffprobe packet.
struct ProbePacket {
    int stream_index = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool has_pts = false;  // false when ffprobe says N/A (raw streams)
    bool has_dts = false;
    size_t size = 0;
    int64_t pos = -1;  // byte position in the file, -1 when unknown
    bool keyframe = false;
    bool discard = false;
    std::string hash;  // MD5 of the payload, lower-case hex (ffprobe_packets)
    Bytes data;        // the payload (ffprobe_packet_data)
};

// Packets of every stream in file order with the MD5 of each payload.
std::vector<ProbePacket> ffprobe_packets(const std::string& path);
// The same with every payload's bytes, for feeding a real file's packets
// into our muxers.
std::vector<ProbePacket> ffprobe_packet_data(const std::string& path);
// Packets from the output of `ffprobe -show_packets` (with
// `-show_data_hash MD5` and/or `-show_data`).
std::vector<ProbePacket> parse_probe_packets(const std::string& ffprobe_output);
// `ffprobe -show_streams` as one key=value map per stream; "extradata" holds
// the stream's extradata in hex (empty without one).
std::vector<std::map<std::string, std::string>> ffprobe_streams(const std::string& path);
// Each stream's extradata, in stream order (empty when it has none).
std::vector<Bytes> ffprobe_extradata(const std::string& path);

// The values ffmpeg's trace_headers bitstream filter reads for the field
// `name` (a whole word, such as "max_frame_width_minus_1" or
// "vui_time_scale") from the first video stream's headers: those of its
// extradata and those of its packets, each in stream order.
struct TraceField {
    std::vector<int64_t> extradata;
    std::vector<int64_t> packets;
};
TraceField ffmpeg_trace_field(const std::string& path, std::string_view name);

// MD5 of every picture ffmpeg decodes from the first video stream, in
// presentation order (`-f framemd5`).
std::vector<std::string> ffmpeg_picture_md5s(const std::string& path);

// Split patterns for pushing one input: whole, byte by byte, seeded random.
struct Chunking {
    const char* name;
    // Sizes of successive chunks for an input of `total` bytes.
    std::function<std::vector<size_t>(size_t total)> sizes;
};
std::vector<Chunking> chunkings(uint32_t seed = 1234);
// The patterns' sizes for an input of `total` bytes; random chunks are 1 to
// `most` bytes long.
std::vector<size_t> whole_chunk(size_t total);
std::vector<size_t> byte_chunks(size_t total);
std::vector<size_t> fixed_chunks(size_t total, size_t size);
std::vector<size_t> random_chunks(size_t total, uint32_t seed, size_t most = 4096);

std::string hex(const uint8_t* data, size_t len);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes unhex(const std::string& text);

// Matchers for the tools' text output, each taking what it matched off the
// front of `s` (std::regex would do, but it costs a test file more to build
// under the sanitizers than the rest of the file).
// Takes `word` when `s` starts with it.
bool take(std::string_view& s, std::string_view word);
// Takes an unsigned decimal.
std::optional<uint64_t> take_number(std::string_view& s);
// Takes "[-]H:MM:SS.f", the fraction's digits read as nanoseconds.
std::optional<int64_t> take_clock_ns(std::string_view& s);

}  // namespace vt
