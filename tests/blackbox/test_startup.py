"""Start-up: configuration, database, schema, storage, templates, and the
one log line each failure ends the process with."""

import os
import re
import unittest

from harness import BASE_URL, LOG_LINE, Service, psql
from harness import no_db

PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def run_to_exit(**kw):
    svc = Service(start=False, **kw)
    svc.start(wait=False)
    rc = svc.wait_exit()
    return svc, rc


class StartupFailures(unittest.TestCase):
    def setUp(self):
        if not BASE_URL:
            no_db()
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.close()

    def fails_with(self, expect, before=(), **kw):
        svc, rc = run_to_exit(**kw)
        self.services.append(svc)
        self.assertEqual(rc, 1, svc.lines)
        self.assertEqual(len(svc.lines), len(before) + 1, svc.lines)
        for line in svc.lines:
            self.assertRegex(line, PREFIX)
        self.assertEqual(svc.messages()[:len(before)], list(before))
        msg = LOG_LINE.match(svc.lines[-1]).group(1)
        if isinstance(expect, str):
            self.assertEqual(msg, expect)
        else:
            self.assertRegex(msg, expect)
        return svc

    def test_missing_database_url(self):
        self.fails_with("load config: DATABASE_URL is required", env={"DATABASE_URL": None})

    def test_empty_database_url(self):
        self.fails_with("load config: DATABASE_URL is required", env={"DATABASE_URL": ""})

    def test_unreachable_database(self):
        self.fails_with(re.compile(r"^ping database: .+"),
                        env={"DATABASE_URL": "postgres://nobody@127.0.0.1:1/x?sslmode=disable"})

    def test_tls_required_without_sslmode(self):
        # The test server has no TLS; with no sslmode given, TLS is required.
        url = BASE_URL.split("?")[0]
        self.fails_with(re.compile(r"^ping database: .+"), env={"DATABASE_URL": url, "PGSSLMODE": None})

    def test_fallback_sslmode_refused(self):
        url = BASE_URL.replace("sslmode=disable", "sslmode=prefer")
        self.fails_with(re.compile(r"^ping database: .*sslmode.*"), env={"DATABASE_URL": url})

    def test_missing_schema(self):
        svc = self.fails_with(re.compile(r"^run migrations: read schema: open db/schema\.sql: no such file or directory$"),
                              link=("templates", "static"), storage_dir="store")
        self.assertFalse(os.path.exists(os.path.join(svc.workdir, "store")))

    def test_failing_schema(self):
        def setup(wd):
            os.mkdir(os.path.join(wd, "db"))
            with open(os.path.join(wd, "db", "schema.sql"), "w") as f:
                f.write("CREATE TABLE ok_table (x int); SELEC broken;")
        svc = self.fails_with(re.compile(r"^run migrations: exec schema: .*syntax error.*"),
                              link=("templates", "static"), workdir_setup=setup)
        # One implicit transaction: nothing of the script stays.
        self.assertEqual(psql(svc.db_url, "SELECT to_regclass('ok_table') IS NULL"), [["t"]])

    def test_storage_dir_unusable(self):
        def setup(wd):
            open(os.path.join(wd, "afile"), "w").close()
        self.fails_with(re.compile(r"^create storage dir: mkdir afile: not a directory$"),
                        workdir_setup=setup, storage_dir="afile/sub")

    def test_empty_templates_dir(self):
        def setup(wd):
            os.mkdir(os.path.join(wd, "templates"))
        self.fails_with(re.compile(r"^parse templates: .*"), link=("db", "static"), workdir_setup=setup)

    def test_broken_template(self):
        def setup(wd):
            os.mkdir(os.path.join(wd, "templates"))
            with open(os.path.join(wd, "templates", "home.html"), "w") as f:
                f.write("<p>{{#Open}} never closed</p>")
        self.fails_with(re.compile(r"^parse templates: .*"), link=("db", "static"), workdir_setup=setup)

    def test_port_in_use(self):
        first = Service(dev_mode=True)
        self.services.append(first)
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


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


if __name__ == "__main__":
    unittest.main()
