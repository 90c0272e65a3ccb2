// The process-wide line logger: every line goes to standard error in one
// write, prefixed with the local date and time ("2006/01/02 15:04:05 ").
#pragma once
#include <string>
#include <string_view>

namespace logx {

// Writes one line: prefix, message, line feed. Safe from any thread; lines
// never interleave.
void line(std::string_view message);

// A line built in place: begin() gives a text holding room for the prefix
// (reserved for about `size` more bytes); the caller appends the message
// and hands it to end(), which fills in the prefix and writes the line.
std::string begin(size_t size);
void end(std::string&& built);
// A line built in a caller's buffer: its first kPrefixSize bytes are room
// for the prefix, and it ends with the line feed. Fills in the prefix and
// writes the size bytes.
constexpr size_t kPrefixSize = 20;
void end(char* line, size_t size);

// The same line gathered with the calling thread's other gathered lines
// instead, to be written together by flushGathered() on this thread (one
// write for many lines). True when it is the first one gathered: the caller
// then arranges for flushGathered() to run soon (an event loop once its
// ready work is done). Lines beyond a few KiB go out at once, and a line of
// end() or line() on this thread writes the gathered ones first.
bool endGathered(char* line, size_t size);
void flushGathered();

// The prefix for the current local time, e.g. "2025/03/07 09:15:02 ".
std::string prefix();

// Where lines go (default: fd 2). For tests.
void setFd(int fd);

}  // namespace logx
