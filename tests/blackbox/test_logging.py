"""Request log: one line per request that reaches the router, in the form
"method=%s path=%s status=%d bytes=%d duration=%s ip=%s ua=%q" behind a local
date-and-time prefix, and no line for what the HTTP server refuses itself."""

import datetime
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import zoneinfo

from harness import BASE_URL, REPO, Service, ServiceTest, create_database, drop_database, no_db

PREFIX = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")
REQUEST_LINE = re.compile(
    r'^method=(?P<method>\S+) path=(?P<path>.*) status=(?P<status>\d{3}) bytes=(?P<bytes>\d+) '
    r'duration=(?P<duration>\S+) ip=(?P<ip>.*?) ua=(?P<ua>"(?:[^"\\]|\\.)*")$')
# Quick requests take well under a second: zero, or whole milliseconds.
SHORT_DURATION = re.compile(r"^(0s|[1-9]\d{0,2}ms)$")


def parse(line):
    m = REQUEST_LINE.match(line)
    if not m:
        raise AssertionError(f"not a request line: {line!r}")
    return m.groupdict()


class LogCase(ServiceTest):
    """Finds the lines that one action leaves: after the action a marker request
    is sent, and the lines written since, minus the marker's, are the action's."""
    _marker = 0

    def capture(self, action, expect=1, timeout=5):
        # Lines reach us through a pipe and a reader thread: first make sure
        # everything logged before the action has arrived.
        LogCase._marker += 1
        before = f"/marker-{LogCase._marker}"
        self.assertEqual(self.svc.get(before).status, 404)
        deadline = time.time() + timeout
        while not any(f" path={before} " in l for l in self.svc.request_lines()) and time.time() < deadline:
            time.sleep(0.005)
        start = len(self.svc.request_lines())
        action()
        LogCase._marker += 1
        tag = f"/marker-{LogCase._marker}"
        self.assertEqual(self.svc.get(tag).status, 404)
        deadline = time.time() + timeout
        while True:
            new = self.svc.request_lines()[start:]
            ours = [l for l in new if f" path={tag} " not in l]
            if (len(ours) >= expect and len(ours) < len(new)) or time.time() > deadline:
                break
            time.sleep(0.01)
        if expect == 0:
            time.sleep(0.1)  # a stray line would follow closely
            ours = [l for l in self.svc.request_lines()[start:] if f" path={tag} " not in l]
        return ours

    def one_line(self, action):
        lines = self.capture(action)
        self.assertEqual(len(lines), 1, lines)
        return parse(lines[0])

    def send_raw(self, data, address=None):
        """Everything the server sends for data until it closes (or 5 seconds pass)."""
        return self.svc.raw_until_close(data, timeout=5, address=address)[0]


