// GET /uploads/<id>: the stored file of a skill, for its owner and its buyers.
#include "app.h"
#include "auth.h"
#include "file_facts.h"
#include "fileserver.h"
#include "pg/pg.h"
#include "respond.h"
#include "storage.h"
#include "text/strings.h"

Task<void> App::handleDownload(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    co_await httpError(w, "method not allowed", 405);
    co_return;
  }
  User user = MustUserFromContext(*r.ctx);
  std::string_view idPart = r.path;
  if (idPart.substr(0, 9) == "/uploads/") idPart.remove_prefix(9);
  auto id = text::parseInt64(idPart);
  if (!id || *id <= 0) {
    co_await notFound(w);
    co_return;
  }
  std::string idText = std::to_string(*id);
  auto st = r.ctx->stopToken();
  std::vector<std::string> p1{idText};
  pg::Result skill =
      co_await db->exec("SELECT owner_sub, file_path, encode(sha256, 'base64') FROM skills WHERE id = $1", p1, st);
  if (!skill.ok() || (skill.rows() > 0 && (skill.isNull(0, 0) || skill.isNull(0, 1)))) {
    co_await httpError(w, "failed to read file", 500);
    co_return;
  }
  if (skill.rows() == 0) {
    co_await notFound(w);
    co_return;
  }
  if (skill.text(0, 0) != user.Sub) {
    std::vector<std::string> p2{user.Sub, idText};
    pg::Result bought = co_await db->exec("SELECT 1 FROM purchases WHERE buyer_sub = $1 AND skill_id = $2", p2, st);
    if (!bought.ok()) {
      co_await httpError(w, "failed authorization check", 500);
      co_return;
    }
    if (bought.rows() == 0) {
      co_await httpError(w, "purchase required", 403);
      co_return;
    }
  }
  std::string full = pathOf(storageDir, skill.text(0, 1));
  auto& h = w.header();
  h.set("Content-Disposition", "attachment; filename=\"skill_" + idText + "\"");
  // An uploaded file is anybody's markup: should a browser ever show it
  // (an HTML or SVG file opened where the attachment is not honoured), it
  // gets a sandbox of its own origin without scripts, and its type is never
  // guessed beyond what is sent.
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "sandbox");
  // The file's digest goes out with the whole file and with each range of it.
  DigestWriter digested(w, std::string(skill.text(0, 2)));
  co_await serveFile(digested, r, full);
}
