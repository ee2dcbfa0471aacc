// What loading the library costs a host: each case runs a fresh process
// (tests/loading/) and reads its report.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tools.h"

extern "C" {
#include <libavcodec/version.h>
}

namespace {

// Matched as name prefixes, so any version suffix after ".so." counts as mapped.
constexpr const char* kCodecLibraries[] = {"libavcodec.so.", "libavutil.so.", "libswscale.so."};

struct Stage {
    std::vector<std::string> objects;
    long rss_kib = 0;
};

// The probe's report by stage.
std::map<std::string, Stage> probe_report() {
    std::string out, err;
    // A failing probe is recorded, but its output is still parsed, so the stage checks below
    // report what was missing.
    int rc = vt::run(std::string(VORLA_LOAD_PROBE) + " " + VORLA_SHARED_OBJECT, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    std::map<std::string, Stage> stages;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, stage;
        // The load_and_first_call_us line reads its number into stage and is then ignored, since
        // its kind matches neither branch.
        words >> kind >> stage;
        if (kind == "objects") {
            size_t count = 0;
            words >> count;
            for (std::string name; words >> name;) stages[stage].objects.push_back(name);
            // Cross-checks the probe's own count against the names parsed, catching a name lost or
            // split on the way.
            EXPECT_EQ(count, stages[stage].objects.size()) << line;
        } else if (kind == "rss_kib") {
            words >> stages[stage].rss_kib;
        }
    }
    return stages;
}

// rfind(prefix, 0) == 0 is a starts-with test.
bool maps_prefix(const Stage& stage, const std::string& prefix) {
    for (const auto& name : stage.objects)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(Loading, CodecLibrariesAreMappedOnlyOnceAVideoSessionIsMade) {
    auto stages = probe_report();
    for (const char* stage : {"before", "loaded", "container", "opus", "video"})
        ASSERT_TRUE(stages.count(stage)) << "no report for " << stage;
    for (const char* library : kCodecLibraries) {
        for (const char* stage : {"loaded", "container", "opus"})
            EXPECT_FALSE(maps_prefix(stages[stage], library)) << library << " mapped at " << stage;
        // Only the video stage, after an H.264 session has written a frame, must show every codec
        // library.
        EXPECT_TRUE(maps_prefix(stages["video"], library)) << library << " not mapped by the video session";
    }
    EXPECT_TRUE(maps_prefix(stages["loaded"], "libvorla.so"));
    // The container road needs nothing the load did not bring.
    EXPECT_EQ(stages["container"].objects, stages["loaded"].objects);
    // A plain build must also stay small after the container road: at most 12 mapped objects and 6
    // MiB resident.
    if (VORLA_PLAIN_BUILD) {
        EXPECT_LE(stages["container"].objects.size(), 12u);
        EXPECT_LE(stages["container"].rss_kib, 6 * 1024);
    }
}

TEST(Loading, MissingCodecLibrariesAnswerNoBackendAndLeaveTheRestWorking) {
    std::string out, err;
    ASSERT_EQ(vt::run(VORLA_MISSING_CODECS_HOST, &out, &err), 0) << err;
    // Status 0 is success, and 3 is what each video or AAC open returns with libavcodec missing.
    // The Opus session opened before those failures still encodes a packet. adts_bytes is the
    // 16-byte payload plus a 7-byte ADTS header.
    EXPECT_EQ(out,
              "opus_open 0\n"
              "video_encoder_open 3\n"
              "video_encoder_open_again 3\n"
              "video_decoder_open 3\n"
              "aac_open 3\n"
              "opus_push 0\n"
              "opus_poll 0\n"
              "opus_packet 1\n"
              "adts_push 0\n"
              "adts_poll 0\n"
              "adts_bytes 23\n");
    // One line for the process, naming the library that is missing.
    EXPECT_EQ(err, "vorla: cannot load libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR) +
                       " (libavcodec-not-installed.so: cannot open shared object file: No such file or "
                       "directory); video and AAC codecs are unavailable\n");
}

}  // namespace
