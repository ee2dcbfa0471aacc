/*
 * Wraps the command-line tools the tests compare against, plus the small helpers around them.
 * Commands go through run, which reads stdout from a pipe and sends stderr to a temporary file.
 * require_tool caches tool paths under a mutex, and run_ok turns a non-zero exit into a test
 * failure plus an exception. Output from ffprobe and ffmpeg comes back through the fixture cache;
 * parse_probe_block then splits each [PACKET] or [STREAM] block into key=value pairs and hex
 * dumps, which the public readers turn into ProbePacket lists, stream maps or a TraceField. The
 * other functions read and write files, hex-encode and MD5 bytes, parse clock strings and build
 * chunk-size patterns.
 */
#include "support/tools.h"

#include "support/fixture_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace vt {

std::string require_tool(const std::string& name) {
    // Found once per process; a missing tool is looked for again each time.
    static std::mutex mutex;
    // Maps a tool name to its resolved path. The lock covers only the lookup and the insert, so
    // two threads missing the same name may both run `command -v`.
    static std::map<std::string, std::string> found;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = found.find(name); it != found.end()) return it->second;
    }
    std::string out;
    // `command -v` prints the path and exits non-zero for an unknown name; empty output also
    // counts as missing.
    if (run("command -v " + name, &out) != 0 || out.empty()) {
        ADD_FAILURE() << "required tool '" << name << "' is not installed";
        // ADD_FAILURE records the reason first, and the throw then stops the calling test.
        throw std::runtime_error("missing tool " + name);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    // emplace never overwrites, so when another thread stored the name first, this returns that
    // stored path.
    return found.emplace(name, out).first->second;
}

