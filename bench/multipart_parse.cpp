// How fast the multipart parser takes a large file part, against what the
// machine does with the same bytes without it, in the same run: a part that
// is skipped against memmem of the boundary over the bytes (the scan's own
// work), a part kept in a temporary file against plain writes of the bytes
// to such a file.
//
//   cmake --build build --target multipart_bench && build/multipart_bench
//
// BENCH_TMPDIR chooses the directory of the temporary files (the system's by
// default), and so the disk measured; BENCH_MULTIPART_MIB the part's size
// (1024).
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "http/multipart.h"

namespace {

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

double seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "multipart_bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Feeds one part of `chunks` times chunk, with the given disposition
// parameters, through a parser.
bool parsePart(const std::string& chunk, int chunks, const char* params, const std::string& dir) {
  http::MultipartParser p(kBoundary, http::MultipartParser::Limits{20 << 20}, dir);
  if (!p.feed("--" + kBoundary + "\r\nContent-Disposition: form-data; " + params + "\r\n\r\n")) return false;
  for (int i = 0; i < chunks; i++)
    if (!p.feed(chunk)) return false;
  return p.feed("\r\n--" + kBoundary + "--\r\n") && p.finish();
}

bool searchOnly(const std::string& chunk, int chunks) {
  const std::string needle = "\r\n--" + kBoundary;
  size_t found = 0;
  for (int i = 0; i < chunks; i++) {
    const char* data = chunk.data();
    asm volatile("" : "+r"(data));  // one search per chunk: memmem is pure, and would be hoisted
    found += ::memmem(data, chunk.size(), needle.data(), needle.size()) != nullptr;
  }
  return found == 0;
}

bool writeOnly(const std::string& chunk, int chunks, const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < chunks && ok; i++) ok = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  ::close(fd);
  return ok;
}

void row(const char* what, double bytes, double secs, const char* anchor, double anchorSecs) {
  std::printf("| %-26s | %6.2f GB/s | %-22s | %6.2f GB/s | %5.2f× |\n", what, bytes / secs / 1e9, anchor,
              bytes / anchorSecs / 1e9, anchorSecs / secs);
}

}  // namespace

int main() {
  const char* mib = std::getenv("BENCH_MULTIPART_MIB");
  int chunks = mib ? std::atoi(mib) : 1024;
  if (chunks <= 0) chunks = 1024;
  std::string dir = std::getenv("BENCH_TMPDIR") ? std::getenv("BENCH_TMPDIR") : "";
  if (dir.empty()) dir = std::filesystem::temp_directory_path().string();

  // Bytes without a line end that could start the delimiter.
  std::string chunk(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : chunk) c = char((x = x * 1103515245 + 12345) >> 24);
  const double bytes = double(chunk.size()) * chunks;

  std::printf("| %-26s | %-11s | %-22s | %-11s | %-6s |\n", "multipart part", "parser", "anchor", "anchor", "ratio");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(13, '-').c_str(),
              std::string(24, '-').c_str(), std::string(13, '-').c_str(), std::string(8, '-').c_str());
  double skipped = seconds([&] { return parsePart(chunk, chunks, "filename=\"skipped\"", dir); });
  double search = seconds([&] { return searchOnly(chunk, chunks); });
  row("skipped (scan only)", bytes, skipped, "memmem of the boundary", search);
  // Each side twice, alternating, the faster taken: the first writes of a
  // run find a file system that still has to give blocks back.
  double kept = 1e9, written = 1e9;
  for (int round = 0; round < 2; round++) {
    written = std::min(written, seconds([&] { return writeOnly(chunk, chunks, dir); }));
    kept = std::min(kept, seconds([&] { return parsePart(chunk, chunks, "name=\"f\"; filename=\"f.bin\"", dir); }));
  }
  row("kept in a temporary file", bytes, kept, "write(2) to O_TMPFILE", written);
  return 0;
}
