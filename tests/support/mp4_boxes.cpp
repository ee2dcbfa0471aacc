/*
 * Builds, walks and edits ISO BMFF box bytes for tests. The builders nest size-prefixed byte
 * strings. box_tree and find_box scan a buffer read-only into flat BoxSpan records with depths,
 * while parse_boxes and write_box turn bytes into a Box tree and back, recomputing sizes on write.
 * The walker and the tree both use child_prefix to decide which boxes have children and how many
 * fixed bytes come before them, so adding a type there changes both. Reads past the end fail the
 * current test through malformed.
 */
#include "support/mp4_boxes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vt {

namespace {

// Bytes between a container's payload start and its first child; none for
// a leaf. The walker and the editable tree both use it.
std::optional<size_t> child_prefix(const std::string& t) {
    // Pure containers: their children start right after the 8-byte header.
    static constexpr const char* plain[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf",
                                            "mvex", "moof", "traf", "sinf", "schi", "udta"};
    for (const char* p : plain)
        if (t == p) return 0;
    // stsd and dref carry version, flags and a 4-byte entry count before their entries, hence 8.
    if (t == "stsd" || t == "dref") return 8;
    // Visual sample entries have 78 fixed bytes, the same size visual_entry builds, before child
    // boxes such as the codec configuration.
    static constexpr const char* visual[] = {"avc1", "avc3", "encv", "hvc1", "hev1", "av01", "vp09",
                                             "apco", "apcs", "apcn", "apch", "ap4h", "ap4x"};
    for (const char* v : visual)
        if (t == v) return 78;
    // Audio sample entries have 28 fixed bytes, matching audio_entry.
    if (t == "mp4a" || t == "enca" || t == "Opus") return 28;
    // Any other type is a leaf: walk does not descend into it and parse_boxes keeps its whole body
    // as payload.
    return std::nullopt;
}

// Records a non-fatal gtest failure with the reason, then throws so the caller cannot carry on
// with bad offsets.
[[noreturn]] void malformed(const char* what) {
    ADD_FAILURE() << "malformed MP4 fixture: " << what;
    throw std::runtime_error(what);
}

// Appends each box in [begin, end) in file order, with its descendants right after it at one depth
// higher. A size below 8 (which includes the escape values 0 and 1) or one that runs past end
// silently stops this level, dropping that box and its later siblings. The outer levels carry on
// with their next box.
void walk(const Bytes& b, size_t begin, size_t end, int depth, std::vector<BoxSpan>& out) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        BoxSpan box;
        box.offset = pos;
        box.size = get_u32(b, pos);
        box.type.assign(reinterpret_cast<const char*>(&b[pos + 4]), 4);
        box.depth = depth;
        if (box.size < 8 || box.size > end - pos) return;
        out.push_back(box);
        // Children begin after the header and the type's fixed prefix: an stsd at offset 100 with
        // size 200 is scanned from 116 to 300.
        if (auto skip = child_prefix(box.type)) walk(b, pos + 8 + *skip, pos + box.size, depth + 1, out);
        pos += box.size;
    }
}

}  // namespace

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be64(uint64_t v) { return cat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

// The size counts the 8-byte header, so a 2-byte payload gives size 10.
Bytes box(const std::string& type, const Bytes& payload) {
    return cat({be32(uint32_t(8 + payload.size())), Bytes(type.begin(), type.end()), payload});
}

// Version is one byte and flags are the low 24 bits, big-endian, so flags 3 becomes 00 00 03.
Bytes full_box(const std::string& type, uint8_t version, uint32_t flags, const Bytes& payload) {
    return box(type, cat({Bytes{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)}, payload}));
}

// Size field 1 means a 64-bit size follows the type. That size counts the 16-byte header, so a
// 4-byte payload gives 20.
Bytes large_box(const std::string& type, const Bytes& payload) {
    return cat({be32(1), Bytes(type.begin(), type.end()), be64(16 + payload.size()), payload});
}

