"""The router: redirects to cleaned paths and to subtree roots, how paths
are matched to routes, and the not-found answer."""

import html
import unittest

from harness import ServiceTest, request_bytes

NOT_FOUND = b"404 page not found\n"


def exchange(svc, method, target):
    """One request with Connection: close; returns (response, bytes after the head).
    The bytes after the head show whether a body was sent at all (HEAD included)."""
    headers = [("Connection", "close")] + ([("Content-Length", "0")] if method in ("POST", "PUT") else [])
    with svc.connection() as conn:
        conn.send(request_bytes(method, target, headers, host=f"127.0.0.1:{svc.port}"))
        return conn.response("HEAD"), conn.file.read()  # head only; the rest is read raw


class Redirects(ServiceTest):
    # (target as sent, Location expected)
    CASES = [
        ("//x", "/x"),
        ("/a/../b", "/b"),
        ("/../x", "/x"),
        ("/static/./a.css", "/static/a.css"),
        ("/dashboard/.", "/dashboard"),
        ("/a//b/", "/a/b/"),
        ("/a/./", "/a/"),
        ("//x?a=1&b=2", "/x?a=1&b=2"),
        ("/static/../api/me?q", "/api/me?q"),
        # Subtree roots without their slash, the query kept.
        ("/static", "/static/"),
        ("/uploads", "/uploads/"),
        ("/uploads?x=1", "/uploads/?x=1"),
        ("//static", "/static/"),
        # Escapes stay as they were sent: no second escaping of "%", and
        # escaped dots are no path elements.
        ("//a%20b", "/a%20b"),
        ("//a%25b", "/a%25b"),
        ("//x/%2e%2e/./y", "/x/%2e%2e/y"),
        ("/static/./caf%C3%A9.css", "/static/caf%C3%A9.css"),
    ]

    def test_get_has_html_link_body(self):
        for target, location in self.CASES:
            with self.subTest(target=target):
                r, rest = exchange(self.svc, "GET", target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header_all("Location"), [location])
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                # The link's address is HTML-escaped ("&" becomes "&amp;").
                expected = f'<a href="{html.escape(location)}">Moved Permanently</a>.\n\n'.encode()
                self.assertEqual(rest, expected)

    def test_head_and_other_methods_have_no_body(self):
        for method in ("HEAD", "POST", "PUT", "DELETE"):
            for target, location in (("//x", "/x"), ("/static", "/static/"), ("/a/../b?q=1", "/b?q=1")):
                with self.subTest(method=method, target=target):
                    r, rest = exchange(self.svc, method, target)
                    self.assertEqual(r.status, 301)
                    self.assertEqual(r.header("Location"), location)
                    self.assertEqual(rest, b"")
                    if method == "HEAD":
                        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                    else:
                        self.assertIsNone(r.header("Content-Type"))

    def test_redirects_come_before_the_guard(self):
        # No identity: the redirect still answers, and only the target meets the guard.
        for target, location in (("/uploads", "/uploads/"), ("//api/me", "/api/me"), ("/dashboard/.", "/dashboard"),
                                 ("/uploads/../uploads/1", "/uploads/1")):
            with self.subTest(target=target):
                r, _ = exchange(self.svc, "GET", target)
                self.assertEqual((r.status, r.header("Location")), (301, location))
                self.assertEqual(self.svc.get(location).status, 401)


class Matching(ServiceTest):
    def test_not_found_answer(self):
        for method, target in (("GET", "/nothing-here"), ("POST", "/nothing-here"), ("GET", "/dashboard/"),
                               ("GET", "/api/skills/"), ("GET", "/api/me/"), ("GET", "/api"),
                               ("GET", "/x/%2e%2e/api/me"), ("GET", "/api%2fme"), ("GET", "/DASHBOARD")):
            with self.subTest(method=method, target=target):
                r = self.svc.request(method, target, user="alice")
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, NOT_FOUND)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual(r.header("Content-Length"), "19")

    def test_unknown_paths_pass_no_guard(self):
        # Without identity: 404, not 401; with identity: nobody is recorded.
        self.assertEqual(self.svc.get("/nothing-here").status, 404)
        self.assertEqual(self.svc.get("/dashboard/", user="wanderer").status, 404)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users WHERE sub = 'wanderer'"), [["0"]])

    def test_escaped_letters_match_their_route(self):
        plain = self.svc.get("/dashboard", user="alice")
        escaped = self.svc.get("/dash%62oard", user="alice")
        self.assertEqual(plain.status, 200)
        self.assertEqual((escaped.status, escaped.header("Content-Type")), (200, "text/html; charset=utf-8"))
        self.assertEqual(self.svc.get("/dash%62oard").status, 401)
        self.assertEqual(self.svc.get("/api/%6De", user="alice").json()["sub"], "alice")

    def test_router_refuses_no_method(self):
        get = self.svc.get("/api/me", user="alice")
        for method in ("POST", "DELETE", "PUT", "PATCH", "BREW"):
            with self.subTest(method=method):
                r = self.svc.request(method, "/api/me", user="alice")
                self.assertEqual((r.status, r.body), (200, get.body))
        page = self.svc.get("/dashboard", user="alice")
        deleted = self.svc.request("DELETE", "/dashboard", user="alice")
        self.assertEqual((deleted.status, deleted.header("Content-Type")), (200, page.header("Content-Type")))

    def test_subtrees(self):
        # /static/ reaches the file server, unguarded; /uploads/ and below are guarded.
        css = self.svc.get("/static/app.css")
        self.assertEqual(css.status, 200)
        self.assertEqual(self.svc.get("/static/no-such-file.css").body, NOT_FOUND)
        for target in ("/uploads/", "/uploads/1", "/uploads/a/b"):
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual((r.status, r.body), (401, b"unauthorized\n"))


if __name__ == "__main__":
    unittest.main()
