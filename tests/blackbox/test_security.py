"""Hostile input from clients: identity headers from peers that are not the
proxy, unsafe requests sent by pages of other origins, paths that try to
leave the static tree or the store, injection payloads in every stored text,
id spellings that try to reach a skill the caller has not bought, the
internal columns that must never leave the service, and the headers that
keep browsers from framing pages or running uploaded markup."""

import json
import os
import unittest
import urllib.parse
import uuid

from harness import LOG_LINE, Service, ServiceTest, identity, multipart


def exchange(svc, target, headers=()):
    """One GET with a raw target (bytes or str), sent exactly as given; returns
    the parsed response, or None when the server closed without one."""
    try:
        return svc.get(target, headers=headers, host="127.0.0.1", timeout=10)
    except (ConnectionResetError, BrokenPipeError):
        return None


def follow(svc, target, headers=(), hops=3):
    """The answers along a chain of redirects, starting with target's."""
    out = []
    current = target.encode("utf-8") if isinstance(target, str) else target
    for _ in range(hops + 1):
        r = exchange(svc, current, headers)
        out.append((current, r))
        if r is None or r.status not in (301, 302, 307, 308) or not r.header("Location"):
            break
        base = current.decode("latin-1")
        if not base.startswith("/"):  # an absolute-form target: resolve against its own path
            base = urllib.parse.urlsplit(base).path or "/"
        nxt = urllib.parse.urljoin("http://h" + base, r.header("Location"))
        parts = urllib.parse.urlsplit(nxt)
        current = (parts.path + ("?" + parts.query if parts.query else "")).encode("latin-1")
    return out


def whole(r):
    """Status line, headers and body of a response as one bytes value."""
    return b"" if r is None else r.raw_head + r.body


class UntrustedPeer(ServiceTest):
    """The proxy is elsewhere: identity headers from loopback are the client's own."""
    service_kwargs = {"env": {"TRUSTED_PROXIES": "10.9.9.9"}}

    def test_identity_headers_are_ignored(self):
        body, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                [("skill_file", "a.md", b"x")])
        headers = [
            identity("mallory"),
            {"X-Forwarded-User": "mallory", "X-Forwarded-Preferred-Username": "mallory"},
            {**identity("mallory"), "X-Forwarded-For": "10.9.9.9", "X-Real-Ip": "10.9.9.9"},
        ]
        routes = [("GET", "/api/me", {}, b""), ("GET", "/dashboard", {}, b""), ("GET", "/uploads/1", {}, b""),
                  ("POST", "/api/upload", {"Content-Type": ctype}, body)]
        for who in headers:
            for method, target, extra, data in routes:
                with self.subTest(target=target, headers=sorted(who)):
                    r = self.svc.request(method, target, headers={**who, **extra}, body=data)
                    self.assertEqual((r.status, r.body), (401, b"unauthorized\n"), r)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users"), [["0"]])
        self.assertEqual(self.svc.sql("SELECT count(*) FROM skills"), [["0"]])

    def test_development_mode_still_signs_in_the_demo_user(self):
        svc = Service(dev_mode=True, env={"TRUSTED_PROXIES": "10.9.9.9"})
        try:
            r = svc.get("/api/me", headers=identity("mallory"))
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["sub"], "demo-user-001")
        finally:
            svc.close()


REFUSED = (403, b"cross-origin request refused\n")


