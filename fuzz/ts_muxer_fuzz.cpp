// Drives the MPEG-TS muxer handle with a stream table and writing calls
// read from the input, then reads everything written back through the
// demuxer. Creation refuses the layouts no reader reads back (program 0, a
// stream on the PMT's PID or on another stream's), so every muxer made
// gives back every access unit written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorla/vorla.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(u8()) << (8 * i);
        return v;
    }
};

const uint32_t kCodecs[] = {0, 1, 4, 6, 5};  // the four, and one refused

void append(std::vector<uint8_t>& out, uint8_t* data, size_t len) {
    out.insert(out.end(), data, data + len);
    vorla_buffer_free(data, len);
}

size_t read_back(const std::vector<uint8_t>& bytes) {
    vorla_ts_demuxer* d = vorla_ts_demuxer_create();
    vorla_ts_demuxer_push_bytes(d, bytes.data(), bytes.size());
    size_t n = 0;
    vorla_packet p;
    uint8_t has = 1;
    while (vorla_ts_demuxer_poll_packet(d, &p, &has) == 0 && has) {
        vorla_packet_free(&p);
        ++n;
    }
    vorla_packet* packets = nullptr;
    size_t count = 0;
    if (vorla_ts_demuxer_finish(d, &packets, &count) == 0) vorla_ts_demuxer_finish_free(packets, count);
    vorla_ts_demuxer_close(d);
    return n + count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint32_t program_number = in.u16();
    uint32_t pmt_pid = in.u16() & 0x3FFF;
    size_t count = in.u8() % 8;
    std::vector<vorla_ts_muxer_stream> streams;
    for (size_t i = 0; i < count; ++i) streams.push_back({uint16_t(in.u16() & 0x3FFF), kCodecs[in.u8() % 5]});
    // Program number 0 names the network PID: such a program is not read.
    bool distinct = program_number != 0;
    for (size_t i = 0; i < count; ++i) {
        if (streams[i].pid == pmt_pid) distinct = false;
        for (size_t j = 0; j < i; ++j)
            if (streams[i].pid == streams[j].pid) distinct = false;
    }
    vorla_ts_muxer* m = vorla_ts_muxer_create(program_number, pmt_pid, streams.data(), streams.size());
    if (!m) return 0;
    if (!distinct) abort();
    std::vector<uint8_t> out;
    uint8_t* block = nullptr;
    size_t len = 0;
    if (vorla_ts_muxer_write_pat_pmt(m, &block, &len) == 0) append(out, block, len);
    size_t units = 0;
    while (in.n) {
        uint8_t op = in.u8();
        if (op % 8 == 0) {
            if (vorla_ts_muxer_write_pat_pmt(m, &block, &len) == 0) append(out, block, len);
            continue;
        }
        uint32_t pid = count && op % 8 != 1 ? streams[in.u8() % count].pid : in.u16();
        size_t want = in.u16() % 4096;
        size_t take = want < in.n ? want : in.n;
        const uint8_t* payload = take ? in.p : nullptr;
        in.p += take;
        in.n -= take;
        uint64_t pts = in.u64(), dts = in.u64();
        uint8_t flags = in.u8();
        uint32_t s = vorla_ts_muxer_write_access_unit(m, pid, payload, take, pts, flags & 1, dts, flags & 2,
                                                      &block, &len);
        if (s == 0) {
            if (len == 0 || len % 188) abort();
            append(out, block, len);
            ++units;
        }
    }
    vorla_ts_muxer_close(m);
    size_t back = read_back(out);
    if (back != units) abort();
    return 0;
}
