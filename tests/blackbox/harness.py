"""Black-box test harness: starts the real service binary against the test
PostgreSQL in a working directory of its own, talks raw HTTP to it, and
reads its standard error."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

REPO = os.environ.get("REPO_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("SERVICE_BIN") or os.path.join(REPO, "build", "skill-marketplace")
BASE_URL = os.environ.get("TEST_DATABASE_URL", "")

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def no_db():
    """Without a test database the suites skip, except where they must run."""
    if os.environ.get("REQUIRE_DB") == "1":
        raise RuntimeError("TEST_DATABASE_URL is not set but REQUIRE_DB=1")
    raise unittest.SkipTest("TEST_DATABASE_URL is not set")


def need_db(testcase):
    if not BASE_URL:
        no_db()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def db_url(name):
    u = urllib.parse.urlsplit(BASE_URL)
    return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + name, u.query, ""))


def psql(url, sql, *args):
    """Runs sql with psql; returns rows as lists of texts."""
    cmd = ["psql", url, "-X", "-q", "-t", "-A", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", "-c", sql]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [line.split("\x1f") for line in out.splitlines() if line != ""]


def create_database():
    name = "t_" + uuid.uuid4().hex[:16]
    psql(BASE_URL, f"CREATE DATABASE {name}")
    return name


def drop_database(name):
    try:
        psql(BASE_URL, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    except subprocess.CalledProcessError:
        pass


class Response:
    def __init__(self, status, reason, headers, body, raw_head=b""):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value)
        self.body = body
        self.raw_head = raw_head

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


def read_response(sock_file, method="GET"):
    """Reads one HTTP/1.x response from a buffered socket file."""
    status_line = sock_file.readline()
    if not status_line:
        return None
    head = status_line
    parts = status_line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    headers = []
    while True:
        line = sock_file.readline()
        head += line
        if line in (b"\r\n", b"\n", b""):
            break
        k, _, v = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((k, v.strip()))
    resp = Response(status, reason, headers, b"", head)
    if status in (100,):
        return read_response(sock_file, method)
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return resp
    te = resp.header("Transfer-Encoding")
    cl = resp.header("Content-Length")
    if te and te.lower() == "chunked":
        body = b""
        while True:
            size_line = sock_file.readline()
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while sock_file.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += sock_file.read(size)
            sock_file.readline()
        resp.body = body
    elif cl is not None:
        resp.body = sock_file.read(int(cl))
    else:
        resp.body = sock_file.read()
    return resp


class Service:
    """The service binary running in a working directory of its own."""

    def __init__(self, env=None, dev_mode=False, workdir_setup=None, database=None, start=True,
                 storage_dir=None, link=("db", "templates", "static")):
        self.workdir = tempfile.mkdtemp(prefix="svc-")
        for name in link:
            os.symlink(os.path.join(REPO, name), os.path.join(self.workdir, name))
        if workdir_setup:
            workdir_setup(self.workdir)
        self.own_db = database is None
        self.dbname = database or (create_database() if BASE_URL else None)
        self.db_url = db_url(self.dbname) if self.dbname else ""
        self.host = "127.0.0.1"  # where the harness connects (see BIND_ADDR)
        self.port = free_port()
        # Every instance gets an admin port of its own: suites run in
        # parallel, and the default one would be taken by the first.
        self.admin_port = free_port()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PORT": str(self.port),
            "ADMIN_ADDR": f"127.0.0.1:{self.admin_port}",
            "DATABASE_URL": self.db_url,
            "TZ": os.environ.get("TZ", "UTC"),
        }
        if storage_dir:
            self.env["STORAGE_DIR"] = storage_dir
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        if dev_mode:
            self.env["DEV_MODE"] = "true"
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        if start:
            self.start()

    # -- process --
    def start(self, wait=True):
        self.lines = []
        self.proc = subprocess.Popen([BIN], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t = threading.Thread(target=self._read_stderr, args=(self.proc,), daemon=True)
        t.start()
        self._reader = t
        if wait:
            self.wait_for_line("server listening on", timeout=30)
            self._wait_port()
        return self

    def _read_stderr(self, proc):
        for raw in proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _wait_port(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service did not listen")

    def wait_for_line(self, substring, timeout=10, start=0):
        deadline = time.time() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if substring in line:
                        return line
                if self.proc.poll() is not None and time.time() > deadline - timeout + 0.5:
                    # process ended: give the reader a moment to drain
                    pass
                remaining = deadline - time.time()
                if remaining <= 0:
                    raise AssertionError(f"no log line with {substring!r}; got {self.lines!r}")
                self._cond.wait(min(remaining, 0.1))

    def wait_exit(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        time.sleep(0.05)
        return rc

    def messages(self):
        """Log lines without their time prefix."""
        out = []
        with self._lock:
            for line in self.lines:
                m = LOG_LINE.match(line)
                out.append(m.group(1) if m else line)
        return out

    def request_lines(self):
        return [m for m in self.messages() if m.startswith("method=")]

    def wait_request_lines(self, n, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.request_lines()
            if len(lines) >= n:
                return lines
            time.sleep(0.01)
        raise AssertionError(f"expected {n} request lines, got {self.request_lines()!r}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stderr:
            reader = getattr(self, "_reader", None)
            if reader:
                reader.join(timeout=5)
            try:
                self.proc.stderr.close()
            except OSError:
                pass

    def close(self):
        self.stop()
        if self.own_db and self.dbname:
            drop_database(self.dbname)
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- database --
    def sql(self, sql):
        return psql(self.db_url, sql)

    # -- HTTP --
    def connect(self, timeout=30, port=None):
        s = socket.create_connection((self.host, port or self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def raw(self, data, timeout=30, read_all=True):
        """Sends raw bytes; returns everything the server sent until it closed."""
        s = self.connect(timeout)
        try:
            s.sendall(data)
            chunks = []
            if read_all:
                while True:
                    try:
                        b = s.recv(65536)
                    except socket.timeout:
                        break
                    if not b:
                        break
                    chunks.append(b)
            return b"".join(chunks)
        finally:
            s.close()

    def request(self, method, target, headers=None, body=b"", user=None, version="HTTP/1.1", timeout=30, port=None):
        """One request on a fresh connection. user: a subject (str) or a dict of identity headers.
        port: another listener of the service (the admin port) instead of the public one."""
        hdrs = [("Host", f"{self.host}:{port or self.port}")]
        if user is not None:
            if isinstance(user, str):
                hdrs += [("X-Authentik-Uid", user), ("X-Authentik-Email", f"{user}@example.com"),
                         ("X-Authentik-Name", user.title())]
            else:
                hdrs += list(user.items())
        if headers:
            hdrs += list(headers.items()) if isinstance(headers, dict) else list(headers)
        if isinstance(body, str):
            body = body.encode()
        if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in hdrs):
            hdrs.append(("Content-Length", str(len(body))))
        hdrs.append(("Connection", "close"))
        head = f"{method} {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs) + "\r\n"
        s = self.connect(timeout, port)
        try:
            s.sendall(head.encode("utf-8", "surrogateescape") + body)
            f = s.makefile("rb")
            resp = read_response(f, method)
            f.close()
            return resp
        finally:
            s.close()

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def admin(self, target, method="GET", **kw):
        """A request to the admin listener."""
        return self.request(method, target, port=self.admin_port, **kw)


def multipart(fields=(), files=(), boundary="XyZzY123boundary"):
    """Builds a multipart/form-data body. fields: (name, value); files: (name, filename, bytes)."""
    out = b""
    for name, value in fields:
        if isinstance(value, str):
            value = value.encode()
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + value + b"\r\n"
    for name, filename, content in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode("utf-8") + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


class ServiceTest(unittest.TestCase):
    """A test case with one service per class (dev mode off)."""
    service_kwargs = {}

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        cls.svc = Service(**cls.service_kwargs)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def upload(self, user, title="T", description="D", price="100", filename="skill.md", content=b"hello",
               extra_fields=(), query=""):
        body, ctype = multipart([("title", title), ("description", description), ("price_cents", price),
                                 *extra_fields], [("skill_file", filename, content)])
        return self.svc.request("POST", "/api/upload" + query, headers={"Content-Type": ctype}, body=body,
                                user=user)
