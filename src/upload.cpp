// POST /api/upload: stores the skill file under a generated name in the
// storage directory and records the skill (storage.h has the protocol).
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app.h"
#include "auth.h"
#include "file_facts.h"
#include "http/multipart.h"
#include "http/url.h"
#include "json/writer.h"
#include "metrics.h"
#include "pg/pg.h"
#include "respond.h"
#include "storage.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace {

constexpr size_t kMaxTitle = 200;         // characters (code points)
constexpr size_t kMaxDescription = 10000;

// The number of code points of s; nullopt when s is not valid UTF-8 or
// holds a NUL, neither of which the database takes as text.
std::optional<size_t> textLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    text::Utf8Step step = text::decodeUtf8(s, i);
    if (!step.valid || step.cp == 0) return std::nullopt;
    i += size_t(step.len);
  }
  return n;
}

// Why a text field is refused: not text the database can hold, or longer
// than `max` code points; nullopt when it is fine.
std::optional<std::string> textFieldError(std::string_view name, std::string_view value, size_t max) {
  std::optional<size_t> length = textLength(value);
  if (!length) return "invalid text in " + std::string(name);
  if (*length > max) return std::string(name) + " too long (at most " + std::to_string(max) + " characters)";
  return std::nullopt;
}

}  // namespace

Task<void> App::handleUploadAPI(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);

  // Query values come before body values; a malformed query is an error of
  // the parse, reported once the body was read.
  http::url::Values values;
  bool queryOK = http::url::parseQuery(r.rawQuery, values);
  std::string tempDir = uploadTempDir(storageDir);
  http::FormFailure formFailure = http::FormFailure::none;
  UploadHasher hasher("skill_file");  // hashes the file as the form is read
  auto form = co_await http::readMultipartForm(r, 20 << 20, tempDir, &formFailure, hasher.hook());
  if (!queryOK || (!form && formFailure != http::FormFailure::busy)) {
    co_await httpError(w, "invalid form data", 400);
    co_return;
  }
  // The text of the uploads in progress filled what the process allows it.
  if (!form) {
    co_await httpError(w, "server busy", 503);
    co_return;
  }
  values.append(form->values);

  std::string title(text::trimSpace(values.get("title")));
  std::string description(text::trimSpace(values.get("description")));
  std::string priceText(text::trimSpace(values.get("price_cents")));
  if (title.empty() || description.empty() || priceText.empty()) {
    co_await httpError(w, "title, description, and price_cents are required", 400);
    co_return;
  }
  for (auto [name, value, max] : {std::tuple<std::string_view, std::string_view, size_t>{"title", title, kMaxTitle},
                                   {"description", description, kMaxDescription}}) {
    if (std::optional<std::string> refused = textFieldError(name, value, max)) {
      co_await httpError(w, *refused, 400);
      co_return;
    }
  }
  auto price = text::parseInt64(priceText);
  if (!price || *price < 0) {
    co_await httpError(w, "invalid price_cents", 400);
    co_return;
  }
  // A part whose temporary file failed is there, without content.
  const http::FilePart* part = form->file("skill_file");
  if (!part || (part->fd < 0 && part->writeError == 0)) {
    co_await httpError(w, "skill_file is required", 400);
    co_return;
  }
  if (!textLength(part->filename)) {
    co_await httpError(w, "invalid text in file name", 400);
    co_return;
  }
  std::string safeName = sanitizeFilename(part->filename);
  if (safeName.empty()) {
    co_await httpError(w, "invalid filename", 400);
    co_return;
  }
  // Our own disk failed while the content came in (full, a quota, a
  // file-size limit, an I/O error): nothing of it was kept.
  if (part->writeError != 0) {
    co_await httpError(w, "failed to write file", 500);
    co_return;
  }
  // The owner's Sub passes the same filter, so the stored name is always a
  // single element inside the storage directory.
  std::string safeSub = filterName(user.Sub);
  fitStoredName(safeSub, safeName);

  auto st = r.ctx->stopToken();
  pg::Tx tx(*db);
  if (!co_await tx.begin(st)) {
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  // The name's lock comes before its pending file (storage.h).
  Staged staged = co_await stage(tx, storageDir, safeSub, safeName, *part, st);
  if (staged.failure != StageFailure::none) {
    co_await tx.rollback();
    if (staged.failure == StageFailure::lock) co_await httpError(w, "failed to save skill", 500);
    else co_await httpError(w, "failed to store file", 500);
    co_return;
  }
  // Until the commit, every way out below removes the file (PendingFile).
  PendingFile& file = staged.file;
  if (!co_await file.makeDurable()) {
    co_await tx.rollback();
    co_await httpError(w, "failed to write file", 500);
    co_return;
  }
  std::vector<std::string> params{user.Sub, title, description, std::to_string(*price), file.storedName(),
                                  std::to_string(part->size), hasher.hex()};
  pg::Result res = co_await tx.exec(
      "INSERT INTO skills (owner_sub, title, description, price_cents, file_path, size_bytes, sha256) "
      "VALUES ($1, $2, $3, $4, $5, $6, decode(nullif($7, ''), 'hex')) RETURNING id",
      params, st);
  std::optional<int64_t> id;
  if (res.ok() && res.rows() > 0) id = res.int64(0, 0);
  if (!id) {
    co_await tx.rollback();
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  if (!file.place()) {
    co_await tx.rollback();
    co_await httpError(w, "failed to store file", 500);
    co_return;
  }
  file.commitSent();
  if (!co_await tx.commit(st)) {
    // Only a certain rollback removes the file. When COMMIT went out and no
    // answer came (the client left, the connection broke), the row may be
    // in: the file keeps both names for the start-up clean-up.
    if (tx.outcome() == pg::Tx::Outcome::rolledBack) file.rolledBack();
    co_await httpError(w, "failed to save skill", 500);
    co_return;
  }
  co_await file.committed();
  metrics::addStoredBytes(part->size);
  std::string out;
  json::Writer(out).beginObject().key<"id">().integer(*id).endObject();
  co_await writeJSON(w, 201, std::move(out));
}
