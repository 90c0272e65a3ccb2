// The application record all handlers are bound to, the caller's identity,
// and the three response forms: plain-text errors, JSON and HTML pages.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "json/json.h"

namespace pg {
class Pool;
}
class Auth;

using http::Request;
using http::ResponseWriter;
using http::Task;

// The caller: all three texts non-empty for a signed-in caller; the zero
// User (all empty) means no caller.
struct User {
  std::string Sub;
  std::string Email;
  std::string Name;
};

// Parsed page templates, each named by its file's base name ("home.html").
class Templates {
 public:
  // Parses every templates/*.html below dir. Returns "" or the error text.
  std::string parseGlob(const std::string& dir);
  // Expands name with the page data; false when missing or failing.
  bool execute(const std::string& name, const std::map<std::string, std::string>& values,
               const std::map<std::string, bool>& flags, std::string& out) const;
  bool has(const std::string& name) const;

 private:
  std::map<std::string, std::string> keys_;  // base name -> cache key
};

// Page data: text values and flags by key.
struct PageData {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
};

struct App {
  pg::Pool* db = nullptr;
  Auth* auth = nullptr;
  Templates* templates = nullptr;
  std::string storageDir;
  bool devMode = false;

  Task<void> handleHome(ResponseWriter& w, Request& r);
  Task<void> handleDashboard(ResponseWriter& w, Request& r);
  Task<void> handleSkills(ResponseWriter& w, Request& r);
  Task<void> handlePurchase(ResponseWriter& w, Request& r);
  Task<void> handleMySkills(ResponseWriter& w, Request& r);
  Task<void> handleMeAPI(ResponseWriter& w, Request& r);
  Task<void> handleSkillsAPI(ResponseWriter& w, Request& r);
  Task<void> handleUploadAPI(ResponseWriter& w, Request& r);
  Task<void> handlePurchaseAPI(ResponseWriter& w, Request& r);
  Task<void> handleMySkillsAPI(ResponseWriter& w, Request& r);
  Task<void> handleDownload(ResponseWriter& w, Request& r);
  Task<void> handleCatalogueAPI(ResponseWriter& w, Request& r);
  Task<void> handleCatalogueSkillAPI(ResponseWriter& w, Request& r);

  Task<void> render(ResponseWriter& w, const std::string& name, const PageData& data);
};

// Completes or removes uploads a crash left pending in the storage directory.
void recoverPendingUploads(pg::Pool& db, const std::string& storageDir);

// Where request-scoped temporary files go: $TMPDIR, else /tmp.
std::string systemTempDir();

// Reads the whole file at path into out. Returns "" or the error: "open
// PATH: reason" or "read PATH: reason" (a directory fails the read with "is
// a directory" rather than reading as empty text).
std::string readWholeFile(const std::string& path, std::string& out);

// The plain-text error response: status code, message plus line feed.
Task<void> httpError(ResponseWriter& w, std::string_view msg, int code);

// Buffers of this size and more are mapped by malloc apart from its heaps,
// for each allocation afresh (fixed at start-up).
inline constexpr size_t kMallocMapThreshold = 256 * 1024;

// JSON response: Content-Type application/json, status, compact JSON and a
// line feed in one write. An unencodable payload sends the status alone.
Task<void> writeJSON(ResponseWriter& w, int code, const json::Value& payload);
// The same for a payload already encoded (without the line feed); nullopt
// means encoding failed.
Task<void> writeEncodedJSON(ResponseWriter& w, int code, std::optional<std::string> encoded);
// The same from the caller's buffer, which keeps it (with the line feed
// appended); null means encoding failed.
Task<void> writeEncodedJSONBuffer(ResponseWriter& w, int code, std::string* encoded);
