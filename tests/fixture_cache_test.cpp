// The fixture cache hands out what its recipe made, once per key, and
// never a file made from other bytes, another recipe or another output
// type. Each recipe carries a nonce, so that every run starts without an
// entry.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_cache.h"
#include "support/tools.h"

namespace {

// Reads the whole file and returns its bytes as text, so two fixture copies can be compared with
// ==.
std::string text_of(const std::string& path) {
    vt::Bytes b = vt::read_file(path);
    return std::string(b.begin(), b.end());
}

// A recipe whose every run writes something new: the time in nanoseconds.
std::string stamp(const std::string& out, const std::string& nonce) {
    // The nonce sits after a shell '#', so the shell never runs it, but it makes the recipe text
    // unique to this run. Because date prints nanoseconds, any two real runs give different bytes,
    // and equal files prove the recipe ran only once.
    return "date +%s%N > '" + out + "' # " + nonce;
}

// Steady-clock ticks joined with the process id, so two test runs, or two processes started at the
// same tick, get different recipes.
std::string nonce() {
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
           std::to_string(::getpid());
}

// The two recipes differ only in the output path they name. y.txt must still hold x.txt's
// timestamp, so the output path is not part of the key and date ran only once.
TEST(FixtureCache, RecipeRunsOnceAndEveryOutputGetsItsFile) {
    vt::TempDir a, b;
    const std::string n = nonce();
    vt::make_fixture(stamp(a.path("x.txt"), n), a.path("x.txt"));
    vt::make_fixture(stamp(b.path("y.txt"), n), b.path("y.txt"));
    EXPECT_FALSE(text_of(a.path("x.txt")).empty());
    EXPECT_EQ(text_of(a.path("x.txt")), text_of(b.path("y.txt")));
    // The copy is the caller's: changing it leaves the entry alone.
    vt::write_file(a.path("x.txt"), {'z'});
    // Remaking after the 'z' overwrite puts the cached timestamp back, so it equals y.txt again.
    vt::make_fixture(stamp(a.path("x.txt"), n), a.path("x.txt"));
    EXPECT_EQ(text_of(a.path("x.txt")), text_of(b.path("y.txt")));
}

TEST(FixtureCache, RecipeOutputTypeAndInputBytesAreTheKey) {
    vt::TempDir dir;
    const std::string n = nonce();
    // All three inputs hold the same single byte. in.mp4 and other.mp4 share an extension, while
    // in.mov differs only in type.
    for (const char* name : {"in.mp4", "in.mov", "other.mp4"}) vt::write_file(dir.path(name), {'1'});
    const std::string first = vt::make_fixture(stamp(dir.path("a.txt"), n), dir.path("a.txt"), {dir.path("in.mp4")});
    const std::string want = text_of(first);
    struct Case {
        const char* name;
        std::string command, out, input;
        bool same;
    } cases[] = {
        {"the same", stamp(dir.path("b.txt"), n), dir.path("b.txt"), dir.path("other.mp4"), true},
        {"another recipe", stamp(dir.path("c.txt"), n + " again"), dir.path("c.txt"), dir.path("in.mp4"), false},
        {"another output type", stamp(dir.path("a.bin"), n), dir.path("a.bin"), dir.path("in.mp4"), false},
        {"another input type", stamp(dir.path("d.txt"), n), dir.path("d.txt"), dir.path("in.mov"), false},
    };
    // Each case gets want only if the entry of the first call is reused. A fresh date run always
    // prints a new timestamp. So "the same" shows that an input's name is not in the key, and the
    // other three show that recipe text, output extension and input extension are.
    for (const Case& c : cases) {
        vt::make_fixture(c.command, c.out, {c.input});
        EXPECT_EQ(text_of(c.out) == want, c.same) << c.name;
    }

    // The same path holding other bytes is another input.
    const std::string in = dir.path("in.txt"), out = dir.path("out.txt");
    const std::string copy = "cat '" + in + "' > '" + out + "' # " + n;
    // The third write restores "one" and must read "one" back. Each content is exactly 3
    // characters, which matches the Bytes(content, content + 3) copy.
    for (const char* content : {"one", "two", "one"}) {
        vt::write_file(in, vt::Bytes(content, content + 3));
        vt::make_fixture(copy, out, {in});
        EXPECT_EQ(text_of(out), content);
    }
}

// Both dirs hold the same bytes under their own paths, and the command echoes its input path on
// both streams. Whichever call is served from the entry, stdout and stderr must name that caller's
// own in.txt.
TEST(FixtureCache, OutputNamesTheCallersFiles) {
    vt::TempDir a, b;
    const std::string n = nonce();
    for (const vt::TempDir* dir : {&a, &b}) {
        const std::string in = dir->path("in.txt");
        vt::write_file(in, {'h', 'i'});
        std::string err;
        std::string out;
        EXPECT_EQ(vt::fixture_run("echo '" + in + "'; cat '" + in + "'; echo '" + in + "' >&2 # " + n, {in}, &out, &err),
                  0);
        EXPECT_EQ(out, in + "\nhi");
        EXPECT_EQ(err, in + "\n");
    }
}

// Four threads start the same sleeping recipe at once, each with its own output file. The 0.2 s
// sleep keeps the first run busy while the others arrive. Equal timestamps in all four files mean
// one run served every maker.
TEST(FixtureCache, ManyMakersAtOnceRunTheRecipeOnce) {
    vt::TempDir dir;
    const std::string n = nonce();
    std::vector<std::thread> makers;
    for (int i = 0; i < 4; ++i)
        makers.emplace_back([&, i] {
            std::string out = dir.path(std::to_string(i) + ".txt");
            try {
                vt::make_fixture("sleep 0.2; " + stamp(out, n), out);
            } catch (const std::exception&) {  // already a test failure
            }
        });
    for (auto& t : makers) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(text_of(dir.path(std::to_string(i) + ".txt")), text_of(dir.path("0.txt")));
}

// elsewhere exists but is never declared as an input. That lets the "undeclared input" case read a
// real file, so the failure comes from the check and not from cat.
TEST(FixtureCache, FailuresAreTestFailures) {
    vt::TempDir dir;
    const std::string n = nonce();
    const std::string out = dir.path("out.txt"), elsewhere = dir.path("unsaid.txt");
    vt::write_file(elsewhere, {'x'});
    struct Case {
        const char* name;
        std::string command;
        const char* message;
    } cases[] = {
        {"failing recipe", "false '" + out + "' # " + n, "command failed"},
        {"no file written", "true '" + out + "' # " + n, "wrote no file"},
        {"undeclared input", "cat '" + elsewhere + "' > '" + out + "' # " + n, "neither its output nor a declared input"},
        {"missing tool", "vorla-no-such-tool > '" + out + "' # " + n, "is not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // make_fixture must record a nonfatal gtest failure whose text contains the case's
        // message. The try/catch keeps any exception it also throws from escaping the macro.
        EXPECT_NONFATAL_FAILURE(
            {
                try {
                    vt::make_fixture(c.command, out);
                } catch (const std::exception&) {
                }
            },
            c.message);
    }
    // A failure is not kept.
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                // This is the same recipe text as the "failing recipe" case. If that failure had
                // been stored, no "command failed" would be reported here.
                vt::make_fixture("false '" + out + "' # " + n, out);
            } catch (const std::exception&) {
            }
        },
        "command failed");
}

}  // namespace
