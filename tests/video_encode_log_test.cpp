// The VideoToolbox diagnostic log: the stderr line and the file line, and
// the file only when it is a regular file of ours reached without a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "codec/videotoolbox_log.h"
#include "support/tools.h"

namespace {

std::string text_of(const std::string& path) {
    auto b = vt::read_file(path);
    return std::string(b.begin(), b.end());
}

TEST(VideoEncodeLog, AppendsLinesToAFileCreatedPrivate) {
    vt::TempDir dir;
    std::string path = dir.path("log");
    mode_t old = umask(0);
    EXPECT_TRUE(vorla::append_log_line(path.c_str(), "first", geteuid()));
    umask(old);
    EXPECT_TRUE(vorla::append_log_line(path.c_str(), "second: status=-12902", geteuid()));
    EXPECT_EQ(text_of(path), "first\nsecond: status=-12902\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VideoEncodeLog, RefusesWhatIsNotARegularFileOfOurs) {
    vt::TempDir dir;
    std::string target = dir.path("target");
    vt::write_file(target, {'x'});
    struct Case {
        const char* name;
        std::function<std::string()> make;
        uid_t owner;
    } cases[] = {
        {"symbolic link",
         [&] {
             std::string link = dir.path("link");
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
             return link;
         },
         geteuid()},
        {"dangling symbolic link",
         [&] {
             std::string link = dir.path("dangling");
             EXPECT_EQ(symlink(dir.path("nowhere").c_str(), link.c_str()), 0);
             return link;
         },
         geteuid()},
        {"directory",
         [&] {
             std::string d = dir.path("dir");
             EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
             return d;
         },
         geteuid()},
        {"FIFO without a reader",
         [&] {
             std::string f = dir.path("fifo");
             EXPECT_EQ(mkfifo(f.c_str(), 0600), 0);
             return f;
         },
         geteuid()},
        {"another user's file", [&] { return target; }, geteuid() + 1},
    };
    for (const auto& c : cases) {
        std::string path = c.make();
        EXPECT_FALSE(vorla::append_log_line(path.c_str(), "line", c.owner)) << c.name;
        EXPECT_EQ(text_of(target), "x") << c.name;
    }
    EXPECT_FALSE(access(dir.path("nowhere").c_str(), F_OK) == 0) << "the link's target was created";
}

TEST(VideoEncodeLog, EveryMessageGoesToStandardErrorWithThePrefix) {
    // The log file is shared by every process of the machine (the suite's
    // other processes append to it too), so the line is made unique and
    // looked for as a whole line.
    const std::string message = "configure_properties failed: Backend " + std::to_string(getpid());
    ::testing::internal::CaptureStderr();
    vorla::encoder_debug_log(message.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vorla: " + message + "\n");
    struct stat st {};
    if (lstat(vorla::kVideoToolboxLogPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        std::string text = "\n" + text_of(vorla::kVideoToolboxLogPath);
        EXPECT_NE(text.find("\n" + message + "\n"), std::string::npos);
    }
}

}  // namespace
