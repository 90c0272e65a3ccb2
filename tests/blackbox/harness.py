"""Black-box test harness: starts the real service binary against the test
PostgreSQL in a working directory of its own, talks raw HTTP to it, and
reads its standard error.

The client the suites share: svc.request (one request, headers and target
sent as given), svc.upload / svc.new_skill and svc.purchase (the
marketplace's forms), svc.connection() (a keep-alive connection for
several requests), svc.raw_until_close (raw bytes, everything until the
close), request_bytes and multipart (requests and forms to send by hand)."""

import json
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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_until(predicate, timeout=10, step=0.05):
    """Polls predicate until it gives a true value or timeout seconds pass; returns the last value."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() >= deadline:
            return value
        time.sleep(step)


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
    def __init__(self, status, headers, body, raw_head):
        self.status = status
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
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


def bodiless(method, status):
    """Whether an answer has no body whatever its header fields say."""
    return method == "HEAD" or status in (204, 304) or 100 <= status < 200


def read_response(sock_file, method="GET"):
    """Reads one HTTP/1.x response from a buffered socket file."""
    status_line = sock_file.readline()
    if not status_line:
        return None
    head = status_line
    status = int(status_line.decode("latin-1").split(" ", 2)[1])
    headers = []
    while True:
        line = sock_file.readline()
        head += line
        if line in (b"\r\n", b"\n", b""):
            break
        k, _, v = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((k, v.strip()))
    resp = Response(status, headers, b"", head)
    if status == 100:  # an interim answer: the real one follows
        return read_response(sock_file, method)
    if bodiless(method, status):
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


def identity(user, email=None, name=None):
    """The identity headers the proxy adds for a signed-in user: for a subject,
    all three (e-mail and name made up from it unless given); a dict of
    identity headers is taken as it is."""
    if not isinstance(user, str):
        return dict(user)
    return {"X-Authentik-Uid": user, "X-Authentik-Email": email or f"{user}@example.com",
            "X-Authentik-Name": name or user.title()}


def _wire(value):
    """Bytes as they are; anything else as its text in UTF-8."""
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")


def request_bytes(method, target, headers=(), body=b"", version="HTTP/1.1", host="127.0.0.1"):
    """A request exactly as given: the request line, a Host field first unless
    host is None, then the header fields in their order, and body as it is.
    Nothing is added (no Content-Length, no Connection). Target, names and
    values may be str or bytes, so that any byte can be sent."""
    lines = [_wire(method) + b" " + _wire(target) + b" " + _wire(version)]
    if host is not None:
        lines.append(b"Host: " + _wire(host))
    lines += [_wire(k) + b": " + _wire(v) for k, v in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + _wire(body)


def read_until_close(sock, timeout=10):
    """Everything the peer sends until it closes: (bytes, whether it closed
    within timeout seconds). A reset counts as closed."""
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            b = sock.recv(65536)
        except socket.timeout:
            return b"".join(chunks), False
        except ConnectionResetError:
            return b"".join(chunks), True
        if not b:
            return b"".join(chunks), True
        chunks.append(b)


class Connection:
    """One client connection that can carry several requests."""

    def __init__(self, svc, timeout=10):
        self.timeout = timeout
        self.sock = svc.connect(timeout)
        self.file = self.sock.makefile("rb")

    def send(self, data):
        self.sock.sendall(data)

    def response(self, method="GET"):
        """The next response; None when the server closed without one."""
        return read_response(self.file, method)

    def closed_by_peer(self, timeout=5):
        """True when the server closes the connection (and sends nothing more) within timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(self.timeout)

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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
        self._reader = None
        self.lines = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        if start:
            self.start()

    # -- process --
    def start(self, wait=True):
        self._release_stderr()
        self.lines = []
        self.proc = subprocess.Popen([BIN], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, args=(self.proc,), daemon=True)
        self._reader.start()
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

    def _release_stderr(self):
        """Once the process has ended: the reader has taken its last line, and the pipe is closed."""
        if self.proc is None or self.proc.poll() is None:
            return
        if self._reader:
            self._reader.join(timeout=5)
        try:
            self.proc.stderr.close()
        except OSError:
            pass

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
        """The first log line from index start on that holds substring. Fails
        after timeout seconds, or as soon as the process has ended and its
        last line has been read without one."""
        deadline = time.time() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if substring in line:
                        return line
                remaining = deadline - time.time()
                if remaining <= 0 or not self._reader.is_alive():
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

    def settled_line_count(self):
        """The number of request log lines once every earlier request has been
        logged: a line may reach the reader a moment after its answer, so a
        sentinel request is sent and its own line awaited (and counted)."""
        sentinel = f"/sentinel-{time.monotonic_ns()}"
        assert self.get(sentinel).status == 404
        deadline = time.time() + 10
        while time.time() < deadline:
            lines = self.request_lines()
            if any(f"path={sentinel} " in line for line in lines):
                return len(lines)
            time.sleep(0.01)
        raise AssertionError(f"no log line for {sentinel}")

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
        self._release_stderr()

    def close(self):
        self.stop()
        if self.own_db and self.dbname:
            drop_database(self.dbname)
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- database --
    def sql(self, sql):
        return psql(self.db_url, sql)

    # -- HTTP --
    def connect(self, timeout=30, port=None, address=None, source=None):
        """A socket to one of the service's listeners. address: another of its
        addresses (::1) to connect to; source: the local address to connect from."""
        s = socket.create_connection((address or self.host, port or self.port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def connection(self, timeout=10):
        return Connection(self, timeout)

    def raw_until_close(self, data, timeout=10, address=None):
        """Sends raw bytes on a fresh connection; returns (everything the server
        sent, whether it closed within timeout seconds)."""
        s = self.connect(timeout, address=address)
        try:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer and close before it has read everything
            return read_until_close(s, timeout)
        finally:
            s.close()

    def request(self, method, target, headers=None, body=b"", user=None, timeout=30, port=None, host=None,
                address=None, source=None):
        """One request on a fresh connection: Host, the identity of user (a subject,
        or a dict of identity headers), headers (a dict or pairs, values str or
        bytes), a Content-Length for a body unless headers frame it, and
        Connection: close. Returns the response, or None when the server closed
        without one.
        port: another listener of the service (the admin port) instead of the public one.
        host: the Host value to send instead of the address connected to.
        address, source: see connect()."""
        hdrs = []
        if user is not None:
            hdrs += list(identity(user).items())
        if headers:
            hdrs += list(headers.items()) if isinstance(headers, dict) else list(headers)
        body = _wire(body)
        if body and not any(_wire(k).lower() in (b"content-length", b"transfer-encoding") for k, _ in hdrs):
            hdrs.append(("Content-Length", str(len(body))))
        hdrs.append(("Connection", "close"))
        data = request_bytes(method, target, hdrs, body, host=host or f"{self.host}:{port or self.port}")
        method = _wire(method).decode("latin-1")
        s = self.connect(timeout, port, address, source)
        try:
            s.sendall(data)
            with s.makefile("rb") as f:
                resp = read_response(f, method)
                if resp is None:
                    return None
                # The server closes after the answer; what it sent before that
                # is the body of an answer that has none (so that checks of an
                # empty HEAD or 304 body can fail), and nothing after any other.
                rest = b""
                try:
                    while chunk := f.read1(65536):
                        rest += chunk
                except ConnectionResetError:
                    pass  # it answered before reading all of a body, and closed
                except socket.timeout:
                    raise AssertionError(f"connection still open {timeout} s after the answer: {resp!r}")
        finally:
            s.close()
        if bodiless(method, resp.status):
            resp.body = rest
        elif rest:
            raise AssertionError(f"{len(rest)} bytes after the answer's body: {rest[:200]!r}; {resp!r}")
        return resp

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def admin(self, target, method="GET", **kw):
        """A request to the admin listener."""
        return self.request(method, target, port=self.admin_port, **kw)

    # -- the marketplace --
    def upload(self, user, title="T", description="D", price="100", filename="skill.md", content=b"hello", **kw):
        """POST /api/upload of a well-formed form: the three text fields and
        skill_file. kw: further arguments of request()."""
        body, ctype = multipart([("title", title), ("description", description), ("price_cents", price)],
                                [("skill_file", filename, content)])
        return self.request("POST", "/api/upload", headers={"Content-Type": ctype}, body=body, user=user, **kw)

    def new_skill(self, user, **fields):
        """Uploads a skill (see upload) that must be created; returns its id."""
        r = self.upload(user, **fields)
        if r is None or r.status != 201:
            raise AssertionError(f"upload failed: {r!r}")
        return r.json()["id"]

    def purchase(self, user, skill_id, **kw):
        """POST /api/purchase with skill_id in a urlencoded body."""
        return self.request("POST", "/api/purchase", headers={"Content-Type": "application/x-www-form-urlencoded"},
                            body=f"skill_id={skill_id}", user=user, **kw)


def quoted(text):
    """A quoted-string parameter value: a backslash before a double quote or a backslash."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def multipart(fields=(), files=(), boundary="XyZzY123boundary"):
    """A well-formed multipart/form-data body and its content type. fields:
    (name, value); files: (name, filename, bytes). Names and file names go
    out as quoted strings, so any character of them arrives as it was."""
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name={quoted(name)}\r\n\r\n").encode() \
            + _wire(value) + b"\r\n"
    for name, filename, content in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name={quoted(name)}; filename={quoted(filename)}\r\n"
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
