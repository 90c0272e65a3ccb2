"""The deploy recipes, run for real: nginx, Caddy and HAProxy with the files
of deploy/ (only addresses, ports and paths substituted), a sign-in stub in
the outpost's place, and two replicas on a database and a store of their
own, each bound to a loopback address of its own (BIND_ADDR)."""

import hashlib
import http.client
import json
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BASE_URL, REPO, Service, free_port, multipart
from harness import no_db

DEPLOY = os.path.join(REPO, "deploy")
REPLICA_HOSTS = ("127.0.1.1", "127.0.1.2")

# What the sign-in stub answers for each session cookie; any other cookie,
# or none, is a session that has expired or never was.
SESSIONS = {
    "alice": {"X-Authentik-Uid": "uid-alice", "X-Authentik-Email": "alice@example.com",
              "X-Authentik-Name": "Alice A", "X-Authentik-Username": "alice"},
    "bare": {"X-Authentik-Uid": "uid-bare"},
    "nosub": {"X-Authentik-Email": "nosub@example.com", "X-Authentik-Name": "No Sub",
              "X-Authentik-Username": "nosub"},
}
# A client's own copies of all five identity headers.
FORGED = {"X-Authentik-Uid": "mallory", "X-Forwarded-User": "mallory", "X-Authentik-Email": "mallory@example.com",
          "X-Authentik-Name": "Mallory", "X-Forwarded-Preferred-Username": "mallory"}
MIB = 1 << 20


class SignInStub(http.server.ThreadingHTTPServer):
    """The outpost's part: /outpost.goauthentik.io/auth/nginx answers 401
    and /auth/caddy a redirect to the sign-in for a caller without a session,
    as the outpost does for each."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), StubHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class StubHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        if self.path.startswith("/outpost.goauthentik.io/auth/"):
            cookie = self.headers.get("Cookie", "")
            session = cookie.split("session=", 1)[1].split(";")[0] if "session=" in cookie else ""
            identity = SESSIONS.get(session)
            if identity is not None:
                self.send_response(200)
                for k, v in identity.items():
                    self.send_header(k, v)
            elif self.path.endswith("/caddy"):
                self.send_response(302)
                self.send_header("Location", "/outpost.goauthentik.io/start?rd=" + self.headers.get("X-Forwarded-Uri", ""))
            else:
                self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"sign in here\n"
        self.send_response(200 if self.path.startswith("/outpost.goauthentik.io/start") else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def render(src, dst, replacements):
    """Copies a deploy file with the given texts replaced; each must be there."""
    with open(src) as f:
        text = f.read()
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"{os.path.relpath(src, REPO)} no longer holds {old!r}")
        text = text.replace(old, new)
    with open(dst, "w") as f:
        f.write(text)


def wait_port(host, port, proc, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended with status {proc.returncode}")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not listen on {host}:{port}")


class Replicas:
    """Two replicas on one database and one store, each on its own loopback
    address with the same ports, as on two hosts."""

    def __init__(self, trusted):
        self.storage = tempfile.mkdtemp(prefix="recipe-store-")
        self.port, self.admin_port = free_port(), free_port()
        self.services = []
        for host in REPLICA_HOSTS:
            env = {"BIND_ADDR": host, "PORT": str(self.port), "ADMIN_ADDR": f"{host}:{self.admin_port}",
                   "TRUSTED_PROXIES": trusted}
            first = self.services[0].dbname if self.services else None
            svc = Service(start=False, database=first, storage_dir=self.storage, env=env)
            svc.host, svc.port, svc.admin_port = host, self.port, self.admin_port
            self.services.append(svc)
            svc.start()

    def ready(self, svc):
        try:
            return svc.admin("/readyz", timeout=5).status == 200
        except OSError:
            return False

    def restart(self, svc):
        """SIGTERM (a drain), then the same replica again; returns the old one's exit status."""
        svc.proc.send_signal(signal.SIGTERM)
        rc = svc.wait_exit(timeout=60)
        svc.start()
        deadline = time.time() + 20
        while not self.ready(svc):
            if time.time() > deadline:
                raise AssertionError("restarted replica not ready")
            time.sleep(0.05)
        return rc

    def request_lines(self):
        return [line for svc in self.services for line in svc.request_lines()]

    def close(self):
        for svc in reversed(self.services):  # the first owns the database
            svc.close()
        shutil.rmtree(self.storage, ignore_errors=True)


