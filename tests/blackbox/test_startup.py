"""Start-up: configuration, database, schema, storage, templates, and the
one log line each failure ends the process with."""

import os
import re
import select
import subprocess
import time
import unittest

from harness import BASE_URL, LOG_LINE, REPO, Service, psql
from harness import no_db

PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def run_to_exit(timeout=30, **kw):
    """Starts the service and waits for it to end: its exit status, or None
    (the service stopped) when it began to serve or was still running after
    timeout seconds."""
    svc = Service(start=False, **kw)
    svc.start(wait=False)
    deadline = time.time() + timeout
    while svc.proc.poll() is None and time.time() < deadline:
        if any("server listening on" in line for line in svc.messages()):
            break
        time.sleep(0.05)
    try:
        rc = svc.wait_exit(5)
    except subprocess.TimeoutExpired:
        svc.stop()
        rc = None
    return svc, rc


def failing_schema(wd):
    os.mkdir(os.path.join(wd, "db"))
    with open(os.path.join(wd, "db", "schema.sql"), "w") as f:
        f.write("CREATE TABLE ok_table (x int); SELEC broken;")


def schema_dir(wd):
    os.makedirs(os.path.join(wd, "db", "schema.sql"))


def template_dir(wd):
    os.mkdir(os.path.join(wd, "templates"))
    for name in os.listdir(os.path.join(REPO, "templates")):
        os.symlink(os.path.join(REPO, "templates", name), os.path.join(wd, "templates", name))
    os.remove(os.path.join(wd, "templates", "home.html"))
    os.mkdir(os.path.join(wd, "templates", "home.html"))


def a_file(wd):
    open(os.path.join(wd, "afile"), "w").close()


def empty_templates(wd):
    os.mkdir(os.path.join(wd, "templates"))


def broken_template(wd):
    os.mkdir(os.path.join(wd, "templates"))
    with open(os.path.join(wd, "templates", "home.html"), "w") as f:
        f.write("<p>{{#Open}} never closed</p>")


class StartupFailures(unittest.TestCase):
    """A start that cannot serve ends with status 1 and a single line: the reason."""

    def setUp(self):
        if not BASE_URL:
            no_db()

    def fails_with(self, expect, **kw):
        """Starts the service with kw and checks its end; expect is the one
        message, as a text or a pattern."""
        svc, rc = run_to_exit(**kw)
        self.addCleanup(svc.close)
        self.assertEqual(rc, 1, svc.lines)
        self.assertEqual(len(svc.lines), 1, svc.lines)
        self.assertRegex(svc.lines[0], PREFIX)
        msg = LOG_LINE.match(svc.lines[0]).group(1)
        if isinstance(expect, str):
            self.assertEqual(msg, expect)
        else:
            self.assertRegex(msg, expect)
        return svc

    def no_store(self, svc):
        # The storage directory comes after the schema: a failed start leaves none.
        self.assertFalse(os.path.exists(os.path.join(svc.workdir, "store")))

    def nothing_of_the_script(self, svc):
        # One implicit transaction: nothing of the script stays.
        self.assertEqual(psql(svc.db_url, "SELECT to_regclass('ok_table') IS NULL"), [["t"]])

    def test_each_failure_and_its_line(self):
        tables = ("templates", "static")  # everything but db/
        cases = [
            # label, the line (text or pattern), Service arguments, check afterwards
            ("missing DATABASE_URL", "load config: DATABASE_URL is required", dict(env={"DATABASE_URL": None}), None),
            ("empty DATABASE_URL", "load config: DATABASE_URL is required", dict(env={"DATABASE_URL": ""}), None),
            ("unreachable database", re.compile(r"^ping database: .+"),
             dict(env={"DATABASE_URL": "postgres://nobody@127.0.0.1:1/x?sslmode=disable"}), None),
            # The test server has no TLS; with no sslmode given, TLS is required.
            ("TLS required without sslmode", re.compile(r"^ping database: .+"),
             dict(env={"DATABASE_URL": BASE_URL.split("?")[0], "PGSSLMODE": None}), None),
            ("fallback sslmode refused", re.compile(r"^ping database: .*sslmode.*"),
             dict(env={"DATABASE_URL": BASE_URL.replace("sslmode=disable", "sslmode=prefer")}), None),
            ("missing schema", "run migrations: read schema: open db/schema.sql: no such file or directory",
             dict(link=tables, storage_dir="store"), self.no_store),
            ("failing schema", re.compile(r"^run migrations: exec schema: .*syntax error.*"),
             dict(link=tables, workdir_setup=failing_schema), self.nothing_of_the_script),
            # A directory opens like a file but fails the read: it must not pass
            # for an empty script or an empty page.
            ("schema is a directory", "run migrations: read schema: read db/schema.sql: is a directory",
             dict(link=tables, workdir_setup=schema_dir, storage_dir="store"), self.no_store),
            ("template is a directory", "parse templates: read templates/home.html: is a directory",
             dict(link=("db", "static"), workdir_setup=template_dir, storage_dir="store"), None),
            ("storage dir unusable", "create storage dir: mkdir afile: not a directory",
             dict(workdir_setup=a_file, storage_dir="afile/sub"), None),
            ("empty templates dir", "parse templates: html/template: pattern matches no files: `templates/*.html`",
             dict(link=("db", "static"), workdir_setup=empty_templates), None),
            ("broken template", re.compile(r"^parse templates: template: home\.html: .+"),
             dict(link=("db", "static"), workdir_setup=broken_template), None),
        ]
        for label, expect, kw, check in cases:
            with self.subTest(label):
                svc = self.fails_with(expect, **kw)
                if check:
                    check(svc)

    def test_port_in_use(self):
        first = Service(dev_mode=True)
        self.addCleanup(first.close)
        # The fatal line alone: "server listening" is logged only once the
        # socket listens.
        self.fails_with(re.compile(r"^server failed: listen tcp :\d+: bind: address already in use$"),
                        database=first.dbname, env={"PORT": str(first.port)})


