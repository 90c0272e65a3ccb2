"""The HTTP server itself: answers it gives before the router, persistent
connections, the headers it adds to every response, chunked bodies both ways
and the interim 100 Continue."""

import email.utils
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import BASE_URL, Service, ServiceTest, identity, multipart, no_db
from harness import request_bytes as req

HEADER_LIMIT = 1048576 + 4096
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d{2}:\d{2}:\d{2} GMT$")
LISTED_FILES = 300


def padded_head(total, one_field):
    """A GET of /nothing-here whose head (request line to blank line) is total
    bytes long, padded with one header field or with many 1000-byte ones."""
    start = b"GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    end = b"\r\n"
    room = total - len(start) - len(end)
    fields = []
    if not one_field:
        i = 0
        while room > 2000:
            field = b"X-F%04d: " % i
            field += b"v" * (1000 - len(field) - 2) + b"\r\n"
            fields.append(field)
            room -= len(field)
            i += 1
    field = b"X-Pad: "
    fields.append(field + b"a" * (room - len(field) - 2) + b"\r\n")
    head = start + b"".join(fields) + end
    assert len(head) == total
    return head


def make_listing(wd):
    """A static tree of its own whose listing is far larger than 2048 bytes."""
    os.mkdir(os.path.join(wd, "static"))
    for i in range(LISTED_FILES):
        open(os.path.join(wd, "static", f"entry-{i:04d}.txt"), "w").close()


def head_of(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]
    return lines[0], headers, body


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


