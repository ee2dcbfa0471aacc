#include "support/probe_data.h"

#include <sstream>

namespace vt {

namespace {

// ffprobe's hex dump: "00000010: 820b f89c ...  ascii"; the hex columns
// are the 39 characters after the offset.
void read_dump(std::istringstream& in, Bytes& out) {
    while (in.peek() == '0') {
        std::string line;
        std::getline(in, line);
        if (line.size() < 11 || line[8] != ':') break;
        Bytes b = unhex(line.substr(10, 39));
        out.insert(out.end(), b.begin(), b.end());
    }
}

int64_t number(const std::string& v, bool& present) {
    present = !v.empty() && v != "N/A";
    return present ? std::stoll(v) : 0;
}

}  // namespace

std::vector<DataPacket> ffprobe_packets_with_data(const std::string& path) {
    std::string probe = require_tool("ffprobe");
    std::string out = run_ok(probe + " -v error -show_packets -show_data '" + path + "'");
    std::istringstream in(out);
    std::vector<DataPacket> packets;
    std::string line;
    DataPacket p;
    while (std::getline(in, line)) {
        if (line == "[PACKET]") {
            p = DataPacket{};
            continue;
        }
        if (line == "[/PACKET]") {
            packets.push_back(std::move(p));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        bool present = false;
        if (key == "stream_index") p.stream_index = std::stoi(value);
        else if (key == "pts") p.pts = number(value, p.has_pts);
        else if (key == "dts") p.dts = number(value, p.has_dts);
        else if (key == "duration") p.duration = number(value, present);
        else if (key == "flags") p.keyframe = value.find('K') != std::string::npos;
        else if (key == "data") read_dump(in, p.data);
    }
    return packets;
}

Bytes ffprobe_extradata(const std::string& path, int stream_index) {
    std::string probe = require_tool("ffprobe");
    std::string out = run_ok(probe + " -v error -show_streams -show_data -select_streams " +
                             std::to_string(stream_index) + " '" + path + "'");
    std::istringstream in(out);
    std::string line;
    Bytes data;
    while (std::getline(in, line))
        if (line == "extradata=") read_dump(in, data);
    return data;
}

}  // namespace vt
