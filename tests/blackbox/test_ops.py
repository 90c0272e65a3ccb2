"""Operations: the listeners (public and admin) and what their start-up
reports, the admin endpoints /livez, /readyz and /metrics, and the drain on
SIGTERM and SIGINT."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import (BASE_URL, Service, ServiceTest, create_database, drop_database, multipart, psql,
                     wait_until)
from harness import no_db
from test_pg_faults import OwnCluster

PATTERNS = {"/static/", "/uploads/", "/", "/dashboard", "/skills", "/purchase", "/my-skills", "/api/me",
            "/api/skills", "/api/upload", "/api/purchase", "/api/my-skills", "/api/catalogue", "/api/catalogue/"}
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def parse_metrics(text):
    """The samples of an exposition text, {(name, ((label, value), ...)): value}. Checks the text's
    grammar on the way: HELP and TYPE before a family's samples, well-formed labels and values, a
    histogram's buckets cumulative and ending with +Inf equal to its count."""
    samples, types = {}, {}
    for line in text.split("\n")[:-1]:
        if line.startswith("# "):
            kind, name, rest = (line[2:].split(" ", 2) + [""])[:3]
            if kind == "TYPE":
                assert rest in ("counter", "gauge", "histogram"), line
                assert name not in types, f"second TYPE for {name}"
                types[name] = rest
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels_text, value = m.groups()
        labels = []
        if labels_text:
            pos = 0
            while pos < len(labels_text):
                lm = LABEL.match(labels_text, pos)
                assert lm, f"bad labels in {line!r}"
                labels.append((lm.group(1), lm.group(2)))
                pos = lm.end()
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        assert family in types, f"sample before its TYPE: {line!r}"
        samples[(name, tuple(labels))] = float(value)
    assert text.endswith("\n")
    for name, kind in types.items():
        if kind != "histogram":
            continue
        series = {}
        for (n, labels), v in samples.items():
            if n == name + "_bucket":
                rest = tuple(l for l in labels if l[0] != "le")
                series.setdefault(rest, []).append((float(dict(labels)["le"]), v))
        for rest, buckets in series.items():
            counts = [v for _, v in sorted(buckets)]
            assert counts == sorted(counts), f"{name}{rest} buckets not cumulative"
            assert sorted(buckets)[-1][0] == float("inf")
            assert counts[-1] == samples[(name + "_count", rest)]
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(labels.items())), 0.0)


def open_keepalive(svc, target="/api/me", user="keeper"):
    """A connection that has had one answer and is kept alive."""
    conn = svc.connection(timeout=30)
    conn.send(f"GET {target} HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: {user}\r\n\r\n".encode())
    r = conn.response()
    assert r.status == 200 and r.header("Connection") is None, r
    return conn