class Proxy:
    """One proxy process with its deploy file."""

    tool = ""
    tls = False
    # After a replica is ready again, how long before the proxy sends it
    # requests once more (its health checks' rise time).
    settle = 0.0
    # Whether a request with a body that met a refused connection (a replica
    # that has begun to drain) is sent to the other replica.
    retries_bodies = True

    def __init__(self, workdir, stub, replicas):
        self.dir = workdir
        self.port = free_port()
        self.proc = None
        self.start(stub, replicas)

    def errors(self):
        """Where the proxy's standard error goes."""
        self.stderr = open(os.path.join(self.dir, "stderr"), "w")
        return self.stderr

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "stderr", None):
            self.stderr.close()

    def log(self):
        out = []
        for name in ("stderr", "error.log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    out.append(f.read()[-3000:])
        return "\n".join(out)


class Nginx(Proxy):
    tool = "nginx"
    tls = True

    def start(self, stub, replicas):
        d = self.dir
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=skills.example.org", "-keyout", f"{d}/tls.key",
                        "-out", f"{d}/tls.crt"], check=True, capture_output=True, timeout=60)
        render(os.path.join(DEPLOY, "nginx", "skill-marketplace.conf"), f"{d}/skill-marketplace.conf", [
            ("listen 443 ssl", f"listen 127.0.0.1:{self.port} ssl"),
            ("/etc/nginx/tls/skills.example.org.crt", f"{d}/tls.crt"),
            ("/etc/nginx/tls/skills.example.org.key", f"{d}/tls.key"),
            ("127.0.0.1:8080", f"{REPLICA_HOSTS[0]}:{replicas.port}"),
            ("127.0.0.1:8081", f"{REPLICA_HOSTS[1]}:{replicas.port}"),
            ("127.0.0.1:9000", f"127.0.0.1:{stub.port}"),
        ])
        temps = " ".join(f"{k}_temp_path {d}/{k};" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(("user root;\n" if os.geteuid() == 0 else "") +
                    f"worker_processes 2;\npid {d}/nginx.pid;\nerror_log {d}/error.log warn;\n"
                    f"events {{ worker_connections 1024; }}\n"
                    f"http {{ access_log {d}/access.log; {temps} include {d}/skill-marketplace.conf; }}\n")
        args = ["nginx", "-p", d + "/", "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"]
        check = subprocess.run(args + ["-t", "-q"], capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise AssertionError("nginx refused the recipe: " + check.stderr)
        self.proc = subprocess.Popen(args + ["-g", "daemon off;"], stdout=subprocess.DEVNULL,
                                     stderr=self.errors())
        wait_port("127.0.0.1", self.port, self.proc, "nginx")


class Caddy(Proxy):
    tool = "caddy"
    settle = 1.5  # health_interval 1s
    # Caddy 2.6 closes a request's body when the connection to the first
    # replica is refused, and its retry then fails with 502. Requests with a
    # body that arrive between a drain's start and the next health check
    # (at most health_interval) meet that; docs/deploy.md says so.
    retries_bodies = False

    def start(self, stub, replicas):
        d = self.dir
        render(os.path.join(DEPLOY, "caddy", "Caddyfile"), f"{d}/Caddyfile", [
            ("admin localhost:2019", f"admin 127.0.0.1:{free_port()}"),
            ("skills.example.org {", f"http://127.0.0.1:{self.port} {{"),
            ("127.0.0.1:9000", f"127.0.0.1:{stub.port}"),
            ("10.0.0.11:8080", f"{REPLICA_HOSTS[0]}:{replicas.port}"),
            ("10.0.0.12:8080", f"{REPLICA_HOSTS[1]}:{replicas.port}"),
            ("health_port 9090", f"health_port {replicas.admin_port}"),
        ])
        env = dict(os.environ, HOME=d, XDG_DATA_HOME=f"{d}/data", XDG_CONFIG_HOME=f"{d}/config")
        self.proc = subprocess.Popen(["caddy", "run", "--config", f"{d}/Caddyfile", "--adapter", "caddyfile"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=self.errors())
        wait_port("127.0.0.1", self.port, self.proc, "caddy")


class HAProxy(Proxy):
    tool = "haproxy"
    settle = 2.5  # rise 2, inter 1s

    def start(self, stub, replicas):
        d = self.dir
        render(os.path.join(DEPLOY, "haproxy", "haproxy.cfg"), f"{d}/haproxy.cfg", [
            ("log /dev/log local0", f"log {d}/log.sock local0"),
            ("bind 127.0.0.1:8000", f"bind 127.0.0.1:{self.port}"),
            ("10.0.0.11:8080", f"{REPLICA_HOSTS[0]}:{replicas.port}"),
            ("10.0.0.12:8080", f"{REPLICA_HOSTS[1]}:{replicas.port}"),
            ("check port 9090", f"check port {replicas.admin_port}"),
            ("source 10.0.0.5", "source 127.0.0.3"),
        ])
        check = subprocess.run(["haproxy", "-c", "-q", "-f", f"{d}/haproxy.cfg"], capture_output=True, text=True,
                               timeout=30)
        if check.returncode != 0:
            raise AssertionError("haproxy refused the recipe: " + check.stdout + check.stderr)
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", f"{d}/haproxy.cfg"], stdout=subprocess.DEVNULL,
                                     stderr=self.errors())
        wait_port("127.0.0.1", self.port, self.proc, "haproxy")


class RecipeCase:
    """The checks every recipe must pass. proxy_class names the proxy;
    trusted is the address its connections to the replicas come from."""

    proxy_class = Proxy
    trusted = ""

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        tool = cls.proxy_class.tool
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed (scripts/deps.sh installs it where Debian has it)")
        cls.workdir = tempfile.mkdtemp(prefix=f"recipe-{tool}-")
        os.chmod(cls.workdir, 0o755)
        cls.stub = SignInStub()
        cls.replicas = None
        cls.proxy = None
        try:
            cls.replicas = Replicas(cls.trusted)
            cls.proxy = cls.proxy_class(cls.workdir, cls.stub, cls.replicas)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.proxy:
            cls.proxy.stop()
        if cls.replicas:
            cls.replicas.close()
        cls.stub.shutdown()
        cls.stub.server_close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    # -- client --

    def connection(self, timeout=60):
        if self.proxy.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.proxy.port, timeout=timeout,
                                               context=ssl._create_unverified_context())
        return http.client.HTTPConnection("127.0.0.1", self.proxy.port, timeout=timeout)

    def identity(self, session):
        """What the outpost adds to a request of that session: a cookie for a
        sign-in proxy; for HAProxy, which sits behind the outpost, the headers."""
        return {"Cookie": f"session={session}"} if session else {}

    def call(self, method, path, session=None, headers=None, body=None, conn=None):
        """One request; with the header X-Read: slowly, the answer is read at
        about 12 MB/s."""
        own = conn is None
        conn = conn or self.connection()
        try:
            h = dict(self.identity(session))
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            if h.get("X-Read") == "slowly":
                got = b""
                while chunk := r.read(256 << 10):
                    got += chunk
                    time.sleep(0.02)
            else:
                got = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, got
        finally:
            if own:
                conn.close()

    # -- checks --

    def test_identity_from_the_sign_in_answer_only(self):
        cases = [
            # name, session, client's own headers, status, (sub, email, name)
            ("signed in", "alice", {}, 200, ("uid-alice", "alice@example.com", "Alice A")),
            ("client copies of all five", "alice", FORGED, 200, ("uid-alice", "alice@example.com", "Alice A")),
            ("answer with a subject only", "bare", {k: v for k, v in FORGED.items() if k != "X-Authentik-Uid"},
             200, ("uid-bare", "uid-bare", "uid-bare")),
            ("answer without a subject", "nosub", FORGED, 401, None),
        ]
        for name, session, forged, status, me in cases:
            with self.subTest(name):
                got, _, body = self.call("GET", "/api/me", session, forged)
                self.assertEqual(got, status, body)
                if me:
                    u = json.loads(body)
                    self.assertEqual((u["sub"], u["email"], u["name"]), me)

    # The address the replicas log for a client that sends its own
    # X-Forwarded-For: a sign-in proxy's peer, here 127.0.0.1.
    logged_address = "127.0.0.1"

    def test_client_address_in_the_log(self):
        self.call("GET", "/api/me", "alice", {"X-Forwarded-For": "203.0.113.66", "X-Real-Ip": "203.0.113.67",
                                             "User-Agent": "recipe-address-check"})
        deadline = time.time() + 10
        while time.time() < deadline:
            lines = [l for l in self.replicas.request_lines() if "recipe-address-check" in l]
            if lines:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f" ip={self.logged_address} ", lines[0])

    def test_large_upload_and_download_match(self):
        size = 100 * MIB
        head, ctype = multipart([("title", "Big"), ("description", "D"), ("price_cents", "1")],
                                [("skill_file", "big.bin", b"@@")])
        before, after = head.split(b"@@")
        block = os.urandom(MIB)
        sent = hashlib.sha256()

        def body():
            yield before
            for i in range(size // MIB):
                chunk = block[i:] + block[:i]
                sent.update(chunk)
                yield chunk
            yield after

        length = len(before) + size + len(after)
        status, _, answer = self.call("POST", "/api/upload", "alice",
                                      {"Content-Type": ctype, "Content-Length": str(length)}, body())
        self.assertEqual(status, 201, answer)
        skill = json.loads(answer)["id"]

        conn = self.connection(timeout=120)
        try:
            conn.request("GET", f"/uploads/{skill}", headers=self.identity("alice"))
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            got, n = hashlib.sha256(), 0
            while True:
                chunk = r.read(MIB)
                if not chunk:
                    break
                got.update(chunk)
                n += len(chunk)
        finally:
            conn.close()
        self.assertEqual(n, size)
        self.assertEqual(got.hexdigest(), sent.hexdigest())

    def test_rolling_restart_without_client_errors(self):
        # A file to download over and over, read slowly, so that one is
        # always in flight: a download cut short shows as a short or wrong
        # body, which no proxy can retry once it has begun.
        content = os.urandom(16 * MIB)
        upload, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                  [("skill_file", "roll.bin", content)])
        status, _, answer = self.call("POST", "/api/upload", "alice", {"Content-Type": ctype}, upload)
        self.assertEqual(status, 201, answer)
        skill = json.loads(answer)["id"]
        # session, method, path, headers, body, status, expected body (None: any)
        kinds = [
            ("alice", "GET", "/api/me", {}, None, 200, None),
            ("alice", "GET", "/api/skills", {}, None, 200, None),
            ("alice", "GET", f"/uploads/{skill}", {"X-Read": "slowly"}, None, 200, content),
        ]
        if self.proxy.retries_bodies:
            # A request with a body, which a proxy may not send twice once it
            # has gone out. Buying the same skill again is answered alike.
            kinds.append(("bare", "POST", "/api/purchase", {"Content-Type": "application/x-www-form-urlencoded"},
                          f"skill_id={skill}".encode(), 200, None))
            # Uploads while replicas start: a starting replica settles the
            # pending files of crashed uploads, never those of live ones.
            small, small_type = multipart([("title", "R"), ("description", "D"), ("price_cents", "0")],
                                          [("skill_file", "small.txt", os.urandom(64 * 1024))])
            kinds.append(("alice", "POST", "/api/upload", {"Content-Type": small_type}, small, 201, None))
        stop = threading.Event()
        results, errors = [], []

        def client(kind):
            session, method, path, headers, body, want, want_body = kind
            conn = self.connection(timeout=30)
            while not stop.is_set():
                try:
                    status, _, got = self.call(method, path, session, headers, body, conn=conn)
                    results.append(status)
                    if status != want or (want_body is not None and got != want_body):
                        errors.append(f"{method} {path}: {status}, {len(got)} bytes {got[:100]!r}")
                except Exception as e:  # a dropped connection is a client-visible error too
                    errors.append(f"{method} {path}: {type(e).__name__}: {e}")
                    conn.close()
                    conn = self.connection(timeout=30)
            conn.close()

        threads = [threading.Thread(target=client, args=(kind,), daemon=True) for kind in kinds + kinds]
        for t in threads:
            t.start()
        try:
            time.sleep(0.3)
            for svc in self.replicas.services:
                self.assertEqual(self.replicas.restart(svc), 0)
                time.sleep(self.proxy.settle)
            time.sleep(0.3)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(errors, [], self.proxy.log())
        self.assertGreater(len(results), 0)