// One sample description and one stts run of all samples with the same delta. One stsc entry puts
// every sample in chunk 1 with description 1. An stsz with sample_size 0 is followed by the
// per-sample table, and co64 holds a single offset. For sizes {5, 7}, the stsz payload after
// version and flags is 0, 2, 5, 7.
Bytes simple_stbl(const Bytes& stsd_entry, const std::vector<uint32_t>& sizes, uint32_t delta,
                  uint64_t chunk_offset) {
    Bytes stsz_table;
    for (uint32_t s : sizes) stsz_table = cat({stsz_table, be32(s)});
    return box("stbl", cat({full_box("stsd", 0, 0, cat({be32(1), stsd_entry})),
                            full_box("stts", 0, 0, cat({be32(1), be32(uint32_t(sizes.size())), be32(delta)})),
                            full_box("stsc", 0, 0, cat({be32(1), be32(1), be32(uint32_t(sizes.size())), be32(1)})),
                            full_box("stsz", 0, 0, cat({be32(0), be32(uint32_t(sizes.size())), stsz_table})),
                            full_box("co64", 0, 0, cat({be32(1), be64(chunk_offset)}))}));
}

// The 78 fixed bytes are zero except data_reference_index at 6..7 and the 16-bit width and height
// at 24..27. Children are appended unchanged, so their sizes must already be correct.
Bytes visual_entry(const std::string& type, uint16_t width, uint16_t height, const Bytes& children) {
    Bytes body(78, 0);
    body[7] = 1;  // data_reference_index
    body[24] = uint8_t(width >> 8), body[25] = uint8_t(width);
    body[26] = uint8_t(height >> 8), body[27] = uint8_t(height);
    return box(type, cat({body, children}));
}

Bytes audio_entry(const std::string& type, const Bytes& children) {
    Bytes body(28, 0);
    body[7] = 1;
    body[17] = 2;   // channels
    body[19] = 16;  // sample size
    body[24] = 0xBB, body[25] = 0x80;  // 48000 << 16
    return box(type, cat({body, children}));
}

Bytes trak(uint32_t track_ID, uint32_t timescale, const std::string& handler, const Bytes& stbl,
           const Bytes& extra) {
    // Version 0 tkhd: creation and modification times, track_ID, then 68 zero bytes for the
    // remaining fields. Flags 3 sets the enabled and in-movie bits.
    Bytes tkhd = full_box("tkhd", 0, 3, cat({be32(0), be32(0), be32(track_ID), Bytes(68, 0)}));
    Bytes mdhd = full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(timescale), be32(0), be32(0)}));
    // Pre_defined, the handler string as given, then 13 zero bytes covering the reserved fields
    // and an empty name's terminator.
    Bytes hdlr = full_box("hdlr", 0, 0, cat({be32(0), Bytes(handler.begin(), handler.end()), Bytes(13, 0)}));
    // extra goes between tkhd and mdia, for example an edts.
    return box("trak", cat({tkhd, extra, box("mdia", cat({mdhd, hdlr, box("minf", stbl)}))}));
}

uint32_t get_u32(const Bytes& b, size_t at) {
    // The bounds check comes before indexing, so a truncated payload fails the test instead of
    // reading out of range.
    if (at + 4 > b.size()) malformed("u32 past the end");
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

uint16_t get_u16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) malformed("u16 past the end");
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// Two bounds-checked 32-bit reads, high word first.
uint64_t get_u64(const Bytes& b, size_t at) { return uint64_t(get_u32(b, at)) << 32 | get_u32(b, at + 4); }

std::vector<BoxSpan> box_tree(const Bytes& bytes, size_t begin, size_t end) {
    std::vector<BoxSpan> out;
    // end defaults to SIZE_MAX and is clamped to the buffer, so box_tree(bytes) scans all of it.
    walk(bytes, begin, std::min(end, bytes.size()), 0, out);
    return out;
}

// Resolves one path component per level by walking only the current range and keeping its depth-0
// spans; offsets stay absolute within bytes. An empty path returns nullopt.
std::optional<BoxSpan> find_box(const Bytes& bytes, const std::string& path) {
    size_t begin = 0, end = bytes.size();
    std::optional<BoxSpan> found;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        size_t index = 0;
        if (auto hash = part.find('#'); hash != std::string::npos) {
            // A '#' suffix picks the n-th match. A non-number after it makes std::stoul throw.
            index = std::stoul(part.substr(hash + 1));
            part = part.substr(0, hash);
        }
        std::vector<BoxSpan> level;
        for (const auto& b : box_tree(bytes, begin, end))
            if (b.depth == 0) level.push_back(b);
        found.reset();
        for (const auto& b : level)
            if (b.type == part && index-- == 0) {
                found = b;
                break;
            }
        if (!found) return std::nullopt;
        // The next component searches inside this box, past its header and fixed prefix. For a
        // leaf, the payload itself is scanned as boxes.
        begin = found->offset + 8 + child_prefix(found->type).value_or(0);
        end = found->offset + found->size;
    }
    return found;
}

