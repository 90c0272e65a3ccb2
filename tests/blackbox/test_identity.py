"""The caller's identity from the proxy's headers, the guard's refusal,
the users table it keeps, development mode, the trusted-proxy list and
/api/me with its JSON escaping."""

import json
import re
import threading
import unittest

from harness import BASE_URL, LOG_LINE, Service, ServiceTest, no_db

UNAUTHORIZED = b"unauthorized\n"
DEV_SUB, DEV_NAME = "demo-user-001", "Demo User"
# Domains reserved for documentation and examples.
DOC_EMAIL = re.compile(r"^[^@\s]+@(?:(?:[a-z0-9-]+\.)*example\.(?:com|net|org)|(?:[a-z0-9-]+\.)+example)$", re.I)


def me_body(sub, email, name):
    """The exact /api/me body for ASCII texts: compact, keys in byte order."""
    return (json.dumps({"email": email, "name": name, "sub": sub}, separators=(",", ":")) + "\n").encode()


class IdentityCheck:
    def assert_user(self, resp, sub, email, name):
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        self.assertEqual(resp.body, me_body(sub, email, name))

    def assert_refused(self, resp):
        self.assertEqual(resp.status, 401, resp)
        self.assertEqual(resp.body, UNAUTHORIZED)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")


class IdentityFromHeaders(IdentityCheck, ServiceTest):
    UID, FWD_USER, EMAIL, NAME, PREF = ("X-Authentik-Uid", "X-Forwarded-User", "X-Authentik-Email",
                                        "X-Authentik-Name", "X-Forwarded-Preferred-Username")
    # (label, headers, (sub, email, name) or None for 401)
    CASES = [
        ("all three", [(UID, "u1"), (EMAIL, "u1@example.com"), (NAME, "User One")],
         ("u1", "u1@example.com", "User One")),
        ("forwarded user only", [(FWD_USER, "alice")], ("alice", "alice", "alice")),
        ("blank uid falls to forwarded user", [(UID, "   "), (FWD_USER, "bob")], ("bob", "bob", "bob")),
        ("uid wins over forwarded user", [(UID, "uid"), (FWD_USER, "fwd")], ("uid", "uid", "uid")),
        ("preferred username, no email", [(UID, "u4"), (PREF, "pref4")], ("u4", "u4", "pref4")),
        ("name falls back to email", [(UID, "u5"), (EMAIL, "e5@example.org")],
         ("u5", "e5@example.org", "e5@example.org")),
        ("blank name falls to preferred", [(UID, "u6"), (NAME, " \t "), (PREF, "pref6")], ("u6", "u6", "pref6")),
        ("name wins over preferred", [(UID, "u7"), (NAME, "Name7"), (PREF, "pref7")], ("u7", "u7", "Name7")),
        ("blank email falls back to sub", [(UID, "u8"), (EMAIL, "  ")], ("u8", "u8", "u8")),
        ("values trimmed, inner blanks kept", [(UID, " u9\t"), (EMAIL, "\t e9@example.net "), (NAME, "  N  M  ")],
         ("u9", "e9@example.net", "N  M")),
        ("Unicode white space trimmed", [(UID, "\u00a0u10\u3000")], ("u10", "u10", "u10")),
        ("names in any letter case", [("x-authentik-uid", "u11"), ("X-AUTHENTIK-EMAIL", "e11"),
                                      ("x-Authentik-NAME", "n11")], ("u11", "e11", "n11")),
        ("repeated header: first value", [(UID, "first"), (UID, "second"), (NAME, "n1"), (NAME, "n2")],
         ("first", "first", "n1")),
        ("repeated header: blank first value counts", [(UID, " "), (UID, "second")], None),
        ("repeated header: blank first, then forwarded user", [(UID, ""), (UID, "second"), (FWD_USER, "fwd")],
         ("fwd", "fwd", "fwd")),
        ("no headers", [], None),
        ("email and name without subject", [(EMAIL, "x@example.com"), (NAME, "X"), (PREF, "x")], None),
        ("empty uid", [(UID, "")], None),
        ("white-space uid", [(UID, " \t ")], None),
        ("only Unicode white space", [(UID, "\u00a0"), (FWD_USER, "\u2003")], None),
        ("blank forwarded user", [(FWD_USER, "  ")], None),
    ]

    def test_identity_table(self):
        for label, headers, expect in self.CASES:
            with self.subTest(label):
                r = self.svc.get("/api/me", headers=headers)
                if expect is None:
                    self.assert_refused(r)
                else:
                    self.assert_user(r, *expect)

    def test_me_answers_any_method(self):
        headers = [("X-Authentik-Uid", "anymethod")]
        expected = me_body("anymethod", "anymethod", "anymethod")
        for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "REPORT"):
            with self.subTest(method=method):
                self.assert_user(self.svc.request(method, "/api/me", headers=headers), "anymethod", "anymethod", "anymethod")
        head = self.svc.request("HEAD", "/api/me", headers=headers)
        self.assertEqual((head.status, head.header("Content-Type"), head.body), (200, "application/json", b""))
        self.assertEqual(head.header("Content-Length"), str(len(expected)))

    def test_json_escaping(self):
        # Values go out in e-mail and name; header values can carry any byte
        # from 0x80 up and the tab, the one control byte a header may hold.
        cases = [
            ("markup", b"<b>&amp;</b>", b"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"),
            ("line separators", "x\u2028y\u2029z".encode(), b"x\\u2028y\\u2029z"),
            ("quote and backslash", b'say "hi" \\ bye', b'say \\"hi\\" \\\\ bye'),
            ("tab", b"a\tb", b"a\\tb"),
            ("invalid UTF-8 bytes", b"a\xffb\xfe", b"a\\ufffdb\\ufffd"),
            ("Latin-1 byte then UTF-8", b"\xe9t\xc3\xa9", b"\\ufffdt\xc3\xa9"),
            ("encoded surrogate", b"s\xed\xa0\x80", b"s\\ufffd\\ufffd\\ufffd"),
            ("cut sequences: one replacement per byte", b"a\xe2\x82b\xf0\x9f\x98c\xc3",
             b"a\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffdc\\ufffd"),
            ("other characters unchanged", "/caf\u00e9 \u65e5\u672c \U0001F600 a\u0085\u00a0b".encode(),
             "/caf\u00e9 \u65e5\u672c \U0001F600 a\u0085\u00a0b".encode()),
        ]
        for label, value, escaped in cases:
            with self.subTest(label):
                r = self.svc.get("/api/me", headers=[("X-Authentik-Uid", "esc"), ("X-Authentik-Email", value),
                                                   ("X-Authentik-Name", value)])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b'{"email":"' + escaped + b'","name":"' + escaped + b'","sub":"esc"}\n')

    def test_cut_multibyte_sequences_are_replaced(self):
        # A cut sequence becomes one or more replacement characters (the
        # count is left open), never raw bytes: the body decodes as UTF-8.
        for value in (b"x\xe2\x80y", b"x\xf0\x9f\x98y", b"x\xc3", b"x\xe2\x80\xe2\x80y"):
            with self.subTest(value=value):
                r = self.svc.get("/api/me", headers=[("X-Authentik-Uid", "cut"), ("X-Authentik-Email", value)])
                self.assertEqual(r.status, 200)
                email = json.loads(r.body)["email"]
                self.assertRegex(email, r"^x\ufffd+y?$")

    def test_sub_is_escaped_too(self):
        r = self.svc.get("/api/me", headers=[("X-Authentik-Uid", b"<\xff>")])
        self.assertEqual(r.body, b'{"email":"\\u003c\\ufffd\\u003e","name":"\\u003c\\ufffd\\u003e",'
                                 b'"sub":"\\u003c\\ufffd\\u003e"}\n')


