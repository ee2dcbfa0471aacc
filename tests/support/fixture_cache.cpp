#include "support/fixture_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#ifndef VORLA_FIXTURE_CACHE_DIR
#error "VORLA_FIXTURE_CACHE_DIR names the default cache directory"
#endif

namespace vt {

namespace fs = std::filesystem;

namespace {

// Bumped when the layout of keys or entries changes.
constexpr const char* kKeyVersion = "vorla fixture cache 1";

std::string sha256_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

[[noreturn]] void fail(const std::string& what) {
    ADD_FAILURE() << "fixture cache: " << what;
    throw std::runtime_error("fixture cache: " + what);
}

// The programs a shell command runs: the first word of each simple command
// (after `|`, `;`, `&`, `(`, `)` or a line break, and after leading NAME=value
// assignments), quotes and backslashes respected. Redirections (`2>&1`,
// `>file`) are not programs.
std::vector<std::string> programs(const std::string& command) {
    std::vector<std::string> out;
    std::string word;
    size_t quoted_from = std::string::npos;  // where the word's first quote was
    bool at_command = true;
    auto end_word = [&] {
        if (word.empty() && quoted_from == std::string::npos) return;
        bool assignment = false;
        if (auto eq = word.find('='); eq != std::string::npos && eq > 0 && eq < quoted_from)
            assignment = std::all_of(word.begin(), word.begin() + long(eq),
                                     [](char c) { return std::isalnum(uint8_t(c)) || c == '_'; });
        bool redirection = word.find_first_of("<>") != std::string::npos;
        if (at_command && !assignment && !redirection) {
            out.push_back(word);
            at_command = false;
        }
        word.clear();
        quoted_from = std::string::npos;
    };
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < command.size()) word += command[++i];
            else word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            quoted_from = std::min(quoted_from, word.size());
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if ((c == '&' && !word.empty() && (word.back() == '>' || word.back() == '<')) || c == '>' || c == '<') {
            word += c;
        } else if (c == '|' || c == ';' || c == '&' || c == '(' || c == ')' || c == '\n') {
            end_word();
            at_command = true;
        } else {
            word += c;
        }
    }
    end_word();
    return out;
}

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

// What a program says about its version: `--version` (openssl: `version`),
// standard output and error. Asked once per installed binary: the answer is
// kept in the cache under the binary's identity (inode, size, times), so
// reinstalling the tool asks again.
const std::string& program_version(const std::string& path) {
    static std::map<std::string, std::string> versions;
    std::lock_guard<std::mutex> lock(cache_mutex());
    auto it = versions.find(path);
    if (it != versions.end()) return it->second;
    struct stat st {};
    std::string memo;
    if (::stat(path.c_str(), &st) == 0) {
        std::string identity = path + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                               std::to_string(st.st_ctim.tv_nsec);
        memo = fixture_cache_dir() + "/version-" + sha256_hex(identity).substr(0, 40);
    }
    std::string text;
    if (!memo.empty() && fs::exists(memo)) {
        Bytes b = read_file(memo);
        text.assign(b.begin(), b.end());
    } else {
        std::string flag = fs::path(path).filename() == "openssl" ? "version" : "--version";
        run("'" + path + "' " + flag + " </dev/null 2>&1", &text);
        if (!memo.empty()) {
            std::string partial = memo + ".part" + std::to_string(::getpid());
            write_file(partial, Bytes(text.begin(), text.end()));
            std::error_code ec;
            fs::rename(partial, memo, ec);
        }
    }
    return versions.emplace(path, text).first->second;
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Output of a run as stored: the paths it was run with become names, and
// back, so that what is handed out names the caller's files.
using Names = std::vector<std::pair<std::string, std::string>>;
std::string to_names(std::string text, const Names& names) {
    for (const auto& [path, name] : names) text = replace_all(text, path, "\x1bvorla" + name + "\x1b");
    return text;
}
std::string from_names(std::string text, const Names& names) {
    for (const auto& [path, name] : names) text = replace_all(text, "\x1bvorla" + name + "\x1b", path);
    return text;
}

// The names of `inputs` (and of `out`, when given), longest path first so
// that a path that begins another is not replaced inside it.
Names names_of(const std::vector<std::string>& inputs, const std::string& out = "") {
    Names names;
    if (!out.empty()) names.push_back({out, "{out}"});
    for (size_t i = 0; i < inputs.size(); ++i) names.push_back({inputs[i], "{in" + std::to_string(i) + "}"});
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return names;
}

// The key text of `command` with `out` (when given) and `inputs` abstracted.
std::string key_of(const char* kind, const std::string& command, const std::string& out,
                   const std::vector<std::string>& inputs) {
    // Tools may go by a file's extension, so the extensions are part of the
    // key.
    std::string text = std::string(kKeyVersion) + "\n" + kind + "\n";
    if (!out.empty()) text += "{out} " + fs::path(out).extension().string() + "\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
        Bytes bytes = read_file(inputs[i]);
        if (bytes.empty() && !fs::exists(inputs[i])) fail("input " + inputs[i] + " does not exist");
        text += "{in" + std::to_string(i) + "} " + fs::path(inputs[i]).extension().string() + " " +
                sha256_hex(std::string(bytes.begin(), bytes.end())) + "\n";
    }
    std::string recipe = command;
    for (const auto& [path, name] : names_of(inputs, out)) recipe = replace_all(recipe, path, name);
    if (recipe.find("/tmp/vorla-") != std::string::npos)
        fail("the recipe names a temporary file that is neither its output nor a declared input: " + recipe);
    text += recipe + "\n";
    for (const std::string& program : programs(command)) {
        // A missing program fails the test even when its entry is cached.
        std::string path = require_tool(program);
        // Shell builtins and keywords have no path and no version.
        if (path.empty() || path[0] != '/') continue;
        text += program + " " + path + "\n" + program_version(path);
    }
    return sha256_hex(text).substr(0, 40);
}