// Wraps the command in a subshell whose stderr goes to a fresh temporary file, reads stdout
// through popen until EOF, then decodes pclose's wait status. Returns -1 when popen fails or the
// shell did not exit normally, for example when a signal killed it.
int run(const std::string& command, std::string* stdout_out, std::string* stderr_out) {
    std::string cmd = command;
    std::string err_path;
    if (stderr_out) {
        char tmpl[] = "/tmp/vorla-stderr-XXXXXX";
        int fd = mkstemp(tmpl);
        // mkstemp only reserves a unique name: the descriptor is closed at once, and the shell
        // reopens the path for the 2> redirection.
        if (fd >= 0) close(fd);
        err_path = tmpl;
        cmd = "(" + command + "\n) 2>" + err_path;  // the line break ends a trailing comment
    }
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (stdout_out) *stdout_out = std::move(out);
    if (stderr_out) {
        // Read only after pclose has waited for the shell, so the file is complete; it is removed
        // afterwards.
        auto b = read_file(err_path);
        stderr_out->assign(b.begin(), b.end());
        unlink(err_path.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_ok(const std::string& command) {
    std::string out, err;
    // stderr is captured so the failure message can show why the command failed.
    int rc = run(command, &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << err;
        throw std::runtime_error("command failed");
    }
    return out;
}

// A missing or unreadable file gives empty Bytes, because the failed stream yields no characters.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// mkdtemp fills in the XXXXXX of tmpl in place and creates the directory, so dir_ gets the actual
// name.
TempDir::TempDir() {
    char tmpl[] = "/tmp/vorla-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir_ = d;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Uses the error_code overload so the destructor never throws; a failed removal is ignored.
    std::filesystem::remove_all(dir_, ec);
}

std::string hex(const uint8_t* data, size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first: the bytes {0x0a, 0xff} give "0aff".
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

bool take(std::string_view& s, std::string_view word) {
    if (!s.starts_with(word)) return false;
    s.remove_prefix(word.size());
    return true;
}

// Reads the leading decimal digits; with no digit it returns nullopt and leaves `s` untouched.
std::optional<uint64_t> take_number(std::string_view& s) {
    size_t n = 0;
    uint64_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + uint64_t(s[n++] - '0');
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

std::optional<int64_t> take_clock_ns(std::string_view& s) {
    // Parses a copy, so `s` advances only when the whole clock matched. "1:02:03.4" gives
    // ((1*60+2)*60+3)*1e9+4 = 3723000000004 ns.
    std::string_view t = s;
    bool negative = take(t, "-");
    auto h = take_number(t);
    if (!h || !take(t, ":")) return std::nullopt;
    auto m = take_number(t);
    if (!m || !take(t, ":")) return std::nullopt;
    auto sec = take_number(t);
    if (!sec || !take(t, ".")) return std::nullopt;
    auto frac = take_number(t);
    if (!frac) return std::nullopt;
    s = t;
    int64_t ns = ((int64_t(*h) * 60 + int64_t(*m)) * 60 + int64_t(*sec)) * 1000000000 + int64_t(*frac);
    return negative ? -ns : ns;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    int hi = -1;
    // Any character that is not a hex digit is skipped, so spaces in dumps are ignored; "0a 1B"
    // gives {0x0a, 0x1b}. A trailing odd nibble is dropped.
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string md5_hex(const uint8_t* data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // For MD5, EVP_Digest sets n to 16, so the result is 32 hex characters.
    EVP_Digest(data, len, md, &n, EVP_md5(), nullptr);
    return hex(md, n);
}

namespace {

// One [PACKET] or [STREAM] block: its key=value lines, and the hex dump that
// follows a "data=" or "extradata=" line ("%08x: " then up to eight groups
// of four hex digits in a 39-column field, then the printable column) as
// bytes under that key's name.
struct ProbeBlock {
    std::map<std::string, std::string> kv;
    std::map<std::string, Bytes> dumps;
};

// A dump line starts with an eight-digit hex offset followed by ": ".
bool is_dump_line(const std::string& line) { return line.size() >= 10 && line[8] == ':' && line[9] == ' '; }

ProbeBlock parse_probe_block(std::istringstream& in, const std::string& end) {
    ProbeBlock block;
    std::string line;
    std::string dump;  // the key whose dump is being read
    // Stops at the end marker (consuming it) or at the end of the input.
    while (std::getline(in, line) && line != end) {
        if (!dump.empty() && is_dump_line(line)) {
            // Offset 10 skips "%08x: ", and 39 columns hold eight four-digit groups with their
            // seven separating spaces. This keeps the printable column, whose characters may be
            // hex letters, out of the bytes.
            Bytes part = unhex(line.substr(10, 39));
            block.dumps[dump].insert(block.dumps[dump].end(), part.begin(), part.end());
            continue;
        }
        // Any line that is not a dump line ends the current dump.
        dump.clear();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        block.kv[key] = value;
        if ((key == "data" || key == "extradata") && value.empty()) {
            dump = key;
            // Creates an empty entry, so a data= line followed by no dump lines yields empty
            // bytes.
            block.dumps[key];
        }
    }
    return block;
}

// ffprobe's answer depends only on the file's bytes: asked once per cache.
std::string run_ffprobe(const std::string& what, const std::string& path) {
    return fixture_output(require_tool("ffprobe") + " -v error " + what + " '" + path + "'", {path});
}

}  // namespace

std::vector<ProbePacket> ffprobe_packets(const std::string& path) {
    return parse_probe_packets(run_ffprobe("-show_packets -show_data_hash MD5", path));
}

std::vector<ProbePacket> ffprobe_packet_data(const std::string& path) {
    return parse_probe_packets(run_ffprobe("-show_packets -show_data", path));
}

std::vector<ProbePacket> parse_probe_packets(const std::string& out) {
    std::istringstream in(out);
    std::vector<ProbePacket> packets;
    std::string line;
    while (std::getline(in, line)) {
        if (line != "[PACKET]") continue;
        ProbeBlock block = parse_probe_block(in, "[/PACKET]");
        auto& kv = block.kv;
        ProbePacket p;
        // kv[] inserts "" for absent keys. stream_index and size are converted without that check,
        // so a block lacking them makes stoi or stoul throw std::invalid_argument.
        p.stream_index = std::stoi(kv["stream_index"]);
        // An "N/A" or absent pts leaves has_pts false and pts 0; dts works the same way.
        if (kv["pts"] != "N/A" && !kv["pts"].empty()) p.pts = std::stoll(kv["pts"]), p.has_pts = true;
        if (kv["dts"] != "N/A" && !kv["dts"].empty()) p.dts = std::stoll(kv["dts"]), p.has_dts = true;
        if (kv["duration"] != "N/A" && !kv["duration"].empty()) p.duration = std::stoll(kv["duration"]);
        p.size = std::stoul(kv["size"]);
        if (kv["pos"] != "N/A" && !kv["pos"].empty()) p.pos = std::stoll(kv["pos"]);
        // A K anywhere in flags marks a keyframe, and a D anywhere marks a discard.
        p.keyframe = kv["flags"].find('K') != std::string::npos;
        p.discard = kv["flags"].find('D') != std::string::npos;
        auto h = kv["data_hash"];
        if (h.rfind("MD5:", 0) == 0) h = h.substr(4);
        p.hash = h;
        // Empty when the output came without -show_data.
        p.data = std::move(block.dumps["data"]);
        packets.push_back(std::move(p));
    }
    return packets;
}

std::vector<std::map<std::string, std::string>> ffprobe_streams(const std::string& path) {
    std::istringstream in(run_ffprobe("-show_streams -show_data", path));
    std::vector<std::map<std::string, std::string>> streams;
    std::string line;
    while (std::getline(in, line)) {
        if (line != "[STREAM]") continue;
        ProbeBlock block = parse_probe_block(in, "[/STREAM]");
        // Replaces the empty extradata= value with the hex of its dump; the result is "" when the
        // stream had no dump.
        block.kv["extradata"] = hex(block.dumps["extradata"]);
        streams.push_back(std::move(block.kv));
    }
    return streams;
}

namespace {

// The value of a trace_headers line naming `name` as a whole word:
// "[trace_headers @ 0x..] 232  vui_time_scale  0000...0111 = 30000".
std::optional<int64_t> trace_line_value(std::string_view line, std::string_view name) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Tries each occurrence of the name in turn, so a match inside a longer name does not hide a
    // later whole-word match.
    for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        size_t end = at + name.size();
        // The name must have a blank on each side; a match at the start or end of the line is
        // rejected.
        if (at == 0 || !blank(line[at - 1]) || end >= line.size() || !blank(line[end])) continue;
        // Searches " = " from the right, only past the name, and returns the first value that
        // parses as digits. In the example line this gives 30000.
        for (size_t eq = line.rfind(" = "); eq != std::string_view::npos && eq > end;
             eq = line.rfind(" = ", eq - 1)) {
            std::string_view v = line.substr(eq + 3);
            if (auto n = take_number(v)) return int64_t(*n);
        }
    }
    return std::nullopt;
}

}  // namespace

TraceField ffmpeg_trace_field(const std::string& path, std::string_view name) {
    std::string out, err;
    fixture_run(require_tool("ffmpeg") + " -hide_banner -i '" + path + "' -map 0:v:0 -c copy -bsf:v trace_headers -f null -",
                {path}, &out, &err);
    TraceField field;
    // Values go to extradata until the first "] Packet: " line and to packets after it.
    std::vector<int64_t>* values = &field.extradata;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // The switch happens before extraction, so a value on the Packet line itself counts as a
        // packet value.
        if (line.find("] Packet: ") != std::string::npos) values = &field.packets;
        if (auto v = trace_line_value(line, name)) values->push_back(*v);
    }
    return field;
}

std::vector<Bytes> ffprobe_extradata(const std::string& path) {
    std::vector<Bytes> out;
    // Turns the hex from ffprobe_streams back into bytes; a stream without extradata gives empty
    // Bytes.
    for (auto& s : ffprobe_streams(path)) out.push_back(unhex(s["extradata"]));
    return out;
}

size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    // In glibc's mallinfo2, uordblks counts bytes in allocated arena chunks and hblkhd counts
    // bytes in mmapped blocks.
    return m.uordblks + m.hblkhd;
}

std::vector<size_t> whole_chunk(size_t total) { return {total}; }

std::vector<size_t> byte_chunks(size_t total) { return std::vector<size_t>(total, 1); }

std::vector<size_t> fixed_chunks(size_t total, size_t size) {
    std::vector<size_t> sizes;
    // Total 400 with size 188 gives {188, 188, 24}; total 0 gives no chunks.
    for (size_t left = total; left > 0;) {
        size_t n = std::min(left, size);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

std::vector<size_t> random_chunks(size_t total, uint32_t seed, size_t most) {
    // mt19937 is fully specified for a seed, so with the same standard library a seed always gives
    // the same sizes.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> d(1, most);
    std::vector<size_t> sizes;
    for (size_t left = total; left > 0;) {
        // The last chunk is clipped to what is left, so the sizes always add up to total.
        size_t n = std::min(left, d(rng));
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

std::vector<Chunking> chunkings(uint32_t seed) {
    return {
        {"whole", whole_chunk},
        {"bytewise", byte_chunks},
        {"random", [seed](size_t total) { return random_chunks(total, seed); }},
    };
}

std::vector<std::string> ffmpeg_picture_md5s(const std::string& path) {
    std::istringstream in(
        fixture_output(require_tool("ffmpeg") + " -v error -i '" + path + "' -map 0:v:0 -f framemd5 -", {path}));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
    return md5s;
}

}  // namespace vt