class UsersTable(IdentityCheck, ServiceTest):
    def row(self, sub):
        return self.svc.sql(f"SELECT email, name FROM users WHERE sub = '{sub}'")

    def version(self, sub):
        return self.svc.sql(f"SELECT xmin::text, ctid::text FROM users WHERE sub = '{sub}'")

    def test_first_request_records_and_later_ones_overwrite(self):
        steps = [
            ({"X-Authentik-Uid": "carol", "X-Authentik-Email": "c1@example.com", "X-Authentik-Name": "Carol"},
             [["c1@example.com", "Carol"]]),
            ({"X-Authentik-Uid": "carol", "X-Authentik-Email": "c2@example.com", "X-Authentik-Name": "Carol"},
             [["c2@example.com", "Carol"]]),
            ({"X-Authentik-Uid": "carol", "X-Authentik-Email": "c2@example.com", "X-Authentik-Name": "Caroline"},
             [["c2@example.com", "Caroline"]]),
            # Fallbacks are what gets stored.
            ({"X-Authentik-Uid": "carol"}, [["carol", "carol"]]),
        ]
        for headers, row in steps:
            with self.subTest(headers=headers):
                self.assertEqual(self.svc.get("/api/me", user=headers).status, 200)
                self.assertEqual(self.row("carol"), row)

    def test_unchanged_identity_leaves_the_row_alone(self):
        who = {"X-Authentik-Uid": "steady", "X-Authentik-Email": "s@example.com", "X-Authentik-Name": "Steady"}
        self.assertEqual(self.svc.get("/api/me", user=who).status, 200)
        first = self.version("steady")
        for _ in range(3):
            self.assertEqual(self.svc.get("/api/me", user=who).status, 200)
        self.assertEqual(self.version("steady"), first)
        self.svc.get("/api/me", user={**who, "X-Authentik-Name": "Changed"})
        self.assertNotEqual(self.version("steady"), first)

    def test_refused_and_unguarded_requests_record_nobody(self):
        self.assert_refused(self.svc.get("/api/me", user={"X-Authentik-Email": "ghost@example.com"}))
        self.assertEqual(self.svc.get("/nothing-here", user="ghost").status, 404)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users WHERE sub = 'ghost' OR email LIKE 'ghost%'"),
                         [["0"]])

    def test_concurrent_first_requests_leave_one_row(self):
        n = 20
        barrier = threading.Barrier(n)
        results = [None] * n

        def one(i):
            try:
                barrier.wait(timeout=10)
                results[i] = self.svc.get("/api/me", headers=[("X-Authentik-Uid", "crowd"),
                                                            ("X-Authentik-Email", "crowd@example.com")]).status
            except Exception as e:  # reported through results
                results[i] = repr(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        self.assertEqual(results, [200] * n)
        self.assertEqual(self.svc.sql("SELECT count(*), min(email) FROM users WHERE sub = 'crowd'"),
                         [["1", "crowd@example.com"]])


class FailedUpsert(IdentityCheck, ServiceTest):
    def test_request_goes_on_without_the_table(self):
        self.svc.sql("ALTER TABLE users RENAME TO users_away")
        try:
            self.assert_user(self.svc.get("/api/me", headers=[("X-Authentik-Uid", "homeless")]),
                             "homeless", "homeless", "homeless")
        finally:
            self.svc.sql("ALTER TABLE users_away RENAME TO users")
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users"), [["0"]])
        self.assertFalse([m for m in self.svc.messages() if not m.startswith(("server listening", "method="))])


class DevelopmentMode(ServiceTest):
    # An untrusting proxy list changes nothing in development mode.
    service_kwargs = {"dev_mode": True, "env": {"TRUSTED_PROXIES": "10.0.0.0/8"}}

    def test_every_request_is_the_demo_user(self):
        cases = [
            ("no headers", "GET", []),
            ("identity headers ignored", "GET", [("X-Authentik-Uid", "mallory"), ("X-Authentik-Email", "m@x"),
                                                 ("X-Authentik-Name", "Mallory")]),
            ("forwarded user ignored", "POST", [("X-Forwarded-User", "mallory")]),
        ]
        bodies = set()
        for label, method, headers in cases:
            with self.subTest(label):
                r = self.svc.request(method, "/api/me", headers=headers)
                self.assertEqual(r.status, 200)
                me = r.json()
                self.assertEqual(list(me), ["email", "name", "sub"])
                self.assertEqual((me["sub"], me["name"]), (DEV_SUB, DEV_NAME))
                self.assertRegex(me["email"], DOC_EMAIL)
                bodies.add(r.body)
        self.assertEqual(len(bodies), 1, "the demo e-mail address is fixed")
        email = json.loads(bodies.pop())["email"]
        self.assertEqual(self.svc.sql("SELECT sub, email, name FROM users"), [[DEV_SUB, email, DEV_NAME]])

    def test_guarded_pages_open_without_headers(self):
        self.assertEqual(self.svc.get("/dashboard").status, 200)


class TrustedProxies(IdentityCheck, unittest.TestCase):
    WHO = [("X-Authentik-Uid", "proxied"), ("X-Authentik-Email", "p@example.com"), ("X-Authentik-Name", "P")]
    V4, V6 = ("127.0.0.1", None), ("::1", None)

    @staticmethod
    def v4_from(source):
        return ("127.0.0.1", source)

    def setUp(self):
        if not BASE_URL:
            no_db()

    def test_identity_only_from_trusted_peers(self):
        # TRUSTED_PROXIES value (None: unset) -> [(server address, client address, identity accepted)]
        cases = [
            (None, [(self.V4, True), (self.v4_from("127.0.0.5"), True), (self.V6, True)]),
            ("", [(self.V4, True), (self.V6, True)]),
            ("10.0.0.0/8", [(self.V4, False), (self.V6, False)]),
            ("127.0.0.1", [(self.V4, True), (self.v4_from("127.0.0.5"), False), (self.V6, False)]),
            ("::1/128", [(self.V6, True), (self.V4, False)]),
            ("10.0.0.0/8,127.0.0.4/30", [(self.v4_from("127.0.0.5"), True), (self.v4_from("127.0.0.7"), True),
                                         (self.v4_from("127.0.0.8"), False), (self.V4, False)]),
        ]
        for setting, peers in cases:
            svc = Service(env={"TRUSTED_PROXIES": setting})
            try:
                for (dest, source), accepted in peers:
                    with self.subTest(setting=setting, dest=dest, source=source):
                        r = svc.get("/api/me", headers=self.WHO, address=dest, source=source)
                        if accepted:
                            self.assert_user(r, "proxied", "p@example.com", "P")
                        else:
                            self.assert_refused(r)
                recorded = svc.sql("SELECT count(*) FROM users")[0][0]
                self.assertEqual(recorded, "1" if any(ok for _, ok in peers) else "0")
            finally:
                svc.close()

    def test_unparsable_setting_ends_start_up(self):
        for setting in ("bogus", "10.0.0.0/33", "127.0.0.256", "::1/129", "127.0.0.1,nonsense", "10.0.0.0/"):
            with self.subTest(setting=setting):
                svc = Service(start=False, env={"TRUSTED_PROXIES": setting})
                try:
                    svc.start(wait=False)
                    self.assertEqual(svc.wait_exit(), 1)
                    self.assertEqual(len(svc.lines), 1, svc.lines)
                    m = LOG_LINE.match(svc.lines[0])
                    self.assertIsNotNone(m, svc.lines[0])
                    self.assertTrue(m.group(1).startswith("load config: "), svc.lines[0])
                finally:
                    svc.close()


if __name__ == "__main__":
    unittest.main()