def start_upload(svc, content, user="uploader"):
    """An upload whose body has been sent but for its last bytes; returns the connection and the rest."""
    body, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "5")],
                            [("skill_file", "held.md", content)])
    head = (f"POST /api/upload HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: {user}\r\n"
            f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    conn = svc.connection(timeout=30)
    conn.send(head + body[:-10])
    return conn, body[-10:]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def held_port():
    """A port of 127.0.0.1 that a socket of this test listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


class ListenFailures(unittest.TestCase):
    """A listener that cannot be set up ends the start with its one fatal
    line: "server listening" must never be logged by a replica that is not
    listening, since a supervisor takes that line as the sign that it is up."""

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        cls.dbname = create_database()

    @classmethod
    def tearDownClass(cls):
        drop_database(cls.dbname)

    def test_failures(self):
        holder, taken = held_port()
        self.addCleanup(holder.close)
        cases = [
            ("public port taken", {"PORT": str(taken)},
             rf"server failed: listen tcp :{taken}: bind: address already in use"),
            ("public port unknown", {"PORT": "abc"}, r"server failed: listen tcp :abc: unknown port"),
            ("bind address not on this host", {"BIND_ADDR": "192.0.2.1"},
             r"server failed: listen tcp 192\.0\.2\.1:\d+: bind: cannot assign requested address"),
            ("bind address no address", {"BIND_ADDR": "no such host."},
             r"server failed: listen tcp no such host\.:\d+: lookup no such host\.: .+"),
            ("admin port taken", {"ADMIN_ADDR": f"127.0.0.1:{taken}"},
             rf"server failed: listen tcp 127\.0\.0\.1:{taken}: bind: address already in use"),
            ("admin port unknown", {"ADMIN_ADDR": "127.0.0.1:abc"},
             r"server failed: listen tcp 127\.0\.0\.1:abc: unknown port"),
            ("admin address without a port", {"ADMIN_ADDR": "127.0.0.1"},
             r'load config: invalid ADMIN_ADDR "127\.0\.0\.1" \(host:port or off\)'),
            ("drain seconds not a number", {"DRAIN_SECONDS": "ten"},
             r'load config: invalid DRAIN_SECONDS "ten" \(whole seconds\)'),
        ]
        for name, env, expect in cases:
            with self.subTest(name):
                svc = Service(start=False, database=self.dbname, env=env)
                try:
                    svc.start(wait=False)
                    rc = svc.wait_exit()
                    self.assertEqual(rc, 1, svc.lines)
                    self.assertEqual(len(svc.messages()), 1, svc.lines)
                    self.assertRegex(svc.messages()[0], "^" + expect + "$")
                finally:
                    svc.close()


class AdminEndpoints(ServiceTest):
    def scrape(self):
        r = self.svc.admin("/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=r.body, capture_output=True, timeout=30)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))
        return parse_metrics(r.text)

    def test_answers_and_no_log_lines(self):
        cases = [
            # method, target, status, body
            ("GET", "/livez", 200, "ok\n"),
            ("HEAD", "/livez", 200, ""),
            ("GET", "/readyz", 200, "ok\n"),
            ("POST", "/readyz", 405, "method not allowed\n"),
            ("DELETE", "/livez", 405, "method not allowed\n"),
            ("GET", "/", 404, "404 page not found\n"),
            ("GET", "/livez/", 404, "404 page not found\n"),
        ]
        for method, target, status, body in cases:
            with self.subTest(f"{method} {target}"):
                r = self.svc.admin(target, method=method)
                self.assertEqual((r.status, r.text), (status, body))
                self.assertIsNone(r.header("WWW-Authenticate"))
        # The public route table is as it was: these are no routes there.
        for target in ("/livez", "/readyz", "/metrics"):
            with self.subTest(public=target):
                r = self.svc.get(target)
                self.assertEqual((r.status, r.text), (404, "404 page not found\n"))
        # Only the public requests were logged, and a line written after all
        # of them shows that nothing is pending.
        self.svc.get("/last-one")
        lines = self.svc.wait_request_lines(4)
        self.assertEqual([l.split(" ")[1] for l in lines],
                         ["path=/livez", "path=/readyz", "path=/metrics", "path=/last-one"])

    def test_requests_counted_by_route_pattern(self):
        content = os.urandom(3000)
        before = self.scrape()
        r = self.svc.upload("counter", content=content)
        self.assertEqual(r.status, 201, r)
        skill = r.json()["id"]
        body, _ = multipart([("title", "T"), ("description", "D"), ("price_cents", "100")],
                            [("skill_file", "skill.md", content)])
        requests = [
            # target, user, status
            ("/api/me", "counter", 200),
            ("/api/me", "counter", 200),
            ("/api/me", None, 401),
            (f"/uploads/{skill}", "counter", 200),
            ("/uploads/987654", "counter", 404),
            ("/no/such/page", None, 404),
            ("/static", None, 301),
        ]
        for target, user, status in requests:
            self.assertEqual(self.svc.get(target, user=user).status, status, target)
        after = self.scrape()

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        expected = [
            # family, labels, delta
            ("http_requests_total", {"route": "/api/upload", "code": "2xx"}, 1),
            ("http_requests_total", {"route": "/api/me", "code": "2xx"}, 2),
            ("http_requests_total", {"route": "/api/me", "code": "4xx"}, 1),
            ("http_requests_total", {"route": "/uploads/", "code": "2xx"}, 1),
            ("http_requests_total", {"route": "/uploads/", "code": "4xx"}, 1),
            ("http_requests_total", {"route": "/", "code": "4xx"}, 1),
            ("http_requests_total", {"route": "/", "code": "3xx"}, 1),
            ("http_requests_total", {"route": "/api/skills", "code": "2xx"}, 0),
            ("http_request_duration_seconds_count", {"route": "/api/me"}, 3),
            ("http_request_duration_seconds_bucket", {"route": "/api/me", "le": "+Inf"}, 3),
            ("http_request_body_bytes_total", {"route": "/api/upload"}, len(body)),
            ("http_response_body_bytes_total", {"route": "/uploads/"}, len(content) + len("404 page not found\n")),
            ("skill_stored_bytes_total", {}, len(content)),
        ]
        for name, labels, want in expected:
            with self.subTest(name=name, **labels):
                self.assertEqual(delta(name, **labels), want)
        self.assertGreater(delta("http_request_duration_seconds_sum", route="/api/me"), 0)
        # Labels name patterns of the route table, never a path as requested.
        routes = {dict(labels).get("route") for (_, labels) in after} - {None}
        self.assertEqual(routes, PATTERNS | {"none"})

    def test_database_errors_and_cancels(self):
        before = self.scrape()
        self.svc.sql("ALTER TABLE skills RENAME TO skills_x")
        try:
            self.assertEqual(self.svc.get("/api/skills", user="erring").status, 500)
        finally:
            self.svc.sql("ALTER TABLE skills_x RENAME TO skills")
        self.assertGreaterEqual(value(self.scrape(), "pg_errors_total", pool="main") -
                                value(before, "pg_errors_total", pool="main"), 1)

        # A catalogue query waiting on a lock, whose client goes away: cancelled.
        self.svc.get("/api/me", user="leaver")
        holder = subprocess.Popen(["psql", self.svc.db_url, "-X", "-q", "-c",
                                   "BEGIN; LOCK TABLE skills IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(20); COMMIT;"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        self.assertTrue(wait_until(lambda: self.svc.sql(
            "SELECT count(*) FROM pg_locks WHERE relation = 'skills'::regclass AND mode = 'AccessExclusiveLock'"
            " AND granted") == [["1"]]))
        s = self.svc.connect()
        s.sendall(b"GET /api/skills HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: leaver\r\n\r\n")
        self.assertTrue(wait_until(lambda: self.svc.sql(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()")
            == [["1"]]))
        s.close()
        self.assertTrue(wait_until(lambda: value(self.scrape(), "pg_cancels_total", pool="main") -
                                   value(before, "pg_cancels_total", pool="main") >= 1, timeout=15))
        after = self.scrape()
        self.assertGreaterEqual(value(after, "pg_connections_open", pool="main"), 1)
        self.assertGreaterEqual(value(after, "pg_connections_open", pool="main"),
                                value(after, "pg_connections_idle", pool="main"))

    def test_transfers_in_progress(self):
        # A download larger than what the sockets buffer, not read yet.
        content = os.urandom(32 << 20)
        r = self.svc.upload("mover", content=content)
        self.assertEqual(r.status, 201)
        skill = r.json()["id"]
        down = self.svc.connection(timeout=30)
        down.send(f"GET /uploads/{skill} HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: mover\r\n\r\n".encode())
        gauge = lambda: value(self.scrape(), "skill_downloads_in_progress")
        self.assertTrue(wait_until(lambda: gauge() == 1))
        self.assertEqual(down.response().body, content)
        self.assertTrue(wait_until(lambda: gauge() == 0))
        down.close()

        up, rest = start_upload(self.svc, b"x" * 1000)
        gauge = lambda: value(self.scrape(), "skill_uploads_in_progress")
        self.assertTrue(wait_until(lambda: gauge() == 1))
        up.send(rest)
        self.assertEqual(up.response().status, 201)
        self.assertTrue(wait_until(lambda: gauge() == 0))
        up.close()


class ClientConnections(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()
        self.svc = Service()
        self.addCleanup(self.svc.close)

    def test_open_and_idle(self):
        def counts():
            m = parse_metrics(self.svc.admin("/metrics").text)
            return value(m, "http_connections_open"), value(m, "http_connections_idle")

        kept = [open_keepalive(self.svc) for _ in range(3)]
        up, _ = start_upload(self.svc, b"y" * 100)
        self.assertTrue(wait_until(lambda: counts() == (4, 3)), counts())
        for conn in kept:
            conn.close()
        up.close()
        self.assertTrue(wait_until(lambda: counts() == (0, 0)), counts())


class Readiness(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()
        self.cluster = OwnCluster()
        self.addCleanup(self.cluster.close)
        # Every statement in the cluster's log, to count the probes.
        psql(self.cluster.url, "ALTER SYSTEM SET log_statement = 'all'")
        psql(self.cluster.url, "SELECT pg_reload_conf()")
        self.svc = Service(env={"DATABASE_URL": self.cluster.url})
        self.addCleanup(self.svc.close)

    def probes(self):
        with open(os.path.join(self.cluster.dir, "server.log"), errors="replace") as f:
            return sum(1 for line in f if line.rstrip().endswith("statement: SELECT 1"))

    def test_database_probe_paced_and_its_failure_reported(self):
        self.assertEqual(self.svc.admin("/readyz").text, "ok\n")
        first = self.probes()
        started = time.monotonic()
        while time.monotonic() - started < 3:
            self.assertEqual(self.svc.admin("/readyz").status, 200)
            time.sleep(0.01)
        seconds = time.monotonic() - started
        self.assertGreaterEqual(first, 1)
        # At most one probe a second, however often it is polled.
        self.assertLessEqual(self.probes() - first, int(seconds) + 1)

        self.cluster.stop()
        r = wait_until(lambda: (lambda r: r if r.status == 503 else None)(self.svc.admin("/readyz")), timeout=10)
        self.assertTrue(r, "still ready with the database down")
        self.assertRegex(r.text, r"^database: pq: .+\n$")
        self.assertEqual(self.svc.admin("/livez").status, 200)  # the process still serves
        self.cluster.start()
        self.assertTrue(wait_until(lambda: self.svc.admin("/readyz").status == 200, timeout=15))


class DrainOnSignal(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()

    def service(self, **env):
        svc = Service(env=env)
        self.addCleanup(svc.close)
        return svc

    def test_drain(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                svc = self.service()
                idle = open_keepalive(svc)
                busy, rest = start_upload(svc, b"z" * 5000)
                self.assertTrue(wait_until(
                    lambda: value(parse_metrics(svc.admin("/metrics").text), "skill_uploads_in_progress") == 1))
                mark = len(svc.lines)
                svc.proc.send_signal(sig)
                start = svc.wait_for_line(f"drain started by {sig.name}", start=mark)
                self.assertRegex(start, rf"drain started by {sig.name}: 2 connections open, 1 of them idle$")
                self.assertEqual(svc.admin("/readyz").text, "draining\n")
                self.assertEqual(idle.sock.recv(1), b"")  # the idle connection is closed
                self.assertTrue(wait_until(lambda: refused(svc.port)))
                # The request in flight is answered, and its connection closed after it.
                busy.send(rest)
                r = busy.response()
                self.assertEqual((r.status, r.header("Connection")), (201, "close"))
                self.assertEqual(busy.sock.recv(1), b"")
                self.assertEqual(svc.wait_exit(timeout=15), 0)
                self.assertRegex(svc.messages()[-1], r"^drained 1 requests in \d+(\.\d+)?m?s$")
                self.assertEqual(svc.sql("SELECT count(*) FROM skills"), [["1"]])
                idle.close()
                busy.close()

    def test_drain_without_admin_listener(self):
        svc = self.service(ADMIN_ADDR="off")
        self.assertTrue(refused(svc.admin_port))
        kept = open_keepalive(svc)
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(kept.sock.recv(1), b"")
        self.assertEqual(svc.wait_exit(timeout=15), 0)
        self.assertRegex(svc.messages()[-2], r"^drain started by SIGTERM: 1 connections open, 1 of them idle$")
        self.assertRegex(svc.messages()[-1], r"^drained 0 requests in \d+(\.\d+)?m?s$")
        kept.close()

    def test_drain_cut(self):
        cases = [
            # name, DRAIN_SECONDS, second signal, end of the last line
            ("deadline", "1", False, r", cut 1 connections at the deadline"),
            ("second signal", "600", True, r", cut 1 connections by a second signal"),
        ]
        for name, seconds, again, ending in cases:
            with self.subTest(name):
                svc = self.service(DRAIN_SECONDS=seconds)
                stalled, _ = start_upload(svc, b"s" * 100)
                self.assertTrue(wait_until(
                    lambda: value(parse_metrics(svc.admin("/metrics").text), "skill_uploads_in_progress") == 1))
                svc.proc.send_signal(signal.SIGTERM)
                svc.wait_for_line("drain started by SIGTERM")
                if again:
                    svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait_exit(timeout=20), 0)
                self.assertRegex(svc.messages()[-1], r"^drained 0 requests in \d+(\.\d+)?m?s" + ending + "$")
                stalled.close()


if __name__ == "__main__":
    unittest.main()