class CrossOriginRequests(ServiceTest):
    """Unsafe requests as browsers send them from pages of this and of other
    origins. The identity headers stand for the proxy, which adds them to
    whatever the signed-in browser sends."""
    service_kwargs = {"env": {"ALLOWED_ORIGINS": " https://a.example.org , http://[::1]:9000/"}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = cls.svc.upload("seller")
        assert r.status == 201, r
        cls.skill_id = r.json()["id"]

    def origin_cases(self):
        own = f"http://127.0.0.1:{self.svc.port}"
        # (headers, refused)
        return [
            ([], False),
            ([("Sec-Fetch-Site", "same-origin")], False),
            ([("Sec-Fetch-Site", "none")], False),
            ([("Sec-Fetch-Site", "same-site")], True),
            ([("Sec-Fetch-Site", "cross-site")], True),
            ([("Sec-Fetch-Site", "")], True),
            ([("Sec-Fetch-Site", "same-origin"), ("Origin", "http://evil.example")], False),
            ([("Sec-Fetch-Site", "cross-site"), ("Origin", own)], True),
            ([("Sec-Fetch-Site", "cross-site"), ("Origin", "https://a.example.org")], False),
            ([("Origin", own)], False),
            ([("Origin", own.upper())], False),
            ([("Origin", "http://127.0.0.1")], True),
            ([("Origin", f"http://127.0.0.1:{self.svc.port + 1}")], True),
            ([("Origin", f"https://127.0.0.1:{self.svc.port}")], False),
            ([("Origin", f"http://localhost:{self.svc.port}")], True),
            ([("Origin", f"{own}/dashboard")], True),
            ([("Origin", f"http://user@127.0.0.1:{self.svc.port}")], True),
            ([("Origin", "null")], True),
            ([("Origin", "")], True),
            ([("Origin", f"file://127.0.0.1:{self.svc.port}")], True),
            ([("Origin", "https://a.example.org")], False),
            ([("Origin", "https://A.example.org:443")], False),
            ([("Origin", "http://a.example.org")], True),
            ([("Origin", "https://a.example.org:8443")], True),
            ([("Origin", "https://b.example.org")], True),
            ([("Origin", "https://evil.a.example.org")], True),
            ([("Origin", "http://[::1]:9000")], False),
            ([("Origin", "http://[0:0::1]:9000")], False),
            ([("Origin", "http://[::1]:9001")], True),
        ]

    def test_purchases_by_origin(self):
        for i, (headers, refused) in enumerate(self.origin_cases()):
            buyer = f"buyer-{i}"
            with self.subTest(headers=headers):
                r = self.svc.request("POST", "/api/purchase", user=buyer, body=f"skill_id={self.skill_id}",
                                     headers=[("Content-Type", "application/x-www-form-urlencoded"), *headers])
                rows = self.svc.sql(f"SELECT (SELECT count(*) FROM users WHERE sub = '{buyer}'),"
                                    f" (SELECT count(*) FROM purchases WHERE buyer_sub = '{buyer}')")
                if refused:
                    self.assertEqual((r.status, r.body), REFUSED, r)
                    self.assertEqual(rows, [["0", "0"]], "a refused request writes nothing")
                else:
                    self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'), r)
                    self.assertEqual(rows, [["1", "1"]])

    def test_host_without_or_with_default_port(self):
        # What a proxy in front forwards: the browser's own Host and Origin.
        cases = [
            ("shop.example.org", "https://shop.example.org", False),
            ("shop.example.org:443", "https://shop.example.org", False),
            ("SHOP.example.org", "https://shop.example.org", False),
            ("shop.example.org", "http://shop.example.org", False),
            ("shop.example.org", "http://shop.example.org:8080", True),
            ("shop.example.org:8443", "https://shop.example.org", True),
            ("[::1]:8080", "http://[::1]:8080", False),
            ("[::1]", "http://[::1]:8080", True),
        ]
        for host, origin, refused in cases:
            with self.subTest(host=host, origin=origin):
                r = self.svc.request("POST", "/api/me", user="host-check", headers=[("Origin", origin)], host=host)
                self.assertEqual(r.status, 403 if refused else 200, r)

    def test_upload_from_another_site_stores_nothing(self):
        body, ctype = multipart([("title", "Planted"), ("description", "D"), ("price_cents", "1")],
                                [("skill_file", "planted.md", b"planted")])
        for headers in ([("Sec-Fetch-Site", "cross-site")], [("Sec-Fetch-Site", "same-site")],
                        [("Origin", "null")]):
            with self.subTest(headers=headers):
                r = self.svc.request("POST", "/api/upload", user="planter", body=body,
                                     headers=[("Content-Type", ctype), *headers])
                self.assertEqual((r.status, r.body), REFUSED, r)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM skills WHERE title = 'Planted'"), [["0"]])
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users WHERE sub = 'planter'"), [["0"]])
        self.assertEqual([n for n in os.listdir(os.path.join(self.svc.workdir, "uploads")) if "planted" in n], [])

    def test_methods_and_routes(self):
        foreign = [("Sec-Fetch-Site", "cross-site"), ("Origin", "https://evil.example")]
        cases = [
            ("GET", "/api/me", 200), ("HEAD", "/api/me", 200), ("OPTIONS", "/api/me", 200),
            ("GET", "/dashboard", 200), ("GET", f"/uploads/{self.skill_id}", 403),
            ("POST", "/api/me", 403), ("PUT", "/api/me", 403), ("DELETE", "/api/me", 403),
            ("PATCH", "/api/me", 403), ("get", "/api/me", 403),
            ("POST", "/purchase", 403), ("POST", "/dashboard", 403), ("DELETE", f"/uploads/{self.skill_id}", 403),
            # Open routes hold nothing to forge.
            ("POST", "/", 200), ("POST", "/static/app.css", 200),
        ]
        start = len(self.svc.request_lines())
        for method, target, status in cases:
            with self.subTest(method=method, target=target):
                r = self.svc.request(method, target, user="visitor", headers=foreign)
                self.assertEqual(r.status, status, r)
                if status == 403 and method != "GET":
                    self.assertEqual(r.body, REFUSED[1])
        # Each refusal has its request line, as every answer does.
        lines = self.svc.wait_request_lines(start + len(cases))[start:]
        self.assertIn(f"method=DELETE path=/uploads/{self.skill_id} status=403", " | ".join(lines))
        self.assertTrue(any(ln.startswith("method=POST path=/purchase status=403 ") for ln in lines), lines)


class CrossOriginSettings(unittest.TestCase):
    def setUp(self):
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.close()

    def service(self, **kw):
        if not os.environ.get("TEST_DATABASE_URL"):
            self.skipTest("TEST_DATABASE_URL is not set")
        svc = Service(**kw)
        self.services.append(svc)
        return svc

    def test_development_mode_refuses_too(self):
        svc = self.service(dev_mode=True)
        body, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                [("skill_file", "a.md", b"x")])
        r = svc.request("POST", "/api/upload", headers=[("Content-Type", ctype), ("Sec-Fetch-Site", "cross-site")],
                        body=body)
        self.assertEqual((r.status, r.body), REFUSED, r)
        self.assertEqual(svc.sql("SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM skills)"), [["0", "0"]])
        r = svc.request("POST", "/api/upload", headers=[("Content-Type", ctype), ("Sec-Fetch-Site", "same-origin")],
                        body=body)
        self.assertEqual(r.status, 201, r)

    def test_invalid_entry_stops_the_start(self):
        for entry in ("a.example.org", "https://a.example.org/app", "ftp://a.example.org", "https://a.example.org:0",
                      "https://", "null"):
            with self.subTest(entry=entry):
                svc = self.service(start=False, env={"ALLOWED_ORIGINS": f"https://ok.example.org,{entry}"})
                svc.start(wait=False)
                self.assertEqual(svc.wait_exit(), 1)
                msg = LOG_LINE.match(svc.lines[-1]).group(1)
                self.assertEqual(msg, f'load config: invalid ALLOWED_ORIGINS entry "{entry}"')


PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
}


class BrowserHardening(ServiceTest):
    """The headers that keep pages out of other sites' frames and keep
    uploaded markup from running on the service's origin."""

    def test_every_page_forbids_framing_and_foreign_content(self):
        for method in ("GET", "HEAD"):
            for target in ("/", "/dashboard", "/skills", "/purchase?skill_id=1", "/my-skills"):
                with self.subTest(method=method, target=target):
                    r = self.svc.request(method, target, user="viewer")
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual({k: r.header_all(k) for k in PAGE_HEADERS},
                                     {k: [v] for k, v in PAGE_HEADERS.items()})

    def test_uploaded_markup_is_sandboxed(self):
        markup = [("page.html", b"<script>document.title='ran'</script>"),
                  ("image.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'),
                  ("noext", b"<html><script>alert(1)</script>")]
        for name, content in markup:
            with self.subTest(name=name):
                r = self.svc.upload("markup-owner", filename=name, content=content)
                self.assertEqual(r.status, 201, r)
                sid = r.json()["id"]
                for extra in ({}, {"Range": "bytes=0-5"}):
                    got = self.svc.get(f"/uploads/{sid}", user="markup-owner", headers=extra)
                    self.assertIn(got.status, (200, 206), got)
                    self.assertEqual(got.header_all("Content-Security-Policy"), ["sandbox"])
                    self.assertEqual(got.header_all("X-Content-Type-Options"), ["nosniff"])
                    self.assertEqual(got.header("Content-Disposition"), f'attachment; filename="skill_{sid}"')

    def test_static_files_are_not_sniffed(self):
        for target in ("/static/app.css", "/static/app.js", "/static/favicon.svg", "/static/"):
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header_all("X-Content-Type-Options"), ["nosniff"])


