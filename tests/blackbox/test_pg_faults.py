"""Database faults while serving: a statement whose client went away is
cancelled on the server, a restarted PostgreSQL server is reconnected to
without restarting the service, and a failing user upsert never stops a
request."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BASE_URL, REPO, Service, ServiceTest, free_port, multipart, psql, wait_until
from harness import no_db

REQUEST_LINE = re.compile(r"^method=(\S+) path=(\S+) status=(\d+) bytes=(\d+) ")
PGCLUSTER = os.path.join(REPO, "scripts", "pgcluster.sh")


class TableLock:
    """A psql session of our own holding ACCESS EXCLUSIVE on a table until released."""

    def __init__(self, url, table):
        self.proc = subprocess.Popen(["psql", url, "-X", "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdin.write(f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready or self.proc.stdout.readline().strip() != "locked":
            self.close()
            raise AssertionError(f"could not lock {table}")

    def release(self):
        if self.proc.poll() is None and not self.proc.stdin.closed:
            self.proc.stdin.write("ROLLBACK;\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=10)

    def close(self):
        try:
            self.release()
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class StatementCancellation(ServiceTest):
    ACTIVITY = ("SELECT pid, state, wait_event_type, query FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid()")

    def activity(self):
        return self.svc.sql(self.ACTIVITY)

    def waiting(self, query_start):
        return [r for r in self.activity() if r[1] == "active" and r[3].startswith(query_start)]

    def test_disconnect_cancels_the_running_statement(self):
        cases = [
            # route, table to lock, start of the statement, status logged for the request
            ("/api/skills", "skills", "SELECT s.id, s.owner_sub", 500),          # no arguments
            ("/api/my-skills", "purchases", "SELECT s.id, s.title", 500),        # with arguments
            ("/api/me", "users", "INSERT INTO users", 200),                      # the guard's upsert
        ]
        for n, (route, table, query_start, logged_status) in enumerate(cases):
            user = f"leaver{n}"
            with self.subTest(route=route):
                if table != "users":
                    self.assertEqual(self.svc.get("/api/me", user=user).status, 200)
                before = self.svc.settled_line_count()
                lock = TableLock(self.svc.db_url, table)
                try:
                    client = self.svc.connect(timeout=10)
                    try:
                        client.sendall(f"GET {route} HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: {user}\r\n\r\n".encode())
                        rows = wait_until(lambda: self.waiting(query_start), 10)
                        self.assertTrue(rows, f"statement never waited on the lock: {self.activity()}")
                        self.assertEqual(rows[0][2], "Lock")
                        pid = rows[0][0]
                    finally:
                        client.close()
                    gone = time.time()
                    wait_until(lambda: not self.waiting(query_start), 5)
                    self.assertEqual(self.waiting(query_start), [],
                                     f"still running {time.time() - gone:.1f}s after the client left")
                    # The connection that ran it is dropped, not handed back to the pool.
                    self.assertTrue(wait_until(lambda: pid not in [r[0] for r in self.activity()], 5),
                                    f"backend {pid} still connected: {self.activity()}")
                finally:
                    lock.close()
                lines = self.svc.wait_request_lines(before + 1)[before:]
                logged = [(m.group(2), m.group(3)) for m in map(REQUEST_LINE.match, lines) if m]
                self.assertEqual([x for x in logged if x[0] == route], [(route, str(logged_status))])
                # Lock released: the pool serves the route again, also several at a time.
                statuses = []
                threads = [threading.Thread(target=lambda: statuses.append(
                    self.svc.get(route, user=user, timeout=10).status)) for _ in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(15)
                self.assertEqual(statuses, [200] * 4)

    def test_half_close_is_no_departure(self):
        # The client shuts its sending side while the statement waits: the
        # statement goes on, and the answer comes once the lock is released.
        # A closed client would answer the interim 100 with a reset (above);
        # this one skips it.
        cases = [
            # route, table to lock, start of the statement, HTTP version, answer begins with
            ("/api/skills", "skills", "SELECT s.id, s.owner_sub", "HTTP/1.1",
             b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"),
            ("/api/my-skills", "purchases", "SELECT s.id, s.title", "HTTP/1.1",
             b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"),
            # HTTP/1.0 knows no interim answers: the answer alone.
            ("/api/skills", "skills", "SELECT s.id, s.owner_sub", "HTTP/1.0", b"HTTP/1.1 200 OK\r\n"),
        ]
        for n, (route, table, query_start, version, begins) in enumerate(cases):
            user = f"halfway{n}"
            with self.subTest(route=route, version=version):
                self.assertEqual(self.svc.get("/api/me", user=user).status, 200)
                before = self.svc.settled_line_count()
                lock = TableLock(self.svc.db_url, table)
                client = self.svc.connect(timeout=10)
                try:
                    client.sendall(f"GET {route} {version}\r\nHost: x\r\nX-Authentik-Uid: {user}\r\n\r\n".encode())
                    self.assertTrue(wait_until(lambda: self.waiting(query_start), 10),
                                    f"statement never waited on the lock: {self.activity()}")
                    client.shutdown(socket.SHUT_WR)
                    time.sleep(0.5)
                    self.assertTrue(self.waiting(query_start), "the statement was cancelled")
                    lock.release()
                    answer = b""
                    while chunk := client.recv(65536):
                        answer += chunk
                finally:
                    client.close()
                    lock.close()
                self.assertTrue(answer.startswith(begins), answer[:200])
                self.assertTrue(answer.endswith(b"\n"), answer[-100:])
                lines = self.svc.wait_request_lines(before + 1)[before:]
                logged = [(m.group(2), m.group(3)) for m in map(REQUEST_LINE.match, lines) if m]
                self.assertEqual(logged, [(route, "200")])


class UpsertFailure(ServiceTest):
    def test_missing_users_table_does_not_stop_requests(self):
        self.svc.sql("ALTER TABLE users RENAME TO users_x")
        try:
            r = self.svc.get("/api/me", user="dave")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.text, '{"email":"dave@example.com","name":"Dave","sub":"dave"}\n')
            # Routes that need the table fail on their own statements.
            r = self.svc.get("/api/skills", user="dave")
            self.assertEqual((r.status, r.text), (500, "failed to load skills\n"))
        finally:
            self.svc.sql("ALTER TABLE users_x RENAME TO users")
        # The failed write is not remembered as done: the same identity is
        # recorded by its next request.
        self.assertEqual(self.svc.get("/api/me", user="dave").status, 200)
        self.assertEqual(self.svc.sql("SELECT sub, email, name FROM users"), [["dave", "dave@example.com", "Dave"]])
        # Nothing but request lines: the ignored failure is not logged.
        self.assertEqual([m for m in self.svc.messages() if not m.startswith("method=")],
                         [f"server listening on :{self.svc.port}"])


class OwnCluster:
    """A PostgreSQL cluster of this test's own, which it may stop and start."""

    def __init__(self):
        self.parent = tempfile.mkdtemp(prefix="pgfault-")
        os.chmod(self.parent, 0o755)  # the server may run as another user
        self.dir = os.path.join(self.parent, "data")
        self.port = int(os.environ.get("PG_FAULTS_PORT") or free_port())
        self.url = self.start()

    def start(self):
        out = subprocess.run(["bash", PGCLUSTER, "start", self.dir, str(self.port)], check=True,
                             capture_output=True, text=True, timeout=120)
        return out.stdout.strip().splitlines()[-1]

    def stop(self):
        subprocess.run(["bash", PGCLUSTER, "stop", self.dir], check=True, capture_output=True, timeout=120)

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.parent, ignore_errors=True)


