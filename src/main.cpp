// Start-up and the route table.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin.h"
#include "answer_buffer.h"
#include "app.h"
#include "auth.h"
#include "base/expected.h"
#include "config.h"
#include "file_facts.h"
#include "files.h"
#include "fileserver.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "metrics.h"
#include "pg/pg.h"
#include "root_handler.h"
#include "storage.h"
#include "templates.h"
#include "text/duration.h"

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

// One log line and exit status 1 when a start-up step failed.
void orFatal(const base::Expected<void>& done, std::string_view step) {
  if (!done) fatal(std::string(step) + ": " + done.error().text);
}

// Reads db/schema.sql and runs it as one simple query. A run that is held up
// by another session's lock for more than two seconds says so in the log,
// once, and goes on waiting.
base::Expected<void> runMigrations(pg::Pool& db) {
  auto script = readWholeFile("db/schema.sql");
  if (!script) return "read schema: " + script.error();
  auto done = db.execBlocking(*script, std::chrono::seconds(2), [](const std::string& holders) {
    logx::line("run migrations: waiting for a lock held by another session (pid " + holders + ")");
  });
  if (!done) return "exec schema: " + done.error();
  return {};
}

// mkdir -p with 0755.
base::Expected<void> makeDirs(const std::string& dir) {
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
      if (e == EEXIST) return base::Error{"mkdir " + cur + ": not a directory"};
      return base::Error{"mkdir " + cur + ": " + errnoText(e)};
    }
  }
  return {};
}

// The drain of the public listener on SIGTERM or SIGINT. From just before
// the listeners are set up (the process has no other thread yet) the two
// signals are blocked in every thread and read from a signalfd on the
// control loop: the admin listener's, or a loop of its own when that is
// off. Until then such a signal ends the process as it always did. The
// first one drains; a second one, or the end of DRAIN_SECONDS, cuts what
// the drain still waits for.
struct Drain {
  http::Server* server = nullptr;
  int seconds = 30;
  std::chrono::steady_clock::time_point started;
  int64_t requestsBefore = 0;
  std::atomic<bool> ended{false};
};