class SignInProxyCase(RecipeCase):
    """A proxy that signs users in itself (forward auth)."""

    def test_sign_in_needed(self):
        upload, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                  [("skill_file", "a.md", b"hello")])
        cases = [
            # method, path, session, status, Location holds (None: no Location)
            ("GET", "/api/me", "expired", 401, None),
            ("POST", "/api/upload", "expired", 401, None),
            ("GET", "/api/skills", None, 401, None),
            ("GET", "/dashboard", "expired", 302, "/outpost.goauthentik.io/start"),
            ("GET", "/static/app.css", None, 200, None),
            ("GET", "/outpost.goauthentik.io/start", None, 200, None),
        ]
        for method, path, session, status, location in cases:
            with self.subTest(f"{method} {path}"):
                body = upload if method == "POST" else None
                headers = {"Content-Type": ctype} if body else {}
                got, h, text = self.call(method, path, session, headers, body)
                self.assertEqual(got, status, text)
                if location:
                    self.assertIn(location, h.get("location", ""))
                else:
                    self.assertNotIn("location", h)
                if status == 401:
                    self.assertTrue(h.get("content-type", "").startswith("text/plain"), h)
                    self.assertEqual(text.rstrip(b"\n"), b"unauthorized")


class NginxRecipe(SignInProxyCase, unittest.TestCase):
    proxy_class = Nginx
    trusted = "127.0.0.2"  # its proxy_bind