class PathEscapes(ServiceTest):
    """A static tree and a store of their own, each with a marker file just outside it."""
    MARK_TOP = "TOP-SECRET-" + uuid.uuid4().hex
    MARK_STORE = "STORE-SECRET-" + uuid.uuid4().hex

    @classmethod
    def setUpClass(cls):
        def setup(wd):
            os.makedirs(os.path.join(wd, "static", "sub"))
            with open(os.path.join(wd, "static", "app.css"), "w") as f:
                f.write("body{}\n")
            with open(os.path.join(wd, "static", "sub", "inner.css"), "w") as f:
                f.write("p{}\n")
            with open(os.path.join(wd, "secret.txt"), "w") as f:
                f.write(cls.MARK_TOP + "\n")
            os.makedirs(os.path.join(wd, "vault", "store"))
            with open(os.path.join(wd, "vault", "secret.txt"), "w") as f:
                f.write(cls.MARK_STORE + "\n")
        cls.service_kwargs = {"link": ("db", "templates"), "workdir_setup": setup,
                              "env": {"STORAGE_DIR": "vault/store"}}
        super().setUpClass()
        with open(os.path.join(cls.svc.workdir, "db", "schema.sql"), "rb") as f:
            cls.schema_lines = [ln.strip() for ln in f.read().splitlines() if len(ln.strip()) > 20]
        r = cls.svc.upload("owner", content=b"owned file\n")
        assert r.status == 201, r
        cls.skill_id = r.json()["id"]

    def spellings(self, name):
        """Ways of writing "../<name>" (and deeper) after a route prefix."""
        return [
            f"../{name}", f"%2e%2e/{name}", f"%2E%2E/{name}", f"%2e%2E/{name}", f".%2e/{name}", f"%2e./{name}",
            f"..%2f{name}", f"..%2F{name}", f"%2e%2e%2f{name}", f"%2e%2e%2F{name}", f"%2f..%2f{name}",
            f"%252e%252e/{name}", f"%252e%252e%252f{name}", f"..%252f{name}",
            f"..\\{name}", f"..%5c{name}", f"%2e%2e%5c{name}", f"..%5C..%5C{name}",
            f"..%00/{name}", f"%00../{name}", f"../{name}%00", f"../{name}%00.css",
            f"%c0%ae%c0%ae/{name}", f"%c0%ae%c0%ae%c0%af{name}", f"%e0%80%ae%e0%80%ae/{name}",
            f"%ef%bc%8e%ef%bc%8e/{name}", f"%u002e%u002e/{name}",
            f"./../{name}", f".//../{name}", f"sub/../../{name}", f"sub/%2e%2e/%2e%2e/{name}",
            f"sub%2f..%2f..%2f{name}", f"..;/{name}", f".../{name}", f"..../{name}", f"../{name}.",
            f"/../{name}", f"//%2e%2e/{name}", f"%2e%2e//{name}", f"%2e%2e/%2e%2e/%2e%2e/%2e%2e/{name}",
        ]

    def targets(self):
        out = []
        for prefix in ("/static/", "/uploads/", "//static/", "/static//", "/stat%69c/", "/%73tatic/"):
            for name in ("secret.txt", "db/schema.sql", "vault/secret.txt", "../vault/secret.txt", "etc/passwd"):
                out += [prefix + s for s in self.spellings(name)]
        for name in ("static/../secret.txt", "static/%2e%2e/secret.txt", "static/../db/schema.sql",
                     "static/%2e%2e/db/schema.sql", "uploads/../vault/secret.txt", "static/%2e%2e/vault/secret.txt"):
            out += ["http://x/" + name, "http://127.0.0.1/" + name, "https://x:1/" + name]
        out += ["/static/..", "/static/%2e%2e", "/static/%2e%2e/", "/static/..%2f", "/uploads/..", "/uploads/%2e%2e/"]
        return out

    def assertNothingLeaks(self, target, answers):
        for hop, r in answers:
            data = whole(r)
            for secret in (self.MARK_TOP.encode(), self.MARK_STORE.encode(), b"owned file", b"root:x:0:0"):
                self.assertNotIn(secret, data, (target, hop))
            # Any line of the schema script would do; these are the distinctive ones.
            for line in self.schema_lines:
                self.assertNotIn(line, data, (target, hop))

    def test_no_spelling_reaches_outside(self):
        statuses = {}
        for target in self.targets():
            for who in ({}, identity("stranger")):
                with self.subTest(target=target, signed_in=bool(who)):
                    answers = follow(self.svc, target, who)
                    self.assertNothingLeaks(target, answers)
                    last = answers[-1][1]
                    statuses[last.status if last else None] = statuses.get(last.status if last else None, 0) + 1
                    # A 200 may be a file or listing of the static tree, or the home page,
                    # but never a listing of a directory outside the tree.
                    if last is not None and last.status == 200:
                        for entry in (b"secret.txt", b"vault", b'href="db/"', b'href="templates/"', b"passwd"):
                            self.assertNotIn(entry, last.body, (target, answers[-1][0]))
        self.assertTrue(self.svc.proc.poll() is None)
        print(f"\npath escapes: final statuses {statuses}")

    def test_raw_bytes_in_the_target(self):
        for raw in (b"/static/..\x00/secret.txt", b"/static/\x00", b"/static/..\\secret.txt",
                    b"/static/\xc0\xae\xc0\xae/secret.txt", b"/static/\t../secret.txt", b"/uploads/\x00",
                    b"/static/../../../../etc/passwd", b"/static/ ../secret.txt"):
            with self.subTest(raw=raw):
                self.assertNothingLeaks(raw, follow(self.svc, raw, identity("stranger")))
        # Still serving, and the static tree itself is reachable.
        self.assertEqual(self.svc.get("/static/sub/inner.css").body, b"p{}\n")