// The drain's last line, once, then exit status 0. cut: why the
// connections still open are cut ("" when none are left).
[[noreturn]] void endDrain(Drain& d, const char* cut) {
  if (d.ended.exchange(true)) {
    for (;;) pause();  // the other way out is writing its line and exits
  }
  auto elapsed = std::chrono::steady_clock::now() - d.started;
  http::ServerStats st = d.server->stats();
  std::string line = "drained " + std::to_string(st.requests - d.requestsBefore) + " requests in " +
                     text::formatDuration(text::roundToMillis(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  if (*cut) line += ", cut " + std::to_string(st.open) + " connections " + cut;
  logx::line(line);
  std::_Exit(0);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

Task<void> watchStopSignals(Drain& d, int fd) {
  namespace asio = boost::asio;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor signals(ex, fd);
  signalfd_siginfo info;
  auto [ec, n] = co_await asio::async_read(signals, asio::buffer(&info, sizeof info), tok);
  if (ec) co_return;
  d.started = std::chrono::steady_clock::now();
  http::ServerStats st = d.server->stats();
  d.requestsBefore = st.requests;
  logx::line(std::string("drain started by ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ": " +
             std::to_string(st.open) + " connections open, " + std::to_string(st.idle) + " of them idle");
  d.server->drain();
  asio::steady_timer deadline(ex, std::chrono::seconds(d.seconds));
  deadline.async_wait([&d](const boost::system::error_code& e) {
    if (!e) endDrain(d, "at the deadline");
  });
  auto [again, m] = co_await asio::async_read(signals, asio::buffer(&info, sizeof info), tok);
  if (!again) endDrain(d, "by a second signal");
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
  // Ours to handle once serving, whatever the parent left them at.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  fixMallocMapThreshold();
  // Every connection is a descriptor: allow as many as the hard limit does.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  auto loaded = LoadConfig();
  if (!loaded) fatal("load config: " + loaded.error().text);
  const Config& cfg = *loaded;
  for (const std::string& warning : cfg.Warnings) logx::line(warning);
  if (cfg.DevMode) logx::line("development mode: every request is demo-user-001");

  // Eight connections per event loop (one loop per core): enough to cover
  // the statements a loop has in flight, also on the loops that get more
  // than their share of the clients; beyond them a statement waits briefly
  // for one to come back rather than opening a server process of its own.
  //
  // The sessions plan without JIT compilation: the service's statements are
  // short, and a search for a very common word was costed high enough for
  // the server to compile it, which alone took about 45 of its 95 ms at a
  // million skills (17 ms without). Servers before JIT existed are left as
  // they are.
  static pg::Pool db(cfg.DatabaseURL, 8,
                     "SELECT set_config('jit', 'off', false) WHERE current_setting('jit', true) IS NOT NULL");
  orFatal(db.ping(), "ping database");
  orFatal(runMigrations(db), "run migrations");

  static Auth auth = NewAuth(cfg);

  orFatal(makeDirs(cfg.StorageDir), "create storage dir");
  recoverPendingUploads(db, cfg.StorageDir);

  static Templates templates;
  orFatal(templates.parseGlob("templates"), "parse templates");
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
  router.handle("/uploads/", metrics::inProgress(metrics::Transfer::download, guarded(&App::handleDownload)));
  router.handle("/", bind(&App::handleHome));
  router.handle("/dashboard", guarded(&App::handleDashboard));
  router.handle("/skills", guarded(&App::handleSkills));
  router.handle("/purchase", guarded(&App::handlePurchase));
  router.handle("/my-skills", guarded(&App::handleMySkills));
  router.handle("/api/me", guarded(&App::handleMeAPI));
  router.handle("/api/skills", guarded(&App::handleSkillsAPI));
  router.handle("/api/upload", metrics::inProgress(metrics::Transfer::upload, guarded(&App::handleUploadAPI)));
  router.handle("/api/purchase", guarded(&App::handlePurchaseAPI));
  router.handle("/api/my-skills", guarded(&App::handleMySkillsAPI));
  router.handle("/api/catalogue", guarded(&App::handleCatalogueAPI));
  router.handle("/api/catalogue/", guarded(&App::handleCatalogueSkillAPI));

  static Admin admin;
  admin.db = &db;
  static http::Server server;
  admin.server = &server;
  metrics::setRoutes(router.patterns());

  // Blocked here, before any other thread exists, so every thread inherits
  // the mask; from now on they are read by watchStopSignals.
  sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int signalFd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) fatal("server failed: signalfd: " + errnoText(errno));
  // A thread of its own, started once the stop signals are blocked: were it
  // started before, a SIGTERM could reach it and end the process undrained.
  startFileFactsPass(db, cfg.StorageDir);

  // Both listeners are bound before "server listening" is logged: a
  // supervisor waiting for that line must never be told that a replica is
  // up when it is not.
  http::ServerOptions serving;
  serving.packLoops = cfg.LoopPacking;
  orFatal(server.listen(cfg.BindAddr, cfg.Port, serving), "server failed");
  static http::Server adminServer;
  if (cfg.AdminEnabled) {
    http::ServerOptions one;
    one.threads = 1;  // a scrape or probe now and then: one loop is plenty
    orFatal(adminServer.listen(cfg.AdminHost, cfg.AdminPort, one), "server failed");
  }
  logx::line("server listening on " + http::joinHostPort(cfg.BindAddr, cfg.Port));
  static Drain drain;
  drain.server = &server;
  drain.seconds = cfg.DrainSeconds;
  // The control loop: signals and the admin listener, on one thread.
  if (cfg.AdminEnabled) {
    boost::asio::co_spawn(adminServer.executor(), watchStopSignals(drain, signalFd), boost::asio::detached);
    std::thread([] {
      // Its end is not the process's: the public listener's serve() decides that.
      (void)adminServer.serve([](ResponseWriter& w, Request& r) { return admin.serve(w, r); });
    }).detach();
  } else {
    static boost::asio::io_context control{1};
    boost::asio::co_spawn(control, watchStopSignals(drain, signalFd), boost::asio::detached);
    std::thread([] { control.run(); }).detach();
  }

  http::Handler routed = [](ResponseWriter& w, Request& r) { return router.serve(w, r); };
  http::Handler counted = metrics::middleware(routed);
  http::Handler root = rootHandler(counted);
  orFatal(server.serve(root), "server failed");
  endDrain(drain, "");
}