// An exclusive lock on `path` (created), held for the object's life.
class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) fail("cannot open " + path);
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) fail("cannot lock " + path);
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

std::string read_text(const std::string& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Writes `text` to `path` whole: under a temporary name, then renamed.
void write_text(const std::string& path, const std::string& text) {
    std::string partial = path + ".part" + std::to_string(::getpid());
    write_file(partial, Bytes(text.begin(), text.end()));
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) fail("cannot write " + path + ": " + ec.message());
}

// Makes the entry whose last part is `done` once, under a lock: `make()`
// writes every part, `done` last. Entries are touched when used
// (scripts/test.sh removes those unused for long).
template <class Make>
void make_entry(const std::string& done, Make make) {
    std::error_code ec;
    if (fs::exists(done)) return fs::last_write_time(done, fs::file_time_type::clock::now(), ec);
    FileLock lock(done + ".lock");
    if (fs::exists(done)) return;
    make();
}

}  // namespace

const std::string& fixture_cache_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("VORLA_FIXTURE_CACHE");
        std::string d = env && *env ? env : VORLA_FIXTURE_CACHE_DIR;
        std::error_code ec;
        fs::create_directories(d, ec);
        if (!fs::is_directory(d)) fail("cannot create " + d);
        return d;
    }();
    return dir;
}

std::string make_fixture(const std::string& command, const std::string& out, const std::vector<std::string>& inputs,
                         std::string* err) {
    if (out.empty() || command.find(out) == std::string::npos) fail("the recipe does not name its output: " + command);
    std::string entry = fixture_cache_dir() + "/" + key_of("file", command, out, inputs);
    std::string ext = fs::path(out).extension().string();
    make_entry(entry + ext, [&] {
        std::string partial = entry + ".part" + std::to_string(::getpid()) + ext;
        std::error_code ec;
        fs::remove(partial, ec);
        std::string stdout_text, stderr_text;
        Names to_partial = names_of(inputs, out);
        for (auto& [path, name] : to_partial)
            if (name == "{out}") path = partial;
        int rc = run(from_names(to_names(command, names_of(inputs, out)), to_partial), &stdout_text, &stderr_text);
        if (rc != 0) {
            fs::remove(partial, ec);
            ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << stderr_text;
            throw std::runtime_error("command failed");
        }
        if (!fs::exists(partial)) fail("the recipe wrote no file: " + command);
        write_text(entry + ".err", to_names(stderr_text, names_of(inputs, partial)));
        fs::rename(partial, entry + ext, ec);
        if (ec) fail("cannot rename " + partial + ": " + ec.message());
    });
    std::error_code ec;
    fs::copy_file(entry + ext, out, fs::copy_options::overwrite_existing, ec);
    if (ec) fail("cannot copy " + entry + ext + " to " + out + ": " + ec.message());
    if (err) *err = from_names(read_text(entry + ".err"), names_of(inputs, out));
    return out;
}

int fixture_run(const std::string& command, const std::vector<std::string>& inputs, std::string* out,
                std::string* err) {
    std::string entry = fixture_cache_dir() + "/" + key_of("run", command, "", inputs);
    const Names names = names_of(inputs);
    int rc = 0;
    std::string stdout_text, stderr_text;
    bool ran = false;
    make_entry(entry + ".out", [&] {
        ran = true;
        rc = run(command, &stdout_text, &stderr_text);
        if (rc != 0) return;  // failures are not kept
        write_text(entry + ".err", to_names(stderr_text, names));
        write_text(entry + ".out", to_names(stdout_text, names));
    });
    if (!ran) {
        stdout_text = from_names(read_text(entry + ".out"), names);
        stderr_text = from_names(read_text(entry + ".err"), names);
    }
    if (out) *out = std::move(stdout_text);
    if (err) *err = std::move(stderr_text);
    return rc;
}

std::string fixture_output(const std::string& command, const std::vector<std::string>& inputs) {
    std::string out, err;
    int rc = fixture_run(command, inputs, &out, &err);
    if (rc != 0) {
        ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << err;
        throw std::runtime_error("command failed");
    }
    return out;
}

}  // namespace vt
