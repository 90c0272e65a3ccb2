// Start-up and the route table.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "file_facts.h"
#include "fileserver.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "logging.h"
#include "pg/pg.h"

namespace {

// One log line, then exit status 1. Messages from libraries may span lines
// (libpq adds hints on a second line): they are folded into one.
[[noreturn]] void fatal(std::string line) {
  std::string folded;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\n' || line[i] == '\r') {
      while (i + 1 < line.size() && (line[i + 1] == '\n' || line[i + 1] == '\r' || line[i + 1] == '\t' || line[i + 1] == ' ')) i++;
      if (i + 1 < line.size()) folded += ' ';
      continue;
    }
    folded += line[i];
  }
  logx::line(folded);
  std::_Exit(1);
}

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
  return s;
}

// Reads db/schema.sql and runs it as one simple query. A run that is held up
// by another session's lock for more than two seconds says so in the log,
// once, and goes on waiting.
std::string runMigrations(pg::Pool& db) {
  std::string script;
  if (std::string e = readWholeFile("db/schema.sql", script); !e.empty()) return "read schema: " + e;
  std::string err = db.execBlocking(script, std::chrono::seconds(2), [](const std::string& holders) {
    logx::line("run migrations: waiting for a lock held by another session (pid " + holders + ")");
  });
  if (!err.empty()) return "exec schema: " + err;
  return "";
}

// mkdir -p with 0755.
std::string makeDirs(const std::string& dir) {
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (mkdir(cur.c_str(), 0755) != 0) {
      int e = errno;
      struct stat st;
      if (e == EEXIST && stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (e == EEXIST) return "mkdir " + cur + ": not a directory";
      return "mkdir " + cur + ": " + errnoText(e);
    }
  }
  return "";
}

// ctemplate writes diagnostics to std::cerr; the process log is ours alone.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit (ulimit -f, LimitFSIZE) a write past it fails
  // with EFBIG, and that upload alone fails, instead of the signal ending
  // the process.
  signal(SIGXFSZ, SIG_IGN);
  // A fixed bound for what malloc maps apart. Left to itself it raises its
  // bounds to the largest buffer freed so far, and every event loop's heap
  // then keeps about twice the largest answer it ever built: resident
  // memory would follow the catalogue's size. Buffers of 256 KiB and more (a
  // large catalogue's answer) are mapped for the request and given back
  // after it, and a heap gives back what it has free beyond 128 KiB.
  mallopt(M_MMAP_THRESHOLD, int(kMallocMapThreshold));
  // Every connection is a descriptor: allow as many as the hard limit does.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  auto [cfg, cfgErr] = LoadConfig();
  if (!cfgErr.empty()) fatal("load config: " + cfgErr);
  for (const std::string& warning : cfg.Warnings) logx::line(warning);
  if (cfg.DevMode) logx::line("development mode: every request is demo-user-001");

  // Idle connections are kept per event loop (one loop per core): enough
  // each to cover the requests a loop has in flight without reconnecting,
  // also on the loops that get more than their share of the clients.
  static pg::Pool db(cfg.DatabaseURL, 8);
  if (std::string e = db.ping(); !e.empty()) fatal("ping database: " + e);
  if (std::string e = runMigrations(db); !e.empty()) fatal("run migrations: " + e);

  static Auth auth = NewAuth(cfg);

  if (std::string e = makeDirs(cfg.StorageDir); !e.empty()) fatal("create storage dir: " + e);
  recoverPendingUploads(db, cfg.StorageDir);
  startFileFactsPass(db, cfg.StorageDir);

  static Templates templates;
  if (std::string e = templates.parseGlob("templates"); !e.empty()) fatal("parse templates: " + e);
  static NullBuf nullBuf;
  std::cerr.rdbuf(&nullBuf);

  static App app;
  app.db = &db;
  app.auth = &auth;
  app.templates = &templates;
  app.storageDir = cfg.StorageDir;
  app.devMode = cfg.DevMode;
  auth.WithDB(&db);

  static http::Router router;
  auto bind = [](Task<void> (App::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [m](ResponseWriter& w, Request& r) { return (app.*m)(w, r); };
  };
  auto guarded = [&](Task<void> (App::*m)(ResponseWriter&, Request&)) { return auth.RequireAuth(bind(m)); };
  router.handle("/static/", staticHandler("static"));
  router.handle("/uploads/", guarded(&App::handleDownload));
  router.handle("/", bind(&App::handleHome));
  router.handle("/dashboard", guarded(&App::handleDashboard));
  router.handle("/skills", guarded(&App::handleSkills));
  router.handle("/purchase", guarded(&App::handlePurchase));
  router.handle("/my-skills", guarded(&App::handleMySkills));
  router.handle("/api/me", guarded(&App::handleMeAPI));
  router.handle("/api/skills", guarded(&App::handleSkillsAPI));
  router.handle("/api/upload", guarded(&App::handleUploadAPI));
  router.handle("/api/purchase", guarded(&App::handlePurchaseAPI));
  router.handle("/api/my-skills", guarded(&App::handleMySkillsAPI));
  router.handle("/api/catalogue", guarded(&App::handleCatalogueAPI));
  router.handle("/api/catalogue/", guarded(&App::handleCatalogueSkillAPI));

  std::string addr = ":" + cfg.Port;
  logx::line("server listening on " + addr);
  http::Handler routed = [](ResponseWriter& w, Request& r) { return router.serve(w, r); };
#ifdef WITHOUT_REQUEST_LOG
  // A variant for measuring what the request log costs; never shipped.
  http::Handler root = routed;
#else
  http::Handler root = loggingMiddleware(routed);
#endif
  std::string err = http::listenAndServe(cfg.Port, root);
  fatal("server failed: " + err);
}
