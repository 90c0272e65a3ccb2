// Facts of stored skill files: their SHA-256, taken while an upload streams
// or afterwards by a background pass over older rows, and the Repr-Digest
// header that downloads carry.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "respond.h"
#include "http/multipart.h"

namespace pg {
class Pool;
}

// An incremental SHA-256 (OpenSSL's EVP interface).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::array<unsigned char, 32> finish();
  // False when OpenSSL could not set up or feed the digest.
  bool ok() const { return ok_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool ok_ = true;
};

std::string hexOf(const std::array<unsigned char, 32>& digest);

// Hashes the first file part of a form named fieldName as the form parser
// writes it, so the upload needs no second read of the file.
class UploadHasher {
 public:
  explicit UploadHasher(std::string fieldName) : field_(std::move(fieldName)) {}
  // For readMultipartForm; the hasher must outlive the parse.
  http::FileDataHook hook();
  // Lower-case hex of the part's content, or "" when it could not be hashed.
  std::string hex();

 private:
  std::string field_;
  size_t part_ = size_t(-1);  // index of the part being hashed
  Sha256 sha_;
};

// Starts, on a thread of its own, the pass that records size_bytes and
// sha256 for skills stored without them. It reads at a bounded rate, holds
// no lock on a skill row while it reads, and writes a row only while its
// sha256 is still NULL; replicas starting together skip each other's files.
// A row whose file cannot be read keeps its NULLs until the next start.
void startFileFactsPass(pg::Pool& db, std::string storageDir);

// A response writer that adds "Repr-Digest: sha-256=:<base64>:" to a 200 or
// 206 answer of the writer it wraps (the digest of the whole file, for a
// range too); other answers go out unchanged.
class DigestWriter : public ResponseWriter {
 public:
  // base64 "" adds nothing.
  DigestWriter(ResponseWriter& inner, std::string base64) : inner_(inner), base64_(std::move(base64)) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override;
  Task<http::WriteResult> write(std::string_view data) override;
  Task<http::WriteResult> writeFile(int fd, off_t offset, uint64_t length) override;

 private:
  ResponseWriter& inner_;
  std::string base64_;
  bool sent_ = false;
};
