// The application record all handlers are bound to (main.cpp has the route
// table). The answers' forms are in respond.h, the caller in auth.h.
#pragma once
#include <string>

#include "respond.h"

namespace pg {
class Pool;
}
class Auth;
class Templates;

struct App {
  pg::Pool* db = nullptr;
  Auth* auth = nullptr;
  Templates* templates = nullptr;
  std::string storageDir;
  bool devMode = false;

  // The pages (pages.cpp).
  Task<void> handleHome(ResponseWriter& w, Request& r);
  Task<void> handleDashboard(ResponseWriter& w, Request& r);
  Task<void> handleSkills(ResponseWriter& w, Request& r);
  Task<void> handlePurchase(ResponseWriter& w, Request& r);
  Task<void> handleMySkills(ResponseWriter& w, Request& r);
  // The JSON API.
  Task<void> handleMeAPI(ResponseWriter& w, Request& r);              // auth.cpp
  Task<void> handleSkillsAPI(ResponseWriter& w, Request& r);          // catalogue.cpp
  Task<void> handleUploadAPI(ResponseWriter& w, Request& r);          // upload.cpp
  Task<void> handlePurchaseAPI(ResponseWriter& w, Request& r);        // purchases.cpp
  Task<void> handleMySkillsAPI(ResponseWriter& w, Request& r);        // purchases.cpp
  Task<void> handleCatalogueAPI(ResponseWriter& w, Request& r);       // catalogue_search.cpp
  Task<void> handleCatalogueSkillAPI(ResponseWriter& w, Request& r);  // catalogue_search.cpp
  // GET /uploads/<id> (download.cpp).
  Task<void> handleDownload(ResponseWriter& w, Request& r);
};
