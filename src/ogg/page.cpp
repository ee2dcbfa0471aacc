#include "ogg/page.h"

#include <cstring>

#include "base/byte_writer.h"
#include "base/crc32.h"
#include "base/fault.h"

namespace vorla {

namespace {

constexpr uint8_t kCapture[4] = {'O', 'g', 'g', 'S'};
constexpr uint8_t kFlagContinued = 0x01;
constexpr uint8_t kFlagFirst = 0x02;
constexpr uint8_t kFlagLast = 0x04;
constexpr size_t kGranuleAt = 6;
constexpr size_t kSerialAt = 14;
constexpr size_t kCrcAt = 22;
constexpr size_t kSegmentsAt = 26;

uint32_t load_u32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t load_u64le(const uint8_t* p) {
    return uint64_t(load_u32le(p)) | uint64_t(load_u32le(p + 4)) << 32;
}

void store_u32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The Ogg checksum of a page of `size` bytes, its CRC field taken as 0;
// `visit(offset, len, add)` passes the page's bytes in that range to `add`,
// piece by piece, wherever they lie.
template <class Visit>
uint32_t page_crc(size_t size, Visit&& visit) {
    static constexpr uint8_t kZeros[4] = {};
    uint32_t crc = kCrc32OggInit;
    auto add = [&](std::span<const uint8_t> piece) { crc = crc32_msb(piece, crc); };
    visit(size_t(0), kCrcAt, add);
    add(kZeros);
    visit(kCrcAt + 4, size - kCrcAt - 4, add);
    return crc;
}

// Appends the `len` bytes at `at` of the input to the partial packet.
void append_partial(OggPageReader& r, size_t at, size_t len) {
    r.input.for_each_piece(at, len, [&](std::span<const uint8_t> piece) {
        r.partial.insert(r.partial.end(), piece.begin(), piece.end());
    });
}

// Records the error of the front page and drops everything the reader holds
// that it can no longer deliver.
OggError block(OggPageReader& r, OggError e) {
    r.blocked = e;
    r.input = ByteQueue();
    std::vector<uint8_t>().swap(r.partial);
    r.continuation = false;
    r.front_page_size = 0;
    return e;
}

// Queues one packet ending on the page, the `len` bytes at `at` of the
// input; on a page of the stream followed, the first one completes the
// partial packet when a continuation was owed. A packet whole on its page
// stays a view of the input until it is polled.
void queue_packet(OggPageReader& r, size_t at, size_t len, const OggPacket& page, bool followed) {
    OggPacket p;
    if (followed && r.continuation) {
        append_partial(r, at, len);
        p.payload = SharedBytes::adopt(std::move(r.partial));
        r.partial = {};
        r.continuation = false;
    } else {
        p.payload = r.input.shared(at, len);
    }
    p.granule = page.granule;
    p.completed = page.completed;
    p.serial = page.serial;
    p.last_page = page.last_page;
    p.first_page = page.first_page;
    r.packets.push_back(std::move(p));
}

// Splits the whole, checked page at the front of the input into packets; its
// header and lacing are `head` (which sharing input leaves valid). A first
// page of another stream gives only the packets that begin and end on it.
void take_page(OggPageReader& r, std::span<const uint8_t> head, bool followed) {
    const size_t n = head[kSegmentsAt];
    const uint8_t* lacing = head.data() + kOggPageHeader;
    const size_t body = kOggPageHeader + n;
    OggPacket fields;
    fields.granule = load_u64le(head.data() + kGranuleAt);
    fields.serial = load_u32le(head.data() + kSerialAt);
    fields.last_page = head[5] & kFlagLast;
    fields.first_page = head[5] & kFlagFirst;
    for (size_t i = 0; i < n; ++i) fields.completed += lacing[i] < 255;
    bool begun_elsewhere = !followed && (head[5] & kFlagContinued);
    size_t start = 0, end = 0;
    for (size_t i = 0; i < n; ++i) {
        end += lacing[i];
        if (lacing[i] == 255) continue;
        if (!begun_elsewhere) queue_packet(r, body + start, end - start, fields, followed);
        begun_elsewhere = false;
        start = end;
    }
    if (followed && end > start) {
        append_partial(r, body + start, end - start);
        r.continuation = true;
    }
}

// The Ogg checksum of the page at the front of the input, read where it lies.
uint32_t front_page_crc(const OggPageReader& r) {
    return page_crc(r.front_page_size,
                    [&](size_t at, size_t len, auto& add) { r.input.for_each_piece(at, len, add); });
}

enum class PageStep : uint8_t { NeedMore, Taken, Failed };

// Reads the page at the front of the input once it is whole.
PageStep read_page(OggPageReader& r) {
    if (r.front_page_size == 0) {
        std::span<const uint8_t> v = r.input.peek(0, kOggPageHeader);
        if (v.size() < kOggPageHeader) return PageStep::NeedMore;
        if (memcmp(v.data(), kCapture, 4) != 0) {
            block(r, {OggErrorKind::BadCapturePattern});
            return PageStep::Failed;
        }
        if (v[4] != 0) {
            block(r, {OggErrorKind::UnsupportedVersion, v[4]});
            return PageStep::Failed;
        }
        const size_t n = v[kSegmentsAt];
        if (r.input.size() < kOggPageHeader + n) return PageStep::NeedMore;
        v = r.input.read(0, kOggPageHeader + n);
        size_t body = 0;
        for (size_t i = 0; i < n; ++i) body += v[kOggPageHeader + i];
        r.front_page_size = kOggPageHeader + n + body;
    }
    if (r.input.size() < r.front_page_size) return PageStep::NeedMore;
    const uint32_t computed = front_page_crc(r);
    std::span<const uint8_t> head = r.input.peek(0, kOggPageHeader);
    head = r.input.read(0, kOggPageHeader + head[kSegmentsAt]);
    uint32_t serial = load_u32le(head.data() + kSerialAt);
    if (!r.serial) r.serial = serial;
    bool followed = serial == *r.serial;
    bool continued = head[5] & kFlagContinued;
    if (followed && continued != r.continuation) {
        block(r, {OggErrorKind::ContinuationMismatch, continued});
        return PageStep::Failed;
    }
    uint32_t stored = load_u32le(head.data() + kCrcAt);
    if (stored != computed) {
        block(r, {OggErrorKind::CrcMismatch, stored, computed});
        return PageStep::Failed;
    }
    // Other streams' pages are passed over, but for their first pages.
    if (followed || (head[5] & kFlagFirst)) take_page(r, head, followed);
    r.input.consume(r.front_page_size);
    r.front_page_size = 0;
    return PageStep::Taken;
}

}  // namespace

uint32_t ogg_page_crc(std::span<const uint8_t> page) {
    check(page.size() >= kOggPageHeader, "Ogg page shorter than its header");
    return page_crc(page.size(), [&](size_t at, size_t len, auto& add) { add(page.subspan(at, len)); });
}

std::optional<OggError> ogg_write_page(OggPageWriter& w, OutputBuffer& out,
                                       std::span<const uint8_t> packet, uint64_t granule,
                                       bool end_of_stream) {
    if (packet.size() > kOggMaxPacket) return OggError{OggErrorKind::PacketTooLarge, packet.size()};
    size_t full = packet.size() / 255;
    uint8_t type = uint8_t((end_of_stream ? kFlagLast : 0) | (w.first_page_written ? 0 : kFlagFirst));
    ByteWriter b = out.writer();
    size_t start = b.size();
    b.bytes(kCapture, 4);
    b.u8(0);
    b.u8(type);
    b.u64le(granule);
    b.u32le(w.serial);
    b.u32le(w.sequence);
    b.u32le(0);
    b.u8(uint8_t(full + 1));
    for (size_t i = 0; i < full; ++i) b.u8(255);
    b.u8(uint8_t(packet.size() % 255));
    b.bytes(packet);
    uint8_t* page = b.buffer().data() + start;
    store_u32le(page + kCrcAt, ogg_page_crc({page, b.size() - start}));
    w.first_page_written = true;
    ++w.sequence;
    return std::nullopt;
}

void ogg_reader_follow(OggPageReader& r, uint32_t serial) {
    r.serial = serial;
    std::vector<uint8_t>().swap(r.partial);
    r.continuation = false;
}

void ogg_reader_push(OggPageReader& r, std::span<const uint8_t> bytes) {
    if (r.blocked) return;
    r.input.append(bytes);
}

OggRead ogg_read_packet(OggPageReader& r) {
    for (;;) {
        if (!r.packets.empty()) {
            OggPacket p = std::move(r.packets.front());
            r.packets.pop_front();
            return p;
        }
        if (r.blocked) return *r.blocked;
        if (read_page(r) == PageStep::NeedMore) return std::monostate{};
    }
}

}  // namespace vorla