std::string tree_text(const std::vector<BoxSpan>& boxes) {
    std::string s;
    // Two spaces per depth level: "moov 100", then "  trak 80".
    for (const auto& b : boxes) s += std::string(size_t(b.depth) * 2, ' ') + b.type + " " + std::to_string(b.size) + "\n";
    return s;
}

// Splits the range into consecutive boxes, and the whole range must be consumed or the test fails.
// Size 0 stretches the box to the end of the range. Size 1 reads a 64-bit size after the type,
// giving a 16-byte header.
std::vector<Box> parse_boxes(const uint8_t* data, size_t len) {
    std::vector<Box> out;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 8) malformed("truncated box header");
        // The header is copied into a vector so the bounds-checked get_u32 and get_u64 can read
        // it.
        std::vector<uint8_t> head(data + pos, data + pos + 8);
        uint64_t size = get_u32(head, 0);
        size_t header = 8;
        if (size == 1) {
            if (len - pos < 16) malformed("truncated large size");
            head.assign(data + pos, data + pos + 16);
            size = get_u64(head, 8);
            header = 16;
        } else if (size == 0) {
            size = len - pos;
        }
        // Rejects a size smaller than its own header or past the range, such as size 6, or a
        // 100-byte box with 50 bytes left.
        if (size < header || size > len - pos) malformed("box size");
        Box b;
        b.type.assign(reinterpret_cast<const char*>(data + pos + 4), 4);
        const uint8_t* body = data + pos + header;
        size_t body_len = size_t(size) - header;
        auto off = child_prefix(b.type);
        // A known container whose body is shorter than its fixed prefix is kept as a leaf with its
        // whole body, instead of failing.
        if (off && *off <= body_len) {
            b.container = true;
            b.payload.assign(body, body + *off);
            // The rest of the body is parsed recursively, so a malformed child fails the whole
            // parse.
            b.children = parse_boxes(body + *off, body_len - *off);
        } else {
            b.payload.assign(body, body + body_len);
        }
        out.push_back(std::move(b));
        pos += size_t(size);
    }
    return out;
}

// Reserves four bytes for the size, writes type, payload and children, then patches the size with
// the byte count from start, header included. Every box gets a 32-bit size and an 8-byte header,
// so a 64-bit or size-0 box read by parse_boxes comes back in the short form. The container flag
// is not consulted.
void write_box(const Box& box, std::vector<uint8_t>& out) {
    size_t start = out.size();
    out.resize(start + 4);
    out.insert(out.end(), box.type.begin(), box.type.end());
    out.insert(out.end(), box.payload.begin(), box.payload.end());
    for (const Box& c : box.children) write_box(c, out);
    Bytes size = be32(uint32_t(out.size() - start));
    std::copy(size.begin(), size.end(), out.begin() + long(start));
}

std::vector<uint8_t> write_boxes(const std::vector<Box>& boxes) {
    std::vector<uint8_t> out;
    for (const Box& b : boxes) write_box(b, out);
    return out;
}

Box leaf(const std::string& type, std::vector<uint8_t> payload) {
    Box b;
    b.type = type;
    b.payload = std::move(payload);
    return b;
}

Box container(const std::string& type, std::vector<Box> children, std::vector<uint8_t> prefix) {
    Box b;
    b.type = type;
    b.container = true;
    b.payload = std::move(prefix);
    b.children = std::move(children);
    return b;
}

// The pointer is into children and is invalidated by anything that reallocates or erases that
// vector, such as remove.
Box* Box::find(const std::string& t) {
    for (Box& c : children)
        if (c.type == t) return &c;
    return nullptr;
}

const Box* Box::find(const std::string& t) const {
    for (const Box& c : children)
        if (c.type == t) return &c;
    return nullptr;
}

// Direct children only, in order; the pointers follow the same lifetime rule as find.
std::vector<Box*> Box::find_all(const std::string& t) {
    std::vector<Box*> out;
    for (Box& c : children)
        if (c.type == t) out.push_back(&c);
    return out;
}

// Erase-remove keeps the remaining children in order; an absent type changes nothing.
void Box::remove(const std::string& t) {
    children.erase(std::remove_if(children.begin(), children.end(), [&](const Box& c) { return c.type == t; }),
                   children.end());
}

}  // namespace vt
