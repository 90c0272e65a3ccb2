// The five HTML pages. They read nothing but the path (home) and the caller
// (dashboard); everything else on a page is the template's own.
#include "app.h"
#include "auth.h"
#include "respond.h"
#include "templates.h"

Task<void> App::handleHome(ResponseWriter& w, Request& r) {
  if (r.path != "/") {
    co_await notFound(w);
    co_return;
  }
  PageData d;
  d.values["Title"] = "LLM Skill Marketplace";
  d.flags["DevMode"] = devMode;
  co_await render(w, templates, "home.html", d);
}

Task<void> App::handleDashboard(ResponseWriter& w, Request& r) {
  User u = MustUserFromContext(*r.ctx);
  PageData d;
  d.values["Title"] = "Dashboard";
  d.values["UserEmail"] = u.Email;
  co_await render(w, templates, "dashboard.html", d);
}

Task<void> App::handleSkills(ResponseWriter& w, Request& r) {
  PageData d;
  d.values["Title"] = "Browse Skills";
  co_await render(w, templates, "skills.html", d);
}

Task<void> App::handlePurchase(ResponseWriter& w, Request& r) {
  PageData d;
  d.values["Title"] = "Purchase Complete";
  co_await render(w, templates, "purchase.html", d);
}

Task<void> App::handleMySkills(ResponseWriter& w, Request& r) {
  PageData d;
  d.values["Title"] = "My Skills";
  co_await render(w, templates, "my_skills.html", d);
}
