/*
 * Each diagnostic message goes to two places: standard error with a prefix, and the end of a
 * shared log file. The file is opened again for every line and is written only after fstat on the
 * open descriptor shows a regular file owned by the given user. The two debug functions ignore
 * every failure. Only append_log_line reports whether its line was written.
 */
#include "codec/videotoolbox_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vorla {

namespace {

// One writev, so lines of concurrent writers do not interleave.
bool write_line(int fd, std::string_view prefix, std::string_view message) {
    char newline = '\n';
    iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                      {const_cast<char*>(message.data()), message.size()},
                      {&newline, 1}};
    // A short write or a failed writev returns false, so true means the prefix, the message and
    // the newline all went out in one call.
    ssize_t total = ssize_t(prefix.size() + message.size() + 1);
    return writev(fd, parts, 3) == total;
}

// An empty prefix leaves just the message and its newline. That is the form append_log_line
// writes.
bool append_prefixed_line(const char* path, std::string_view prefix, std::string_view message, uid_t owner) {
    // O_NONBLOCK: a FIFO planted at the path must not block the caller.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // The check runs on the descriptor just opened, so it judges the file that will be written.
    // The 0600 mode applies only when open creates the file.
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
    bool written = ours && write_line(fd, prefix, message);
    close(fd);
    return written;
}

}  // namespace

bool append_log_line(const char* path, std::string_view message, uid_t owner) {
    return append_prefixed_line(path, {}, message, owner);
}

void encoder_debug_log(std::string_view message) {
    write_line(STDERR_FILENO, "vorla: ", message);
    append_log_line(kVideoToolboxLogPath, message, geteuid());
}

// The decoder's file line gets "decode: " so its lines can be told apart in the file it shares
// with the encoder.
void decoder_debug_log(std::string_view message) {
    write_line(STDERR_FILENO, "vorla-decode: ", message);
    append_prefixed_line(kVideoToolboxLogPath, "decode: ", message, geteuid());
}

}  // namespace vorla