class ServerLevelAnswers(ServiceTest):
    """Requests the server refuses itself: a plain-text status, Connection: close,
    a closed connection, and no request log line."""

    def test_refused_requests(self):
        cases = [
            ("one oversized header", padded_head(HEADER_LIMIT + 512, one_field=True), 431),
            ("many headers, oversized in sum", padded_head(HEADER_LIMIT + 512, one_field=False), 431),
            ("unsupported transfer encoding",
             req("POST", "/api/purchase", [("Transfer-Encoding", "gzip")]) + b"xxxx", 501),
            ("HTTP/1.1 without Host", req("GET", "/", host=None), 400),
            ("HTTP/2.0", req("GET", "/", version="HTTP/2.0"), 505),
            ("HTTP/3.0", req("GET", "/", version="HTTP/3.0"), 505),
            ("garbage request line", b"garbage\r\n\r\n", 400),
            ("header line without colon", b"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                before = self.svc.settled_line_count()
                raw, closed = self.svc.raw_until_close(data)
                self.assertTrue(closed, "connection left open")
                status_line, headers, _ = head_of(raw)
                self.assertRegex(status_line, rf"^HTTP/1\.[01] {status} ")
                self.assertEqual(header(headers, "Connection"), "close")
                self.assertTrue((header(headers, "Content-Type") or "").startswith("text/plain"), headers)
                # Only the next sentinel request's line follows.
                self.assertEqual(self.svc.settled_line_count(), before + 1)

    def test_options_star(self):
        r = self.svc.request("OPTIONS", "*")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertIn(r.header("Content-Length"), (None, "0"))

    def test_get_star(self):
        raw, closed = self.svc.raw_until_close(req("GET", "*"))
        status_line, headers, body = head_of(raw)
        self.assertRegex(status_line, r"^HTTP/1\.1 400 ")
        self.assertEqual(header(headers, "Connection"), "close")
        self.assertEqual(body, b"")
        self.assertIn(header(headers, "Content-Length"), (None, "0"))
        self.assertTrue(closed)


class HeadersNearTheLimit(ServiceTest):
    """Request heads just under the limit are served like any other; a
    class of its own, since a fault here may end the process."""

    def test_served(self):
        for name, one_field in (("many header fields", False), ("one large header field", True)):
            with self.subTest(name):
                before = self.svc.settled_line_count()
                raw, _ = self.svc.raw_until_close(padded_head(HEADER_LIMIT - 512, one_field))
                if not raw:
                    try:
                        self.svc.proc.wait(timeout=2)  # let an ended process be seen as such
                    except subprocess.TimeoutExpired:
                        pass
                self.assertIsNone(self.svc.proc.poll(), f"service ended: {self.svc.lines[-3:]}")
                self.assertTrue(raw.startswith(b"HTTP/1.1 404 "), raw[:200])
                self.assertTrue(raw.endswith(b"\r\n\r\n404 page not found\n"))
                self.assertIn("path=/nothing-here status=404", self.svc.wait_request_lines(before + 1)[-1])


class PersistentConnections(ServiceTest):
    service_kwargs = {"workdir_setup": make_listing, "link": ("db", "templates")}

    def setUp(self):
        self.conn = self.svc.connection()

    def tearDown(self):
        self.conn.close()

    def test_http11_sequential_requests_share_a_connection(self):
        for target in ("/one", "/two", "/three"):
            self.conn.send(req("GET", target))
            r = self.conn.response()
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
            self.assertNotEqual((r.header("Connection") or "").lower(), "close")
        self.assertFalse(self.conn.closed_by_peer(timeout=0.3))

    def test_http11_pipelined_requests_answered_in_order(self):
        before = self.svc.settled_line_count()
        self.conn.send(req("GET", "/api/me", [("X-Authentik-Uid", "piper")])
                       + req("HEAD", "/static/")
                       + req("GET", "/nothing-here")
                       + req("GET", "/static/")
                       + req("POST", "/api/me", [("X-Authentik-Uid", "piper"), ("Content-Length", "3")], b"abc"))
        me = self.conn.response()
        self.assertEqual(me.body, b'{"email":"piper","name":"piper","sub":"piper"}\n')
        head = self.conn.response("HEAD")
        self.assertEqual(head.status, 200)
        missing = self.conn.response()
        self.assertEqual(missing.body, b"404 page not found\n")
        listing = self.conn.response()
        self.assertEqual(listing.status, 200)
        self.assertIn(b"entry-0299.txt", listing.body)
        self.assertEqual(self.conn.response().body, me.body)
        paths = [re.search(r"path=(\S*)", line).group(1) for line in self.svc.wait_request_lines(before + 5)[before:]]
        self.assertEqual(paths, ["/api/me", "/static/", "/nothing-here", "/static/", "/api/me"])

    def test_http11_connection_close_is_honoured(self):
        self.conn.send(req("GET", "/x", [("Connection", "close")]))
        r = self.conn.response()
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(self.conn.closed_by_peer())

    def test_close_token_in_any_connection_header(self):
        cases = [
            # Connection header lines, HTTP version, whether the answer ends the connection
            ([("Connection", "TE, close")], "HTTP/1.1", True),
            ([("Connection", "close, TE")], "HTTP/1.1", True),
            ([("Connection", " TE ,CLOSE ")], "HTTP/1.1", True),
            ([("Connection", "TE"), ("Connection", "close")], "HTTP/1.1", True),
            ([("Connection", "keep-alive"), ("Connection", "Close")], "HTTP/1.1", True),
            ([("Connection", "keep-alive, close")], "HTTP/1.0", True),
            ([("Connection", "TE")], "HTTP/1.1", False),
            ([("Connection", "closed, enclose")], "HTTP/1.1", False),
            ([("Connection", "TE, keep-alive")], "HTTP/1.0", False),
        ]
        for headers, version, closes in cases:
            with self.subTest(headers=headers, version=version):
                with self.svc.connection() as conn:
                    conn.send(req("GET", "/x", headers, version=version,
                                  host=None if version == "HTTP/1.0" else "127.0.0.1"))
                    r = conn.response()
                    self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
                    self.assertEqual(r.header("Connection") == "close", closes, r.headers)
                    self.assertEqual(conn.closed_by_peer(timeout=5 if closes else 0.3), closes)

    def test_http10_closes_by_default(self):
        self.conn.send(req("GET", "/x", version="HTTP/1.0", host=None))
        r = self.conn.response()
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        self.assertTrue(self.conn.closed_by_peer())

    def test_http10_keep_alive_when_asked(self):
        for target in ("/x", "/y"):
            self.conn.send(req("GET", target, [("Connection", "keep-alive")], version="HTTP/1.0", host=None))
            r = self.conn.response()
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
            self.assertEqual(r.header("Content-Length"), "19")
        self.assertFalse(self.conn.closed_by_peer(timeout=0.3))
        # Without the token the next answer ends the connection.
        self.conn.send(req("GET", "/z", version="HTTP/1.0", host=None))
        self.assertEqual(self.conn.response().status, 404)
        self.assertTrue(self.conn.closed_by_peer())

    def test_head_sends_no_body(self):
        # A body after the HEAD answer would be read as the next status line.
        self.conn.send(req("HEAD", "/api/me", [("X-Authentik-Uid", "header")]) + req("HEAD", "/nothing-here")
                       + req("HEAD", "/static/") + req("GET", "/last"))
        me = self.conn.response("HEAD")
        self.assertEqual((me.status, me.header("Content-Type")), (200, "application/json"))
        missing = self.conn.response("HEAD")
        self.assertEqual((missing.status, missing.header("Content-Type")), (404, "text/plain; charset=utf-8"))
        self.assertEqual(self.conn.response("HEAD").status, 200)
        last = self.conn.response()
        self.assertEqual((last.status, last.body), (404, b"404 page not found\n"))


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class IdleConnectionsAfterLargeRequests(ServiceTest):
    """A keep-alive connection that goes idle after a request with a large
    head keeps no buffer of that size."""
    CONNECTIONS = 300
    # A build with the address checker would keep what is freed for a while.
    service_kwargs = {"env": {"ASAN_OPTIONS": ":".join(
        o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if o)}}

    def test_resident_size_stays_small(self):
        pad = 1 << 20  # a head of 1 MiB, within the limit
        head = b"GET /nothing-here HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * pad + b"\r\n\r\n"
        # Warm up: the loops' own buffers and heaps reach their usual size.
        for _ in range(4):
            raw, _ = self.svc.raw_until_close(head.replace(b"Host: x", b"Host: x\r\nConnection: close"))
            self.assertTrue(raw.startswith(b"HTTP/1.1 404 "), raw[:80])
        before = resident_bytes(self.svc.proc.pid)
        conns = []
        try:
            for _ in range(self.CONNECTIONS):
                c = self.svc.connection()
                conns.append(c)
                c.send(head)
                self.assertEqual(c.response().status, 404)
            time.sleep(0.2)
            grown = resident_bytes(self.svc.proc.pid) - before
            self.assertLess(grown, 64 << 20, f"{grown / (1 << 20):.1f} MiB more with {self.CONNECTIONS} idle connections")
            # The connections still serve, with small and large heads alike.
            for c, data in ((conns[0], req("GET", "/small")), (conns[-1], head)):
                c.send(data)
                self.assertEqual(c.response().status, 404)
        finally:
            for c in conns:
                c.close()


class HalfClosedClients(ServiceTest):
    """A client that shuts its sending side after a whole request is still
    there: it gets its answer, then the connection closes. Every route that
    runs statements watches for the client leaving while they run."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.skill_id = cls.svc.sql("INSERT INTO skills (owner_sub, title, description, price_cents, file_path) "
                                   "VALUES ('seller', 't', 'd', 5, 'none') RETURNING id")[0][0]

    def half_closed(self, data):
        """Sends data, shuts the sending side; returns the answer and what
        followed it before the server closed."""
        with self.svc.connection() as conn:
            conn.send(data)
            conn.sock.shutdown(socket.SHUT_WR)
            return conn.response(), conn.file.read()

    def test_answered_then_closed(self):
        upload, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                  [("skill_file", "half.md", b"half-closed upload")])
        purchase = f"skill_id={self.skill_id}".encode()
        cases = [
            # method, target, extra header lines, body, status
            ("GET", "/api/me", [], b"", 200),
            ("GET", "/api/skills", [], b"", 200),
            ("GET", "/api/my-skills", [], b"", 200),
            ("GET", "/dashboard", [], b"", 200),
            ("POST", "/api/upload", [("Content-Type", ctype), ("Content-Length", str(len(upload)))], upload, 201),
            ("POST", "/api/purchase", [("Content-Type", "application/x-www-form-urlencoded"),
                                       ("Content-Length", str(len(purchase)))], purchase, 200),
        ]
        for method, target, headers, body, status in cases:
            with self.subTest(method=method, target=target):
                for i in range(20):
                    user = f"half{i}"
                    r, rest = self.half_closed(req(method, target, [*identity(user).items(), *headers], body))
                    self.assertEqual(r.status, status, r)
                    self.assertEqual(rest, b"")
                    if target == "/api/me":
                        self.assertEqual(r.json()["sub"], user)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM skills WHERE title = 'T'"), [["20"]])


class EventLoopsFollowTheCpuAffinity(unittest.TestCase):
    """One event loop per core the process may run on (a container's CPU set
    or taskset), not per core of the machine."""

    def setUp(self):
        if not BASE_URL:
            no_db()
        self.cpus = sorted(os.sched_getaffinity(0))
        if len(self.cpus) < 2:
            self.skipTest("needs two usable cores")

    def threads_when_started_on(self, cpus):
        # The child inherits the affinity of the thread that starts it.
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)
        try:
            svc = Service()
        finally:
            os.sched_setaffinity(0, saved)
        try:
            self.assertEqual(svc.get("/nothing").status, 404)
            # The loops' threads start right after the port is open.
            counts = []
            for _ in range(100):
                counts.append(len(os.listdir(f"/proc/{svc.proc.pid}/task")))
                if len(counts) >= 5 and len(set(counts[-5:])) == 1:
                    break
                time.sleep(0.02)
            return counts[-1]
        finally:
            svc.close()

    def test_one_more_core_one_more_loop(self):
        one = self.threads_when_started_on(self.cpus[:1])
        two = self.threads_when_started_on(self.cpus[:2])
        self.assertEqual(two - one, 1, (one, two))
        # Threads other than the loops (a sanitizer's) are few.
        self.assertLessEqual(one, 2)


class ClientsThatReadLate(ServiceTest):
    def test_answers_queued_behind_a_full_socket_arrive_intact(self):
        # Each client sends many pipelined requests before it reads anything,
        # so the server's writes meet full sockets while other connections of
        # the same loop are answered. Every answer names its own request (a
        # redirect to a cleaned path), so one corrupted by another's shows.
        clients, per_client = 12, 30000
        conns = [self.svc.connection(timeout=60) for _ in range(clients)]
        errors = []

        def run(n, conn):
            try:
                batch = b"".join(req("GET", f"/x/../c{n}-{i}") for i in range(per_client))
                sender = threading.Thread(target=conn.send, args=(batch,))
                sender.start()
                time.sleep(1)  # the server runs into the full socket meanwhile (some MiB of answers each)
                for i in range(per_client):
                    r = conn.response()
                    want = f"/c{n}-{i}"
                    if (r.status, r.header("Location")) != (301, want) or want.encode() not in r.body:
                        errors.append((n, i, r.status, r.header("Location"), r.body[:80]))
                        return
                sender.join()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((n, repr(e)))

        threads = [threading.Thread(target=run, args=(n, c)) for n, c in enumerate(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for c in conns:
            c.close()
        self.assertEqual(errors, [])


class ResponseFraming(ServiceTest):
    service_kwargs = {"workdir_setup": make_listing, "link": ("db", "templates")}

    def test_date_on_every_response(self):
        cases = [
            ("GET", "/nothing-here", None, 404),
            ("GET", "/api/me", None, 401),
            ("GET", "/api/me", "dated", 200),
            ("GET", "//x", None, 301),
            ("GET", "/static/entry-0001.txt", None, 200),
            ("GET", "/static/", None, 200),
            ("HEAD", "/nothing-here", None, 404),
            ("OPTIONS", "*", None, 200),
        ]
        for method, target, user, status in cases:
            with self.subTest(method=method, target=target):
                r = self.svc.request(method, target, user=user)
                self.assertEqual(r.status, status)
                date = r.header_all("Date")
                self.assertEqual(len(date), 1, r.headers)
                self.assertRegex(date[0], DATE)
                sent = email.utils.parsedate_to_datetime(date[0]).timestamp()
                self.assertLess(abs(sent - time.time()), 5)

    def me_with_body_length(self, length):
        """Asks /api/me for a body of exactly length bytes: {"email":E,"name":E,"sub":"s"} plus LF."""
        empty = len(b'{"email":"","name":"","sub":"s"}\n')
        filler = length - empty
        email_len = filler // 2
        email_value = "e" * email_len
        name_value = "n" * (filler - email_len)
        r = self.svc.get("/api/me", user={"X-Authentik-Uid": "s", "X-Authentik-Email": email_value,
                                          "X-Authentik-Name": name_value})
        self.assertEqual(len(r.body), length)
        return r

    def test_content_length_up_to_2048_bytes_chunked_beyond(self):
        for length, chunked in ((100, False), (2047, False), (2048, False), (2049, True), (6000, True)):
            with self.subTest(length=length):
                r = self.me_with_body_length(length)
                if chunked:
                    self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                    self.assertIsNone(r.header("Content-Length"))
                else:
                    self.assertEqual(r.header("Content-Length"), str(length))
                    self.assertIsNone(r.header("Transfer-Encoding"))

    def test_large_directory_listing_is_chunked(self):
        r = self.svc.get("/static/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.header("Content-Length"))
        self.assertGreater(len(r.body), 2048)
        for i in range(LISTED_FILES):
            self.assertIn(f"entry-{i:04d}.txt".encode(), r.body)


class RequestBodies(ServiceTest):
    """Request bodies framed with chunked coding, and the 100 Continue
    handshake, both through a urlencoded purchase."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.skill_id = cls.svc.sql("INSERT INTO skills (owner_sub, title, description, price_cents, file_path) "
                                   "VALUES ('seller', 't', 'd', 5, 'none') RETURNING id")[0][0]

    def purchased(self, buyer):
        return self.svc.sql(f"SELECT skill_id FROM purchases WHERE buyer_sub = '{buyer}'") == [[self.skill_id]]

    def test_chunked_urlencoded_purchase(self):
        field = f"skill_id={self.skill_id}".encode()
        chunks = b"4\r\n" + field[:4] + b"\r\n" + b"%x;ext=1\r\n" % (len(field) - 4) + field[4:] + b"\r\n0\r\n\r\n"
        data = req("POST", "/api/purchase", [("X-Authentik-Uid", "chunky"), ("Connection", "close"),
                                             ("Content-Type", "application/x-www-form-urlencoded"),
                                             ("Transfer-Encoding", "chunked")]) + chunks
        raw, _ = self.svc.raw_until_close(data)
        status_line, headers, body = head_of(raw)
        self.assertRegex(status_line, r"^HTTP/1\.1 200 ")
        self.assertEqual(body, b'{"ok":true}\n')
        self.assertTrue(self.purchased("chunky"))

    def test_expect_100_continue(self):
        body = f"skill_id={self.skill_id}".encode()
        with self.svc.connection() as conn:
            conn.send(req("POST", "/api/purchase", [("X-Authentik-Uid", "patient"),
                                                    ("Content-Type", "application/x-www-form-urlencoded"),
                                                    ("Content-Length", str(len(body))),
                                                    ("Expect", "100-continue")]))
            # Like curl: wait for the interim answer before sending the body.
            self.assertEqual(conn.file.readline(), b"HTTP/1.1 100 Continue\r\n")
            self.assertEqual(conn.file.readline(), b"\r\n")
            conn.send(body)
            r = conn.response()
            self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'))
            # The connection stays usable afterwards.
            conn.send(req("GET", "/after"))
            self.assertEqual(conn.response().status, 404)
        self.assertTrue(self.purchased("patient"))


if __name__ == "__main__":
    unittest.main()
