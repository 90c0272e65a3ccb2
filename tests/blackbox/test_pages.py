"""The five pages: titles, access, methods, development mode, and a template
set that lacks one page."""

import os
import re
import unittest

from harness import REPO, BASE_URL, Service, ServiceTest, no_db

PAGES = [
    ("/dashboard", "Dashboard"),
    ("/skills", "Browse Skills"),
    ("/purchase", "Purchase Complete"),
    ("/my-skills", "My Skills"),
]


def title_of(body):
    m = re.search(rb"<title>(.*?)</title>", body, re.S)
    return m.group(1).decode() if m else None


class Pages(ServiceTest):
    def test_home_is_open_and_only_at_root(self):
        r = self.svc.get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIn("LLM Skill Marketplace", title_of(r.body))
        self.assertEqual(self.svc.get("/?x=1").status, 200)
        for path in ("/index.html", "/favicon.ico", "/dashboard/", "/nothing"):
            with self.subTest(path=path):
                r = self.svc.get(path)
                self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))

    def test_private_pages_need_identity(self):
        for path, _ in PAGES:
            with self.subTest(path=path):
                r = self.svc.get(path)
                self.assertEqual((r.status, r.body), (401, b"unauthorized\n"))

    def test_titles_and_any_method(self):
        for path, title in PAGES:
            for method in ("GET", "POST", "DELETE"):
                with self.subTest(path=path, method=method):
                    r = self.svc.request(method, path, user="pageuser")
                    self.assertEqual(r.status, 200)
                    self.assertIn(title, title_of(r.body))
        # Every signed-in page request records the caller.
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users WHERE sub = 'pageuser'"), [["1"]])

    def test_head_sends_headers_only(self):
        r = self.svc.request("HEAD", "/skills", user="pageuser")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.body, b"")

    def test_dashboard_shows_the_callers_email_escaped(self):
        r = self.svc.get("/dashboard", user={"X-Authentik-Uid": "u1", "X-Authentik-Email": "a<b>&\"c@example.com"})
        self.assertIn(b"a&lt;b&gt;&amp;&quot;c@example.com", r.body.replace(b"&#34;", b"&quot;"))
        self.assertNotIn(b"a<b>", r.body)
        # Without an e-mail header the e-mail is the subject.
        r = self.svc.get("/dashboard", user={"X-Authentik-Uid": "only-sub-user"})
        self.assertIn(b"only-sub-user", r.body)

    def test_no_dev_mark_outside_development_mode(self):
        plain = self.svc.get("/").body
        dev = Service(dev_mode=True)
        try:
            devpage = dev.get("/").body
        finally:
            dev.close()
        self.assertNotEqual(plain, devpage)
        self.assertGreater(len(devpage), len(plain))
        # The difference is the banner, shown only in development mode.
        self.assertNotIn(b'id="dev-banner"', plain)
        self.assertNotIn(b"Development mode", plain)
        self.assertIn(b'id="dev-banner"', devpage)
        self.assertIn(b"Development mode", devpage)


class MissingTemplate(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()

    def test_service_starts_and_only_that_page_fails(self):
        def setup(wd):
            os.mkdir(os.path.join(wd, "templates"))
            for name in os.listdir(os.path.join(REPO, "templates")):
                if name != "my_skills.html":
                    os.symlink(os.path.join(REPO, "templates", name), os.path.join(wd, "templates", name))
        svc = Service(link=("db", "static"), workdir_setup=setup)
        try:
            r = svc.get("/my-skills", user="t")
            self.assertEqual((r.status, r.body), (500, b"template rendering failed\n"))
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            for path, _ in PAGES[:3]:
                self.assertEqual(svc.get(path, user="t").status, 200, path)
        finally:
            svc.close()


if __name__ == "__main__":
    unittest.main()