class ServerRestart(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()
        self.cluster = OwnCluster()
        self.addCleanup(self.cluster.close)
        self.svc = Service(env={"DATABASE_URL": self.cluster.url})
        self.addCleanup(self.svc.close)

    def stored_files(self):
        return sorted(os.listdir(os.path.join(self.svc.workdir, "uploads")))

    def parallel_gets(self, target, user, n):
        out = []
        threads = [threading.Thread(target=lambda: out.append(self.svc.get(target, user=user, timeout=10)))
                   for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        return out

    def test_serves_again_after_restart(self):
        r = self.svc.upload("alice", price="1", filename="a.md", content=b"content")
        self.assertEqual(r.status, 201, r)
        skill = r.json()["id"]
        # Several connections at once, so the pool holds idle ones when the server goes.
        self.assertEqual([r.status for r in self.parallel_gets("/api/skills", "alice", 5)], [200] * 5)
        files = self.stored_files()

        self.cluster.stop()
        down = [
            # method, target, user, form body, status, body
            ("GET", "/api/skills", "alice", None, 500, "failed to load skills\n"),
            ("GET", "/api/me", "alice", None, 200, '{"email":"alice@example.com","name":"Alice","sub":"alice"}\n'),
            ("GET", "/api/me", "carol", None, 200, '{"email":"carol@example.com","name":"Carol","sub":"carol"}\n'),
            ("GET", "/api/my-skills", "bob", None, 500, "failed to load purchased skills\n"),
            ("POST", "/api/purchase", "bob", f"skill_id={skill}", 500, "failed to start purchase\n"),
            ("GET", f"/uploads/{skill}", "alice", None, 500, "failed to read file\n"),
            ("GET", "/nothing-here", None, None, 404, "404 page not found\n"),
        ]
        for method, target, user, form, status, text in down:
            with self.subTest(down=target, user=user):
                headers = {"Content-Type": "application/x-www-form-urlencoded"} if form else None
                r = self.svc.request(method, target, headers=headers, body=form or b"", user=user, timeout=15)
                self.assertEqual((r.status, r.text), (status, text))
        with self.subTest(down="/api/upload"):
            r = self.svc.upload("alice", price="1", filename="b.md", content=b"content")
            self.assertEqual((r.status, r.text), (500, "failed to save skill\n"))
            self.assertEqual(self.stored_files(), files)  # the file it created is gone again

        self.cluster.start()
        r = wait_until(lambda: self.svc.get("/api/skills", user="alice", timeout=10).status == 200, 10, step=0.2)
        self.assertTrue(r, "catalogue did not recover after the restart")
        for r in self.parallel_gets("/api/skills", "alice", 8):
            self.assertEqual(r.status, 200)
            self.assertEqual([s["id"] for s in r.json()["skills"]], [skill])
        # carol's upsert failed while the server was down; her next request records her.
        self.assertEqual(self.svc.get("/api/me", user="carol").status, 200)
        self.assertEqual(psql(self.cluster.url, "SELECT sub FROM users ORDER BY sub"), [["alice"], ["carol"]])
        self.assertIsNone(self.svc.proc.poll())


class UnknownCommitOutcome(unittest.TestCase):
    """A COMMIT that got no answer may have gone through: the skill's file stays, so a committed row
    always has its file, and the next start settles whatever is left pending."""

    def setUp(self):
        if not BASE_URL:
            no_db()
        self.cluster = OwnCluster()
        self.addCleanup(self.cluster.close)
        self.svc = Service(env={"DATABASE_URL": self.cluster.url})
        self.addCleanup(self.svc.close)
        self.store = os.path.join(self.svc.workdir, "uploads")

    def sql(self, sql):
        return psql(self.cluster.url, sql)

    def rows(self):
        return self.sql("SELECT id, title, file_path FROM skills ORDER BY id")

    def assert_every_row_has_its_file(self):
        rows = self.rows()
        for sid, title, name in rows:
            path = os.path.join(self.store, name)
            self.assertTrue(os.path.exists(path), f"skill {sid} ({title}) lost its file {name}")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), title.encode() * 100, f"skill {sid}")
            r = self.svc.get(f"/uploads/{sid}", user="alice", timeout=15)
            self.assertEqual((r.status, r.body), (200, title.encode() * 100), f"skill {sid}")
        return rows

    def restart_service_and_check_store(self):
        """The start-up clean-up leaves exactly the files that rows name."""
        self.svc.stop()
        self.svc.start()
        names = {name for _, _, name in self.rows()}
        self.assertEqual(set(os.listdir(self.store)), names)
        self.assert_every_row_has_its_file()

    def upload_body(self, title):
        return multipart([("title", title), ("description", "D"), ("price_cents", "1")],
                         [("skill_file", "s.md", title.encode() * 100)])

    def test_client_gone_while_synchronous_commit_waits(self):
        # Synchronous replication to a standby that never comes: every COMMIT that wrote waits for
        # it until cancelled, and a cancelled wait leaves the transaction committed here.
        self.assertEqual(self.svc.get("/api/me", user="alice").status, 200)  # records the user before
        self.sql("ALTER SYSTEM SET synchronous_standby_names = 'nosuch'")
        self.addCleanup(lambda: (self.sql("ALTER SYSTEM RESET synchronous_standby_names"),
                                 self.sql("SELECT pg_reload_conf()")))
        self.sql("SELECT pg_reload_conf()")
        self.assertTrue(wait_until(lambda: self.sql("SHOW synchronous_standby_names") == [["nosuch"]], 10))

        (body, ctype), title = self.upload_body("waits"), "waits"
        s = self.svc.connect(timeout=10)
        try:
            s.sendall((f"POST /api/upload HTTP/1.1\r\nHost: x\r\nX-Authentik-Uid: alice\r\n"
                       f"X-Authentik-Email: alice@example.com\r\nX-Authentik-Name: Alice\r\n"
                       f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
            waiting = wait_until(lambda: self.sql(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == [["1"]], 10)
            self.assertTrue(waiting, "the upload's COMMIT never waited for the standby")
            time.sleep(2)
        finally:
            s.close()
        # The service cancels the wait; the row is then committed.
        self.assertTrue(wait_until(lambda: self.sql("SELECT title FROM skills") == [[title]], 10),
                        f"rows: {self.rows()}")
        self.sql("ALTER SYSTEM RESET synchronous_standby_names")
        self.sql("SELECT pg_reload_conf()")
        self.assertTrue(wait_until(lambda: self.sql("SHOW synchronous_standby_names") in ([], [[""]]), 10))
        self.assert_every_row_has_its_file()
        self.restart_service_and_check_store()

    def test_immediate_server_stops_under_uploads(self):
        self.assertEqual(self.svc.get("/api/me", user="alice").status, 200)
        stop = threading.Event()
        answers = []

        def client(i):
            n = 0
            while not stop.is_set():
                n += 1
                title = f"c{i}-{n}"
                body, ctype = self.upload_body(title)
                try:
                    r = self.svc.request("POST", "/api/upload", headers={"Content-Type": ctype}, body=body,
                                         user="alice", timeout=15)
                    answers.append((title, r.status))
                    if r.status != 201:
                        time.sleep(0.02)
                except OSError:
                    time.sleep(0.02)
        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(16)]
        for t in threads:
            t.start()
        try:
            for _ in range(15):
                time.sleep(0.4)
                with open(os.path.join(self.cluster.dir, "postmaster.pid")) as f:
                    pid = int(f.readline())
                os.kill(pid, signal.SIGQUIT)  # immediate shutdown: in-flight COMMITs get no answer
                self.assertTrue(wait_until(lambda: not pid_alive(pid), 30), "server did not stop")
                self.cluster.start()
            time.sleep(0.4)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertTrue(any(status == 201 for _, status in answers))
        self.assertTrue(wait_until(lambda: self.svc.get("/api/skills", user="alice").status == 200, 10))
        rows = self.assert_every_row_has_its_file()
        created = {title for title, status in answers if status == 201}
        self.assertLessEqual(created, {title for _, title, _ in rows})
        self.restart_service_and_check_store()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


if __name__ == "__main__":
    unittest.main()
