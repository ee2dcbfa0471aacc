/*
 * Parses MP4 bytes into a tree of Box values that tests can inspect and edit, and writes a tree
 * back to bytes. parse_boxes recurses only into the types child_offset knows, keeping the bytes
 * before their children as the box's payload; write_box emits header, payload and children and
 * patches the size once they are written. Sizes are recomputed from content and always written in
 * the 8-byte header form. Any malformed input fails the test and throws.
 */
#include "support/mp4_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/byte_writer.h"

namespace vt {

namespace {

// Bytes before the child boxes of the boxes parsed as containers.
int child_offset(const std::string& t) {
    // Pure containers: their children start right after the box header.
    static constexpr const char* plain[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf",
                                            "mvex", "moof", "traf", "sinf", "schi", "udta"};
    for (const char* p : plain)
        if (t == p) return 0;
    // The stsd body has a version and flags word and an entry count before its sample entries.
    if (t == "stsd") return 8;
    // Sample entries keep their fixed fields as payload and parse the boxes after them, such as
    // avcC or esds, as children.
    if (t == "avc1" || t == "avc3" || t == "encv" || t == "hvc1" || t == "hev1") return 78;
    if (t == "mp4a" || t == "enca") return 28;
    // -1 marks a leaf whose whole body is payload.
    return -1;
}

[[noreturn]] void malformed(const char* what) {
    ADD_FAILURE() << "malformed MP4 fixture: " << what;
    // The throw unwinds out of any depth of recursion; ADD_FAILURE has already recorded the
    // message.
    throw std::runtime_error(what);
}

}  // namespace

uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) malformed("u32 past the end");
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

uint16_t get_u16(const std::vector<uint8_t>& b, size_t at) {
    if (at + 2 > b.size()) malformed("u16 past the end");
    return uint16_t(b[at] << 8 | b[at + 1]);
}

uint64_t get_u64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t(get_u32(b, at)) << 32 | get_u32(b, at + 4);
}

std::vector<Box> parse_boxes(const uint8_t* data, size_t len) {
    std::vector<Box> out;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 8) malformed("truncated box header");
        std::vector<uint8_t> head(data + pos, data + pos + 8);
        uint64_t size = get_u32(head, 0);
        size_t header = 8;
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means
        // the box runs to the end of the range being parsed.
        if (size == 1) {
            if (len - pos < 16) malformed("truncated large size");
            head.assign(data + pos, data + pos + 16);
            size = get_u64(head, 8);
            header = 16;
        } else if (size == 0) {
            size = len - pos;
        }
        // A size below its own header, such as 4, or past the remaining bytes is rejected, so no
        // box runs past its parent.
        if (size < header || size > len - pos) malformed("box size");
        Box b;
        b.type.assign(reinterpret_cast<const char*>(data + pos + 4), 4);
        const uint8_t* body = data + pos + header;
        size_t body_len = size_t(size) - header;
        int off = child_offset(b.type);
        // A known container whose body is shorter than its fixed prefix is kept as a leaf, such as
        // an avc1 with a 40-byte body.
        if (off >= 0 && size_t(off) <= body_len) {
            b.container = true;
            b.payload.assign(body, body + off);
            b.children = parse_boxes(body + off, body_len - off);
        } else {
            b.payload.assign(body, body + body_len);
        }
        out.push_back(std::move(b));
        // Since size never exceeds len - pos, the loop ends exactly at len.
        pos += size_t(size);
    }
    return out;
}

void write_box(const Box& box, std::vector<uint8_t>& out) {
    vorla::ByteWriter w(out);
    size_t start = w.size();
    w.u32be(0);
    w.bytes(reinterpret_cast<const uint8_t*>(box.type.data()), 4);
    w.bytes(box.payload);
    for (const Box& c : box.children) write_box(c, out);
    // Patched last because the size covers the children: a 'free' box with a 4-byte payload and no
    // children gets 12.
    w.patch_u32be(start, uint32_t(w.size() - start));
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

// Returns the first direct child of that type only; the pointer is invalidated by any change to
// `children`.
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

std::vector<Box*> Box::find_all(const std::string& t) {
    std::vector<Box*> out;
    for (Box& c : children)
        if (c.type == t) out.push_back(&c);
    return out;
}

// Removes every direct child of that type, keeping the others in order.
void Box::remove(const std::string& t) {
    children.erase(std::remove_if(children.begin(), children.end(), [&](const Box& c) { return c.type == t; }),
                   children.end());
}

}  // namespace vt