class CaddyRecipe(SignInProxyCase, unittest.TestCase):
    proxy_class = Caddy
    trusted = "127.0.0.1"  # Caddy 2.6 cannot choose the address it connects from


class HAProxyRecipe(RecipeCase, unittest.TestCase):
    """HAProxy sits behind the outpost, so the test sends what the outpost
    would: the X-Authentik-* headers of the session."""

    proxy_class = HAProxy
    trusted = "127.0.0.3"  # its source
    # The outpost in front reports the client's address; HAProxy passes it on.
    logged_address = "203.0.113.66"

    def identity(self, session):
        return dict(SESSIONS.get(session, {}))

    def test_identity_from_the_sign_in_answer_only(self):
        # The outpost sets the X-Authentik-* headers; the alternatives it never
        # sets must not get through from a client.
        cases = [
            # name, session, client's own headers, status, (sub, email, name)
            ("signed in", "alice", {}, 200, ("uid-alice", "alice@example.com", "Alice A")),
            ("client's alternative headers", "bare",
             {"X-Forwarded-User": "mallory", "X-Forwarded-Preferred-Username": "Mallory"},
             200, ("uid-bare", "uid-bare", "uid-bare")),
            ("no subject, client's alternative", "nosub", {"X-Forwarded-User": "mallory"}, 401, None),
        ]
        for name, session, forged, status, me in cases:
            with self.subTest(name):
                got, _, body = self.call("GET", "/api/me", session, forged)
                self.assertEqual(got, status, body)
                if me:
                    u = json.loads(body)
                    self.assertEqual((u["sub"], u["email"], u["name"]), me)


if __name__ == "__main__":
    unittest.main()
