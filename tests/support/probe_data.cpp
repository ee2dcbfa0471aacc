#include "support/probe_data.h"

#include <sstream>

namespace vt {

namespace {

// Reads the hex dump lines that follow a "data=" or "extradata=" line, up to
// the blank line that ends them. A line is "%08x: " then up to eight groups
// of four hex digits in a 39-column field, then the printable column.
Bytes read_hexdump(std::istream& in) {
    Bytes out;
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
        if (line.size() < 10) break;
        Bytes part = unhex(line.substr(10, 39));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string run_probe(const std::string& what, const std::string& path) {
    return run_ok(require_tool("ffprobe") + " -v error " + what + " -show_data '" + path + "'");
}

}  // namespace

std::vector<ProbeData> ffprobe_packet_data(const std::string& path) {
    std::istringstream in(run_probe("-show_packets", path));
    std::vector<ProbeData> packets;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "[PACKET]") packets.emplace_back();
        if (packets.empty()) continue;
        ProbeData& p = packets.back();
        if (line.rfind("stream_index=", 0) == 0) p.stream_index = std::stoi(line.substr(13));
        else if (line.rfind("pts=", 0) == 0 && line != "pts=N/A") p.pts = std::stoll(line.substr(4)), p.has_pts = true;
        else if (line.rfind("dts=", 0) == 0 && line != "dts=N/A") p.dts = std::stoll(line.substr(4)), p.has_dts = true;
        else if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") p.duration = std::stoll(line.substr(9));
        else if (line.rfind("flags=", 0) == 0) p.keyframe = line.find('K') != std::string::npos;
        else if (line == "data=") p.data = read_hexdump(in);
    }
    return packets;
}

std::vector<Bytes> ffprobe_extradata(const std::string& path) {
    std::istringstream in(run_probe("-show_streams", path));
    std::vector<Bytes> extradata;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "[STREAM]") extradata.emplace_back();
        else if (line == "extradata=" && !extradata.empty()) extradata.back() = read_hexdump(in);
    }
    return extradata;
}

}  // namespace vt