PAYLOADS = [
    "'; DROP TABLE skills; --",
    "\" OR 1=1 --",
    "\\'",
    "$1",
    "$1::text || $2",
    "<script>alert(1)</script>",
    "</textarea><img src=x onerror=alert(1)>",
    "'); DELETE FROM users; --",
    "1; SELECT pg_sleep(30)",
    "$$ || current_user || $$",
    "E'\\x00' \\x27 \\\\",
    "{{Title}} {{{UserEmail}}} %s %d %n",
    "\u02bc OR \u02bc1\u02bc=\u02bc1 \u2028 --",
    "a\"b'c`d<e>f&g",
]


class InjectionPayloads(ServiceTest):
    def hex_of(self, sql):
        """Rows of the query as texts, read through hex so that any byte survives psql."""
        return [[bytes.fromhex(c).decode("utf-8") for c in row] for row in self.svc.sql(sql)]

    def test_payloads_are_stored_and_listed_verbatim(self):
        buyer = "buyer'; DROP TABLE purchases; --"
        ids = {}
        for i, p in enumerate(PAYLOADS):
            with self.subTest(payload=p):
                sub = f"u{i}{p}"
                email = f"{p}@example.com"
                name = f"N {p}"
                who = identity(sub, email, name)
                r = self.svc.get("/api/me", headers=who)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json(), {"sub": sub, "email": email, "name": name})
                r = self.svc.upload(who, title=f"T {p}", description=f"D {p}", filename=f"{p}.md",
                           content=p.encode())
                self.assertEqual(r.status, 201, r)
                sid = r.json()["id"]
                ids[sid] = (sub, email, name, p)
                row = self.hex_of(f"SELECT encode(convert_to(owner_sub, 'UTF8'), 'hex'),"
                                  f" encode(convert_to(title, 'UTF8'), 'hex'),"
                                  f" encode(convert_to(description, 'UTF8'), 'hex'),"
                                  f" encode(convert_to(file_path, 'UTF8'), 'hex') FROM skills WHERE id = {sid}")
                self.assertEqual(row[0][:3], [sub, f"T {p}", f"D {p}"])
                # The stored name keeps only safe characters, whatever the subject and file name held.
                self.assertRegex(row[0][3], r"^[0-9]+_[A-Za-z0-9._-]*_[A-Za-z0-9._-]+$")
                user = self.hex_of("SELECT encode(convert_to(email, 'UTF8'), 'hex'), encode(convert_to(name, 'UTF8'),"
                                   f" 'hex') FROM users WHERE sub = convert_from(decode('{sub.encode().hex()}', 'hex'),"
                                   " 'UTF8')")
                self.assertEqual(user, [[email, name]])
                r = self.svc.get(f"/uploads/{sid}", headers=who)
                self.assertEqual((r.status, r.body), (200, p.encode()), r)
                self.assertEqual(self.svc.purchase(buyer, sid).status, 200)

        self.assertEqual(self.svc.sql("SELECT count(*) FROM skills"), [[str(len(PAYLOADS))]])
        listed = {s["id"]: s for s in self.svc.get("/api/skills", user="viewer").json()["skills"]}
        for sid, (sub, email, name, p) in ids.items():
            self.assertEqual((listed[sid]["title"], listed[sid]["description"], listed[sid]["owner_email"]),
                             (f"T {p}", f"D {p}", email))
        bought = self.svc.get("/api/my-skills", user=buyer).json()["skills"]
        self.assertEqual(sorted(s["skill_id"] for s in bought), sorted(ids))
        for s in bought:
            self.assertEqual(s["owner_email"], ids[s["skill_id"]][1])
        for table in ("users", "skills", "purchases"):
            self.assertEqual(self.svc.sql(f"SELECT to_regclass('{table}') IS NOT NULL"), [["t"]])

    def test_pages_escape_the_email(self):
        email = "<script>alert(1)</script>@example.com"
        r = self.svc.get("/dashboard", headers=identity("xss-user", email, "<b>bold</b>"))
        self.assertEqual(r.status, 200, r)
        self.assertNotIn("<script>alert(1)</script>", r.text)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;@example.com", r.text)
        self.assertNotIn("<b>bold</b>", r.text)


