// The diagnostic log of the VideoToolbox backends. Each message is written
// at once to standard error as "vorla: <message>\n" and appended as
// "<message>\n" to /tmp/vorla-videotoolbox-debug.log. The file is opened
// anew for every line, never through a symbolic link, created with mode 0600
// when missing, and written only when it is a regular file owned by the
// process's user; a file that cannot be opened or written is passed over.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace vorla {

inline constexpr const char* kVideoToolboxLogPath = "/tmp/vorla-videotoolbox-debug.log";

// Both lines of one message.
void encoder_debug_log(std::string_view message);
// The decoder's lines: "vorla-decode: <message>\n" on standard error and
// "decode: <message>\n" in the same file.
void decoder_debug_log(std::string_view message);

// Appends "<message>\n" to `path` when it is (or can be created as) a
// regular file owned by `owner`. False when nothing was written.
bool append_log_line(const char* path, std::string_view message, uid_t owner);

}  // namespace vorla