class StartupSuccess(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()

    def test_listening_line_and_storage_dir(self):
        svc = Service(storage_dir="nested/store/dir")
        try:
            self.assertEqual(svc.messages()[0], f"server listening on :{svc.port}")
            self.assertTrue(os.path.isdir(os.path.join(svc.workdir, "nested/store/dir")))
            self.assertEqual(oct(os.stat(os.path.join(svc.workdir, "nested")).st_mode & 0o777), oct(0o755 & ~_umask()))
        finally:
            svc.close()

    def test_second_start_keeps_rows_and_logs_no_notices(self):
        svc = Service()
        try:
            r = svc.get("/api/me", user="keeper")
            self.assertEqual(r.status, 200)
            svc.stop()
            svc.start()
            # NOTICEs of the schema script ("already exists, skipping") never reach the log.
            self.assertEqual(svc.messages(), [f"server listening on :{svc.port}"])
            self.assertEqual(svc.sql("SELECT sub FROM users"), [["keeper"]])
        finally:
            svc.close()

    def test_lines_about_development_mode(self):
        # (DEV_MODE, lines before the listening line, /api/me without identity)
        cases = [
            ("true", ["development mode: every request is demo-user-001"], 200),
            ("TRUE", ["development mode: every request is demo-user-001"], 200),
            ("yes", ['warning: DEV_MODE="yes" is neither true nor false; development mode is off'], 401),
            ("1", ['warning: DEV_MODE="1" is neither true nor false; development mode is off'], 401),
            ("False", [], 401),
            (None, [], 401),
        ]
        for value, before, status in cases:
            with self.subTest(DEV_MODE=value):
                svc = Service(env={"DEV_MODE": value})
                try:
                    self.assertEqual(svc.messages(), before + [f"server listening on :{svc.port}"])
                    for line in svc.lines:
                        self.assertRegex(line, PREFIX)
                    self.assertEqual(svc.get("/api/me").status, status)
                finally:
                    svc.close()

    def test_dotenv_fills_in_missing_settings(self):
        def setup(wd):
            with open(os.path.join(wd, ".env"), "w") as f:
                f.write("# settings\nexport DEV_MODE=True # on\nSTORAGE_DIR='from env file'\n")
        svc = Service(workdir_setup=setup)
        try:
            self.assertTrue(os.path.isdir(os.path.join(svc.workdir, "from env file")))
            r = svc.get("/api/me")
            self.assertEqual(r.json()["sub"], "demo-user-001")
        finally:
            svc.close()

    def test_environment_wins_over_dotenv(self):
        def setup(wd):
            with open(os.path.join(wd, ".env"), "w") as f:
                f.write("PORT=1\nDEV_MODE=true\n")
        svc = Service(workdir_setup=setup, env={"DEV_MODE": ""})
        try:
            # DEV_MODE is present (empty) in the environment: the file does not replace it.
            self.assertEqual(svc.get("/api/me").status, 401)
        finally:
            svc.close()


class HeldSession:
    """A psql session kept open, so that its transaction keeps its locks
    until close()."""

    def __init__(self, url):
        self.proc = subprocess.Popen(["psql", url, "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""

    def run(self, sql, timeout=10):
        """Runs sql and returns its output lines once it has finished."""
        marker = b"done-" + os.urandom(6).hex().encode()
        self.proc.stdin.write(sql.encode() + b"\n\\echo " + marker + b"\n")
        self.proc.stdin.flush()
        lines = []
        deadline = time.time() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                if line == marker:
                    return lines
                lines.append(line.decode())
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.time()))
            if not ready:
                raise AssertionError(f"psql did not finish {sql!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"psql ended during {sql!r}")
            self.pending += chunk

    def close(self):
        """Ends the session; its open transaction rolls back."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def schema_lock_key():
    with open(os.path.join(REPO, "db", "schema.sql")) as f:
        return re.search(r"pg_advisory_xact_lock\((\d+)\)", f.read()).group(1)


WAIT_LINE = re.compile(r"^run migrations: waiting for a lock held by another session \(pid (\d+)\)$")


class SchemaLocks(unittest.TestCase):
    """The schema script beside sessions that hold locks on its tables."""

    def setUp(self):
        if not BASE_URL:
            no_db()
        self.cleanups = []

    def tearDown(self):
        for close in reversed(self.cleanups):
            close()

    def service(self, **kw):
        svc = Service(**kw)
        self.cleanups.append(svc.close)
        return svc

    def held(self, url):
        s = HeldSession(url)
        self.cleanups.append(s.close)
        return s

    def test_existing_schema_takes_no_table_lock(self):
        # A replica is serving, and a write transaction on every table is
        # open. A second replica's start must not wait for it, and must not
        # make other writers queue behind its own lock request.
        first = self.service()
        writer = self.held(first.db_url)
        writer.run("BEGIN;"
                   "INSERT INTO users (sub, email, name) VALUES ('holder', 'h@example.com', 'H');"
                   "INSERT INTO skills (owner_sub, title, description, price_cents, file_path)"
                   " VALUES ('holder', 't', 'd', 1, 'held-file');"
                   "INSERT INTO purchases (buyer_sub, skill_id) VALUES ('holder', 1);")
        second = self.service(database=first.dbname, start=False)
        second.start(wait=False)
        # Until the second start serves, or waits for a lock.
        deadline = time.time() + 15
        while not any("server listening on" in m for m in second.messages()):
            if psql(first.db_url, "SELECT count(*) FROM pg_locks WHERE NOT granted") != [["0"]]:
                break
            self.assertIsNone(second.proc.poll(), second.lines)
            self.assertLess(time.time(), deadline, second.lines)
            time.sleep(0.05)
        try:
            psql(first.db_url, "SET lock_timeout = '3s';"
                 "INSERT INTO skills (owner_sub, title, description, price_cents, file_path)"
                 " VALUES ('third', 't', 'd', 1, 'third-file')")
        except subprocess.CalledProcessError as e:
            self.fail(f"a writer queued behind the starting service: {e.stderr.strip()}")
        second.wait_for_line("server listening on", timeout=15)
        self.assertEqual(second.messages(), [f"server listening on :{second.port}"])

    def test_a_start_that_waits_for_a_lock_says_so_and_goes_on(self):
        # (label, prepare the database first, what the other session holds)
        cases = [
            ("the lock that serialises starts", True, f"SELECT pg_advisory_lock({schema_lock_key()});"),
            ("a write transaction on a table whose index is missing", True,
             "DROP INDEX skills_owner_sub_idx; BEGIN;"
             " INSERT INTO skills (owner_sub, title, description, price_cents, file_path)"
             " VALUES ('holder', 't', 'd', 1, 'held-file');"),
            ("a table being created on a fresh database", False,
             "BEGIN; CREATE TABLE users (sub TEXT PRIMARY KEY, email TEXT NOT NULL);"),
        ]
        for label, prepared, hold in cases:
            with self.subTest(label):
                first = self.service(start=prepared)
                holder = self.held(first.db_url)
                holder_pid = holder.run("SELECT pg_backend_pid();")[0]
                holder.run(hold)
                svc = self.service(database=first.dbname, start=False)
                svc.start(wait=False)
                line = svc.wait_for_line("waiting for a lock", timeout=15)
                self.assertRegex(line, PREFIX)
                m = WAIT_LINE.match(LOG_LINE.match(line).group(1))
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(1), holder_pid)
                time.sleep(0.3)  # still waiting, not failed
                self.assertIsNone(svc.proc.poll(), svc.lines)
                holder.close()
                svc.wait_for_line("server listening on", timeout=15)
                self.assertEqual(svc.messages(), [m.group(0), f"server listening on :{svc.port}"])
                self.assertEqual(psql(svc.db_url, "SELECT to_regclass('skills_owner_sub_idx') IS NOT NULL"),
                                 [["t"]])

    def test_script_prepares_a_fresh_database_and_runs_again(self):
        # Objects are made only where the catalogue lacks them: none may be
        # skipped on a fresh database, nor made twice on a prepared one.
        indexes = ("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes"
                   " WHERE schemaname = 'public'")
        want = [["purchases_buyer_time_idx,purchases_pkey,skills_buyers_id_idx,skills_created_at_idx,"
                 "skills_created_id_idx,skills_owner_sub_idx,skills_pkey,skills_price_id_idx,skills_search_idx,"
                 "skills_title_id_idx,skills_title_words_idx,skills_type_buyers_id_idx,skills_type_created_id_idx,"
                 "skills_type_price_id_idx,skills_type_title_id_idx,skills_unhashed_idx,users_email_idx,users_pkey"]]
        svc = self.service()
        self.assertEqual(svc.sql(indexes), want)
        svc.get("/api/me", user="keeper")
        svc.sql("INSERT INTO skills (owner_sub, title, description, price_cents, file_path)"
                " VALUES ('keeper', 't', 'd', 5, 'kept-file')")
        svc.stop()
        svc.start()
        self.assertEqual(svc.messages(), [f"server listening on :{svc.port}"])
        self.assertEqual(svc.sql(indexes), want)
        self.assertEqual(svc.sql("SELECT sub FROM users"), [["keeper"]])
        self.assertEqual(svc.sql("SELECT file_path FROM skills"), [["kept-file"]])


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


if __name__ == "__main__":
    unittest.main()