class IdSpellings(ServiceTest):
    """A skill of the owner, which the stranger never bought, under every spelling of its id."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.content = b"owner only " + uuid.uuid4().hex.encode()
        # A few skills first, so that the target's id is not 1 and wrap-around spellings differ from it.
        for _ in range(2):
            assert cls.svc.upload("owner", content=b"other").status == 201
        r = cls.svc.upload("owner", content=cls.content)
        assert r.status == 201, r
        cls.n = r.json()["id"]
        r = cls.svc.upload("stranger", content=b"stranger's own")
        assert r.status == 201, r
        cls.own = r.json()["id"]

    def spellings(self):
        n = self.n
        return [
            f"{n}", f"+{n}", f"0{n}", f"000{n}", f"{n}%20", f"%20{n}", f"%2b{n}", f"%2B{n}", f"{n}/", f"{n}?x",
            f"{n}#x", f"{n}%23x", f"{n}%3fx", "-0", f"-{n}", f"--{n}", f"+-{n}", f"{n}.0", f"{n}e0", f"0x{n:x}",
            f"{n}%00", f"{n};x", f"{n}%2f", f"{n}/..", f"./{n}", f"x/../{n}", f"%2e/{n}", f"{n}%09", f"{n}%0a",
            f"{n}%0d%0a", "".join(f"%{ord(c):02x}" for c in str(n)), f"\u0660{n}",
            "".join(chr(0x0660 + int(c)) for c in str(n)), "".join(f"%d9%{0xa0 + int(c):02x}" for c in str(n)),
            "".join(chr(0xff10 + int(c)) for c in str(n)), f"{n}\u200b",
            str(2 ** 64 + n), str(2 ** 63 + n), str(-(2 ** 64) + n), f"{n}{'0' * 30}", "9" * 400,
            f"{self.own},{n}", f"{self.own}/{n}", f"{self.own}%2f{n}", f"{n} ", f" {n}",
        ]

    def test_stranger_never_gets_the_file(self):
        seen = {}
        for spelling in self.spellings():
            with self.subTest(spelling=spelling):
                answers = follow(self.svc, "/uploads/" + spelling, identity("stranger"))
                for hop, r in answers:
                    self.assertNotIn(self.content, whole(r), (spelling, hop))
                    if r is not None:
                        self.assertNotEqual(r.status, 200, (spelling, hop))
                last = answers[-1][1]
                if last is not None:
                    self.assertIn(last.status, (400, 403, 404), (spelling, answers))
                seen.setdefault(last.status if last else None, []).append(spelling)
        # The plain spellings of the id are the skill itself: refused because it was not bought.
        for spelling in (f"{self.n}", f"+{self.n}", f"0{self.n}"):
            self.assertIn(spelling, seen.get(403, []))
        print(f"\nid spellings by final status: { {k: len(v) for k, v in seen.items()} }")

    def test_owner_still_gets_it(self):
        for spelling in (f"{self.n}", f"+{self.n}", f"0{self.n}"):
            with self.subTest(spelling=spelling):
                r = self.svc.get("/uploads/" + spelling, headers=identity("owner"))
                self.assertEqual((r.status, r.body), (200, self.content), r)


class InternalColumnsStayInside(ServiceTest):
    def test_owner_sub_and_stored_name_never_leave(self):
        owner = "sub-" + uuid.uuid4().hex
        owner_who = identity(owner, "seller@example.com", "Seller")
        buyer_who = identity("buyer-" + uuid.uuid4().hex[:8], "buyer@example.com", "Buyer")
        r = self.svc.upload(owner_who, filename="Leak Check.md", content=b"plain content\n")
        self.assertEqual(r.status, 201, r)
        sid = r.json()["id"]
        (stored,), = self.svc.sql(f"SELECT file_path FROM skills WHERE id = {sid}")
        stamp = stored.split("_", 1)[0]
        answers = [("upload", r)]
        answers.append(("purchase", self.svc.purchase(buyer_who, sid)))
        for label, who in (("owner", owner_who), ("buyer", buyer_who)):
            for target in ("/api/skills", "/api/my-skills", f"/uploads/{sid}", "/skills", "/my-skills",
                           "/dashboard", "/purchase", f"/purchase?skill_id={sid}", "/"):
                answers.append((f"{label} GET {target}", self.svc.get(target, headers=who)))
            answers.append((f"{label} range", self.svc.get(f"/uploads/{sid}", headers={**who, "Range": "bytes=0-3"})))
            answers.append((f"{label} bad range", self.svc.get(f"/uploads/{sid}",
                                                               headers={**who, "Range": "bytes=999-"})))
        answers.append(("buyer /api/me", self.svc.get("/api/me", headers=buyer_who)))
        answers.append(("stranger download", self.svc.get(f"/uploads/{sid}", user="stranger")))
        for label, resp in answers:
            with self.subTest(label):
                self.assertLess(resp.status, 500, resp)
                data = whole(resp)
                for secret in (owner, stored, stamp, owner.replace("-", "")):
                    self.assertNotIn(secret.encode(), data)
                if resp.header("Content-Type") == "application/json":
                    text = json.dumps(resp.json())
                    self.assertNotIn("owner_sub", text)
                    self.assertNotIn("file_path", text)
        self.assertTrue(any(r.status == 200 and r.body == b"plain content\n" for _, r in answers))


if __name__ == "__main__":
    unittest.main()