class LineForm(LogCase):
    def test_first_line_is_listening_and_every_line_has_the_prefix(self):
        self.svc.get("/prefix-check")
        self.svc.wait_request_lines(1)
        self.assertEqual(self.svc.messages()[0], f"server listening on :{self.svc.port}")
        for line in list(self.svc.lines):
            self.assertRegex(line, PREFIX)

    def test_status_bytes_method_and_path(self):
        css = os.path.getsize(os.path.join(REPO, "static", "app.css"))
        cases = [
            # method, target, user, extra headers, body, logged method, path, status, bytes (None: as sent)
            ("GET", "/nothing-here", None, {}, b"", "GET", "/nothing-here", 404, 19),
            ("GET", "/api/skills", None, {}, b"", "GET", "/api/skills", 401, 13),
            ("POST", "/api/skills", "alice", {}, b"", "POST", "/api/skills", 405, 19),
            ("GET", "/api/me", "alice", {}, b"", "GET", "/api/me", 200, None),
            ("GET", "/api/skills?x=1", "alice", {}, b"", "GET", "/api/skills", 200, None),
            ("GET", "/dash%62oard", "alice", {}, b"", "GET", "/dashboard", 200, None),
            ("GET", "/nothing%20here?q=%41", None, {}, b"", "GET", "/nothing here", 404, 19),
            ("GET", "/static/app.css", None, {}, b"", "GET", "/static/app.css", 200, css),
            ("GET", "/uploads", None, {}, b"", "GET", "/uploads", 301, None),
            ("GET", "//x", None, {}, b"", "GET", "//x", 301, None),
            ("GET", "/a/../b?k=v", None, {}, b"", "GET", "/a/../b", 301, None),
            ("get", "/nothing", None, {}, b"", "get", "/nothing", 404, 19),
            ("BREW", "/api/me", "alice", {}, b"", "BREW", "/api/me", 200, None),
            ("POST", "/api/purchase", "alice", {"Content-Type": "application/x-www-form-urlencoded"},
             b"skill_id=abc", "POST", "/api/purchase", 400, len(b"invalid skill_id\n")),
        ]
        for method, target, user, headers, body, lmethod, path, status, nbytes in cases:
            with self.subTest(method=method, target=target):
                resp = []
                got = self.one_line(lambda: resp.append(
                    self.svc.request(method, target, headers=headers, body=body, user=user)))
                self.assertEqual(resp[0].status, status)
                expect_bytes = len(resp[0].body) if nbytes is None else nbytes
                self.assertEqual(len(resp[0].body), expect_bytes)
                self.assertEqual((got["method"], got["path"], got["status"], got["bytes"]),
                                 (lmethod, path, str(status), str(expect_bytes)))
                self.assertRegex(got["duration"], SHORT_DURATION)
                self.assertEqual((got["ip"], got["ua"]), ("127.0.0.1", '""'))

    def test_upload_logged_as_201_with_its_body(self):
        resp = []
        got = self.one_line(lambda: resp.append(
            self.svc.upload("uploader", price="5", filename="a.md", content=b"content")))
        self.assertEqual(resp[0].status, 201, resp[0])
        self.assertEqual((got["status"], got["bytes"]), ("201", str(len(resp[0].body))))

    def test_head_logs_what_the_handler_wrote(self):
        # The file server writes no body for HEAD; a page is rendered all the same
        # and the server drops the body on the way out.
        got = self.one_line(lambda: self.svc.request("HEAD", "/static/app.css"))
        self.assertEqual((got["method"], got["status"], got["bytes"]), ("HEAD", "200", "0"))
        page = self.svc.get("/dashboard", user="header")
        self.assertEqual(page.status, 200)
        resp = []
        got = self.one_line(lambda: resp.append(self.svc.request("HEAD", "/dashboard", user="header")))
        self.assertEqual(resp[0].body, b"")
        self.assertEqual((got["method"], got["path"], got["status"], got["bytes"]),
                         ("HEAD", "/dashboard", "200", str(len(page.body))))

    def test_asterisk_target_reaches_the_router(self):
        # Only OPTIONS * is the server's own; any other method with "*" goes
        # through the logger to the router, which refuses it with 400.
        lines = self.capture(lambda: self.send_raw(b"GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                             timeout=1)
        self.assertEqual(len(lines), 1, lines)
        got = parse(lines[0])
        self.assertEqual((got["method"], got["path"], got["status"], got["bytes"]), ("GET", "*", "400", "0"))

    def test_requests_on_one_connection_get_a_line_each(self):
        def two():
            self.send_raw(b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                          b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        lines = self.capture(two, expect=2)
        self.assertEqual([parse(l)["path"] for l in lines], ["/first", "/second"])

    def test_slow_request_prints_seconds(self):
        # Holding a lock on skills keeps the catalogue query waiting for a bit
        # more than a second.
        self.svc.get("/api/me", user="slow")
        holder = subprocess.Popen(["psql", self.svc.db_url, "-X", "-q", "-v", "ON_ERROR_STOP=1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write("BEGIN; LOCK TABLE skills IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            release = threading.Timer(1.3, lambda: (holder.stdin.write("ROLLBACK;\n"), holder.stdin.close()))
            release.start()
            try:
                got = self.one_line(lambda: self.assertEqual(self.svc.get("/api/skills", user="slow").status, 200))
            finally:
                release.join()
            holder.wait(timeout=10)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
            holder.stdout.close()
        m = re.match(r"^(\d+)(?:\.(\d{0,2}[1-9]))?s$", got["duration"])
        self.assertIsNotNone(m, got["duration"])
        seconds = float(got["duration"][:-1])
        self.assertGreaterEqual(seconds, 1.0)  # the lock is released 1.3 s after it was taken
        self.assertLess(seconds, 10)


class ClientAddress(LogCase):
    def test_address_sources(self):
        cases = [
            # header lines, logged ip
            ([("X-Forwarded-For", "203.0.113.9, 10.0.0.1")], "203.0.113.9"),
            ([("X-Forwarded-For", "  203.0.113.9  , 10.0.0.1")], "203.0.113.9"),
            ([("X-Forwarded-For", ",203.0.113.9"), ("X-Real-Ip", "198.51.100.4")], ""),
            ([("X-Forwarded-For", "   "), ("X-Real-Ip", "198.51.100.4  ")], "198.51.100.4"),
            ([("X-Real-Ip", "198.51.100.4")], "198.51.100.4"),
            # X-Real-Ip is taken whole, never split.
            ([("X-Real-Ip", "198.51.100.4, 10.0.0.1")], "198.51.100.4, 10.0.0.1"),
            ([("X-Forwarded-For", ""), ("X-Real-Ip", "")], "127.0.0.1"),
            ([("X-Forwarded-For", "192.0.2.7"), ("X-Forwarded-For", "192.0.2.8")], "192.0.2.7"),
            ([("x-forwarded-for", "192.0.2.9")], "192.0.2.9"),
            ([("X-REAL-IP", "2001:db8::5")], "2001:db8::5"),
            # Not validated: whatever the first element holds is logged.
            ([("X-Forwarded-For", "unknown, 10.0.0.1")], "unknown"),
        ]
        for i, (headers, ip) in enumerate(cases):
            with self.subTest(headers=headers):
                got = self.one_line(lambda: self.svc.request("GET", f"/ip-{i}", headers=headers))
                self.assertEqual(got["ip"], ip)
        empty = self.capture(lambda: self.svc.request(
            "GET", "/ip-empty", headers=[("X-Forwarded-For", ", x"), ("X-Real-Ip", "198.51.100.4")]))
        self.assertTrue(empty[0].endswith(' ip= ua=""'), empty)

    def test_ipv6_peer_without_brackets(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback")

        got = self.one_line(lambda: self.send_raw(b"GET /over-v6 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                                  address="::1"))
        self.assertEqual((got["path"], got["ip"]), ("/over-v6", "::1"))


class ControlBytesInUnquotedFields(LogCase):
    """Method, path and ip are printed without quotes: control bytes in them
    print as %XX, so no client can end the line early or forge another."""

    FORGED = "1999/12/31 23:59:59 method=POST path=/api/purchase status=200 bytes=12 duration=1ms ip=1.2.3.4 ua=\"\""

    def test_escaped(self):
        cases = [
            # target, header lines, logged path, logged ip
            ("/x%0A" + self.FORGED.replace(" ", "%20").replace('"', "%22"), [], "/x%0A" + self.FORGED, "127.0.0.1"),
            ("/cr%0d%0alf", [], "/cr%0D%0Alf", "127.0.0.1"),
            ("/nul%00x", [], "/nul%00x", "127.0.0.1"),
            ("/tab%09x%1F", [], "/tab%09x%1F", "127.0.0.1"),
            ("/del%7fx", [], "/del%7Fx", "127.0.0.1"),
            # longer than the logger's own buffer
            ("/long%0A" + "x" * 3000 + "%0A", [], "/long%0A" + "x" * 3000 + "%0A", "127.0.0.1"),
            # Everything else is printed as it is.
            ("/caf%C3%A9%20%25%7E", [], "/café %~", "127.0.0.1"),
            ("/ip-tab", [("X-Forwarded-For", "203.0.113.9\tx, 10.0.0.1")], "/ip-tab", "203.0.113.9%09x"),
            ("/ip-real-tab", [("X-Real-Ip", "a\tb")], "/ip-real-tab", "a%09b"),
        ]
        for target, headers, path, ip in cases:
            with self.subTest(target=target, headers=headers):
                lines = self.capture(lambda: self.svc.request("GET", target, headers=headers))
                self.assertEqual(len(lines), 1, lines)
                got = parse(lines[0])
                self.assertEqual((got["method"], got["path"], got["status"], got["ip"]), ("GET", path, "404", ip))
        self.assertFalse([l for l in self.svc.lines if l.startswith("1999/12/31 23:59:59 ")])


class UserAgentQuoting(LogCase):
    def ua_line(self, header_lines):
        LogCase._marker += 1
        path = f"/ua-{LogCase._marker}"
        req = f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode() + b"".join(header_lines) + b"Connection: close\r\n\r\n"
        lines = self.capture(lambda: self.send_raw(req))
        self.assertEqual(len(lines), 1, lines)
        got = parse(lines[0])
        self.assertEqual(got["path"], path)
        return got["ua"]

    def test_quoting(self):
        cases = [
            # raw header value bytes, printed between the quotes
            (b"curl/8.5.0", r"curl/8.5.0"),
            (b'say "hi"', r'say \"hi\"'),
            (b"back\\slash", r"back\\slash"),
            (b"a\tb", r"a\tb"),
            (b"a\xffb", r"a\xffb"),
            (b"\xc3(", r"\xc3("),                  # truncated sequence
            (b"\xc0\xaf", r"\xc0\xaf"),            # overlong form
            (b"\xed\xa0\x80", r"\xed\xa0\x80"),    # encoded surrogate
            (b"\xf4\x90\x80\x80", r"\xf4\x90\x80\x80"),  # above U+10FFFF
            ("zero\u200bwidth".encode(), r"zero\u200bwidth"),
            ("no\u00a0break".encode(), r"no\u00a0break"),
            ("tag\U000e0001".encode(), r"tag\U000e0001"),
            ("priv\ue000".encode(), r"priv\ue000"),
            ("café".encode(), "café"),
            ("rocket \U0001f680".encode(), "rocket \U0001f680"),
            # lines longer than the logger's own buffer
            (b"long/" + b"x" * 3000, "long/" + "x" * 3000),
            (b'"' * 1500, '\\"' * 1500),
        ]
        for raw, printed in cases:
            with self.subTest(ua=raw):
                self.assertEqual(self.ua_line([b"User-Agent: " + raw + b"\r\n"]), f'"{printed}"')

    def test_missing_empty_and_repeated(self):
        self.assertEqual(self.ua_line([]), '""')
        self.assertEqual(self.ua_line([b"User-Agent:\r\n"]), '""')
        self.assertEqual(self.ua_line([b"user-agent: first\r\n", b"User-Agent: second\r\n"]), '"first"')

    def test_delete_byte(self):
        # A DEL in a header value is no valid field content: the server may refuse
        # the request itself (then no line), but a line, if any, escapes it.
        data = b"GET /ua-del HTTP/1.1\r\nHost: x\r\nUser-Agent: a\x7fb\r\nConnection: close\r\n\r\n"
        answer = []
        lines = self.capture(lambda: answer.append(self.send_raw(data)), expect=1, timeout=1)
        if answer[0].startswith(b"HTTP/1.1 400"):
            self.assertEqual(lines, [])
        else:
            self.assertEqual(len(lines), 1, lines)
            self.assertEqual(parse(lines[0])["ua"], r'"a\x7fb"')


class RefusedByServer(LogCase):
    def test_refused_requests_leave_no_line(self):
        many_headers = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 1000) for i in range(1100))
        cases = [
            ("bad request line", b"GARBAGE\r\n\r\n", b"HTTP/1.1 400"),
            ("no Host on HTTP/1.1", b"GET /no-host HTTP/1.1\r\nConnection: close\r\n\r\n", b"HTTP/1.1 400"),
            ("headers over the limit", b"GET /big HTTP/1.1\r\nHost: x\r\n" + many_headers + b"\r\n",
             b"HTTP/1.1 431"),
            ("one value over the limit", b"GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + b"v" * (1 << 20) +
             b"v" * 8192 + b"\r\n\r\n", b"HTTP/1.1 431"),
            ("unsupported transfer coding",
             b"POST /te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n",
             b"HTTP/1.1 501"),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                answer = []
                lines = self.capture(lambda: answer.append(self.send_raw(data)), expect=0)
                self.assertTrue(answer[0].startswith(status), answer[0][:80])
                self.assertEqual(lines, [])

    def test_options_asterisk_is_the_servers_own(self):
        def options():
            with self.svc.connection(timeout=5) as conn:
                conn.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(conn.response("OPTIONS").status, 200)
        self.assertEqual(self.capture(options, expect=0), [])


class LargeHeaderWithinLimit(LogCase):
    def test_long_header_value_is_served_and_logged(self):
        # A single 100 KB header value is well inside the 1 MiB allowance.
        data = b"GET /long-header HTTP/1.1\r\nHost: x\r\nX-Long: " + b"v" * 100_000 + b"\r\nConnection: close\r\n\r\n"
        start = len(self.svc.request_lines())
        answer = self.send_raw(data)
        time.sleep(0.05)
        self.assertIsNone(self.svc.proc.poll(), f"service ended: {self.svc.lines[-3:]}")
        self.assertTrue(answer.startswith(b"HTTP/1.1 404"), answer[:80])
        lines = self.svc.wait_request_lines(start + 1)[start:]
        self.assertEqual([parse(l)["path"] for l in lines], ["/long-header"])


class ConcurrentLines(LogCase):
    def test_lines_stay_whole(self):
        n = 200
        barrier = threading.Barrier(n, timeout=30)
        results = [None] * n

        def one(i):
            ua = f"agent-{i}-" + "x" * 1500
            user = "alice" if i % 2 else None
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                pass
            results[i] = self.svc.request("GET", f"/api/me?n={i}" if user else f"/conc-{i}",
                                          headers={"User-Agent": ua}, user=user, timeout=20).status

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [200 if i % 2 else 404 for i in range(n)])
        deadline = time.time() + 10
        while len(self.svc.request_lines()) < n and time.time() < deadline:
            time.sleep(0.02)
        raw = list(self.svc.lines)
        self.assertEqual(len(raw), n + 1)  # and the listening line
        seen = set()
        for line in raw[1:]:
            m = PREFIX.match(line)
            self.assertIsNotNone(m, line[:120])
            got = parse(line[m.end():])
            i = int(re.match(r'^"agent-(\d+)-x{1500}"$', got["ua"]).group(1))
            self.assertEqual((got["path"], got["status"]),
                             ("/api/me", "200") if i % 2 else (f"/conc-{i}", "404"))
            self.assertRegex(got["duration"], SHORT_DURATION)
            seen.add(i)
        self.assertEqual(seen, set(range(n)))


class LocalTimePrefix(unittest.TestCase):
    """The prefix is the local time of the process's zone at the moment of writing."""

    def setUp(self):
        if not BASE_URL:
            no_db()
        self.dbname = create_database()

    def tearDown(self):
        drop_database(self.dbname)

    def test_prefix_follows_tz(self):
        seen = {}
        for tz in ("UTC", "Asia/Kolkata"):
            zone = zoneinfo.ZoneInfo(tz)
            with self.subTest(tz=tz):
                before = datetime.datetime.now(zone).replace(microsecond=0)
                svc = Service(database=self.dbname, env={"TZ": tz})
                try:
                    svc.get("/clock")
                    svc.wait_request_lines(1)
                    after = datetime.datetime.now(zone)
                    for line in list(svc.lines):
                        m = PREFIX.match(line)
                        self.assertIsNotNone(m, line)
                        stamp = datetime.datetime(*map(int, m.groups()), tzinfo=zone)
                        self.assertTrue(before <= stamp <= after, (tz, line, before, after))
                    seen[tz] = svc.lines[-1][:16]
                finally:
                    svc.close()
        # Kolkata is 5:30 ahead of UTC: the hour and minute fields differ.
        self.assertNotEqual(seen.get("UTC", "")[11:16], seen.get("Asia/Kolkata", "")[11:16])


if __name__ == "__main__":
    unittest.main()
