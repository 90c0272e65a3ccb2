"""Faults from outside: the process killed in the middle of uploads, clients
that vanish mid-body, a crowd of clients that trickle their headers, and
malformed or smuggling requests. Each time the store must stay consistent
and the service must keep serving."""

import concurrent.futures
import glob
import os
import random
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import REPO, BASE_URL, Response, Service, multipart, read_response
from harness import no_db

MIB = 1024 * 1024
B = "XyZzY123boundary"
MULTIPART = f"multipart/form-data; boundary={B}"
STATUS_LINE = re.compile(rb"^HTTP/1\.[01] [1-5][0-9][0-9] ")
SUCCESS = re.compile(rb"HTTP/1\.[01] 2[0-9][0-9] ")


def identity_lines(user):
    return (f"X-Authentik-Uid: {user}\r\nX-Authentik-Email: {user}@example.com\r\n"
            f"X-Authentik-Name: {user}\r\n").encode()


def form_body(title, content, filename="skill.bin"):
    """A whole upload form with the boundary B."""
    body, _ = multipart([("title", title), ("description", "D"), ("price_cents", "100")],
                        [("skill_file", filename, content)], boundary=B)
    return body


def upload_head(user, length=None, chunked=False, close=True):
    head = (f"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {MULTIPART}\r\n".encode()
            + identity_lines(user))
    if length is not None:
        head += f"Content-Length: {length}\r\n".encode()
    if chunked:
        head += b"Transfer-Encoding: chunked\r\n"
    if close:
        head += b"Connection: close\r\n"
    return head + b"\r\n"


def chunked(data, size):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
    return out + b"0\r\n\r\n"


class WatchedService(unittest.TestCase):
    """A service per test, whose $TMPDIR and storage directory are watched."""

    def setUp(self):
        if not BASE_URL:
            no_db()
        self.tmpdir = tempfile.mkdtemp(prefix="faults-tmp-")
        self.addCleanup(shutil.rmtree, self.tmpdir, True)
        self.svc = Service(env={"TMPDIR": self.tmpdir})
        self.addCleanup(self.svc.close)
        self.store = os.path.join(self.svc.workdir, "uploads")

    def rows(self):
        return {int(i): (title, name) for i, title, name in self.svc.sql("SELECT id, title, file_path FROM skills")}

    def assertTmpEmpty(self, within=2.0):
        deadline = time.time() + within
        while os.listdir(self.tmpdir) and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(os.listdir(self.tmpdir), [])

    def assertServing(self):
        self.assertIsNone(self.svc.proc.poll(), "the service has ended")
        r = self.svc.get("/api/me", user="probe", timeout=10)
        self.assertEqual(r.status, 200, r)


class KillDuringUploads(WatchedService):
    def test_kill_mid_upload_leaves_a_consistent_store(self):
        rng = random.Random(4711)
        n, kill_after = 50, 3.0
        contents = {f"kill-{i}": rng.randbytes(rng.randint(1 * MIB, 4 * MIB)) for i in range(n)}
        # Each client spreads its body evenly over its own time, from 0.3 to 6 s, so that
        # at the kill some are done and the rest are mid-body. Every fifth one holds
        # back its last bytes and sends them in the last 50 ms before the kill, so that
        # the kill finds it somewhere between the end of the body and the answer.
        durations = {title: rng.uniform(0.3, 2 * kill_after) for title in contents}
        finishers = {f"kill-{i}": 0.005 * (i // 5) for i in range(0, n, 5)}
        for title in finishers:
            durations[title] = rng.uniform(0.3, kill_after - 0.5)
        answers, body_sent, lock = {}, set(), threading.Lock()

        def client(title):
            body = form_body(title, contents[title])
            held = 100 if title in finishers else 0
            step = (len(body) - held) // 32 + 1
            try:
                with self.svc.connection(timeout=30) as conn:
                    conn.send(upload_head("killer", len(body)))
                    for i in range(0, len(body) - held, step):
                        conn.send(body[i:min(i + step, len(body) - held)])
                        time.sleep(durations[title] / 32)
                    if held:
                        time.sleep(max(0.0, started + kill_after - finishers[title] - time.time()))
                        conn.send(body[-held:])
                    with lock:
                        body_sent.add(title)
                    result = conn.response("POST")
            except (OSError, ValueError, IndexError) as e:
                result = e
            with lock:
                answers[title] = result

        threads = [threading.Thread(target=client, args=(t,), daemon=True) for t in contents]
        started = time.time()
        for t in threads:
            t.start()
        time.sleep(max(0.0, started + kill_after - time.time()))
        killed_at = time.time() - started
        self.svc.stop()  # SIGKILL
        for t in threads:
            t.join(30)
        self.assertFalse(any(t.is_alive() for t in threads))

        created = {t: r.json()["id"] for t, r in answers.items() if isinstance(r, Response) and r.status == 201}
        cut = [t for t, r in answers.items() if not isinstance(r, Response)]
        unanswered = sorted(body_sent & set(cut))
        print(f"\nkill after {killed_at:.2f} s: {len(created)} uploads answered 201, {len(cut)} cut off, "
              f"{len(unanswered)} of them after the whole body was sent")
        self.assertTrue(created, "no upload finished before the kill")
        self.assertTrue(cut, "every upload finished before the kill")
        # Unnamed temporary files go with the process.
        self.assertEqual(os.listdir(self.tmpdir), [])

        self.svc.start()
        rows = self.rows()
        for title, sid in created.items():
            self.assertIn(sid, rows, f"{title} was answered 201 but has no row")
        named = set()
        for sid, (title, name) in rows.items():
            with self.subTest(skill=sid, title=title):
                self.assertIn(title, contents)
                path = os.path.join(self.store, name)
                self.assertTrue(os.path.isfile(path), f"row {sid} names a missing file")
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == contents[title], f"{name} does not hold what {title} sent")
                named.add(name)
        orphans = {}
        for name in sorted(set(os.listdir(self.store)) - named):
            with open(os.path.join(self.store, name), "rb") as f:
                data = f.read()
            whose = [t for t, c in contents.items() if c == data]
            orphans[name] = f"whole upload of {whose[0]}" if whose else f"{len(data)} bytes of no upload"
        self.assertEqual(orphans, {}, "files that no row names")
        self.assertEqual(os.listdir(self.tmpdir), [])
        # The restarted service takes uploads again.
        with self.svc.connection(timeout=30) as conn:
            body = form_body("after", b"after the kill")
            conn.send(upload_head("killer", len(body)) + body)
            self.assertEqual(conn.response("POST").status, 201)


class ChunkedUploadAbandoned(WatchedService):
    STEP = len(b"10000\r\n") + 64 * 1024 + 2  # one whole chunk of 64 KiB on the wire

    def abandon(self, data):
        """Sends data and goes away; returns once the service has finished the request."""
        n_lines = len(self.svc.request_lines())
        s = self.svc.connect(timeout=10)
        try:
            s.sendall(upload_head("quitter", chunked=True) + data)
            time.sleep(0.2)
        finally:
            s.close()
        self.svc.wait_request_lines(n_lines + 1, timeout=15)

    def test_client_gone_mid_chunked_body(self):
        for size in (2 * MIB, 24 * MIB):  # held in memory, and past the 20 MiB allowance
            wire = chunked(form_body("abandoned", os.urandom(size)), 64 * 1024)
            middle = (len(wire) // self.STEP // 2) * self.STEP  # where a chunk-size line begins
            cuts = {
                "inside chunk data": middle + self.STEP // 2,
                "inside a chunk-size line": middle + 2,
                "after a whole chunk": middle,
            }
            for label, cut in cuts.items():
                with self.subTest(size=size, cut=label):
                    before_rows, before_files = self.rows(), sorted(os.listdir(self.store))
                    self.abandon(wire[:cut])
                    self.assertTmpEmpty()
                    self.assertEqual(sorted(os.listdir(self.store)), before_files)
                    self.assertEqual(self.rows(), before_rows)
        self.assertServing()

    def test_client_gone_before_the_last_chunk(self):
        # The whole form has arrived, only the chunked framing's end is missing: the
        # upload may be refused or stored, but a stored one is whole and has its row.
        content = os.urandom(2 * MIB)
        wire = chunked(form_body("nearly", content), 64 * 1024)
        self.abandon(wire[:-len(b"0\r\n\r\n")])
        self.assertTmpEmpty()
        rows = self.rows()
        self.assertEqual(sorted(os.listdir(self.store)), sorted(name for _, name in rows.values()))
        for title, name in rows.values():
            self.assertEqual(title, "nearly")
            with open(os.path.join(self.store, name), "rb") as f:
                self.assertTrue(f.read() == content, "the stored file is not what was sent")
        print(f"\nupload without its last chunk: {'stored' if rows else 'refused'}")
        self.assertServing()


class SlowHeaderCrowd(WatchedService):
    CROWD = 1000
    TRICKLE = 12.0  # seconds of one byte per second

    def test_trickling_clients_do_not_block_others(self):
        request = b"GET /api/me HTTP/1.1\r\nHost: x\r\n" + identity_lines("slow") + b"Connection: close\r\n\r\n"
        crowd = []
        try:
            for _ in range(self.CROWD):
                s = self.svc.connect(timeout=10)
                s.setblocking(False)
                crowd.append(s)
            sent = [0] * len(crowd)
            stop = threading.Event()

            def trickle():
                deadline = time.time() + 20  # hard bound, whatever happens to the main thread
                while not stop.is_set() and time.time() < deadline:
                    for i, s in enumerate(crowd):
                        try:
                            sent[i] += s.send(request[sent[i]:sent[i] + 1])
                        except (BlockingIOError, OSError):
                            pass
                    stop.wait(1.0)
            trickler = threading.Thread(target=trickle, daemon=True)
            trickle_start = time.time()
            trickler.start()
            time.sleep(1.0)

            latencies = []
            while len(latencies) < 50:
                t0 = time.monotonic()
                r = self.svc.get("/api/me", user=f"normal{len(latencies)}", timeout=15)
                latencies.append(time.monotonic() - t0)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json()["sub"], f"normal{len(latencies) - 1}")
                time.sleep(0.15)
            time.sleep(max(0.0, self.TRICKLE - (time.time() - trickle_start)))
            stop.set()
            trickler.join(5)
            latencies.sort()
            print(f"\n{self.CROWD} trickling clients ({min(sent)}-{max(sent)} bytes each): 50 requests took "
                  f"min {latencies[0] * 1000:.1f} ms, median {latencies[25] * 1000:.1f} ms, "
                  f"max {latencies[-1] * 1000:.1f} ms")
            self.assertLess(latencies[-1], 10.0)
            self.assertGreaterEqual(min(sent), 5, "the crowd did not trickle")

            # No header time limit: a trickler that finally finishes its head is answered.
            for i in range(0, self.CROWD, self.CROWD // 20):
                s = crowd[i]
                s.setblocking(True)
                s.settimeout(10)
                s.sendall(request[sent[i]:])
                f = s.makefile("rb")
                r = read_response(f, "GET")
                f.close()
                self.assertIsNotNone(r, f"trickler {i} was dropped")
                self.assertEqual((r.status, r.json()["sub"]), (200, "slow"))
        finally:
            for s in crowd:
                s.close()
        self.assertServing()


# -- malformed requests --

def seed_requests():
    """Requests built from the fuzz corpora of the request, multipart, path,
    query and range parsers: (label, bytes, must the answer be 4xx/5xx)."""
    corpus = os.path.join(REPO, "fuzz", "corpus")
    out = []
    for path in sorted(glob.glob(os.path.join(corpus, "request", "*"))):
        with open(path, "rb") as f:
            out.append((f"request/{os.path.basename(path)}", f.read(), False))
    for path in sorted(glob.glob(os.path.join(corpus, "multipart", "*"))):
        with open(path, "rb") as f:
            data = f.read()[1:]  # the first byte steers the fuzzer's chunking
        boundary, _, body = data.partition(b"\n")
        head = (b"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary="
                + boundary + b"\r\n" + identity_lines("fuzz")
                + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode())
        # None of these forms holds the four fields of an upload.
        out.append((f"multipart/{os.path.basename(path)}", head + body, True))
    for path in sorted(glob.glob(os.path.join(corpus, "path", "*"))):
        with open(path, "rb") as f:
            target = f.read().strip(b"\r\n")
        for prefix in (b"", b"/static/", b"/uploads/"):
            out.append((f"path/{os.path.basename(path)} {prefix!r}",
                        b"GET " + prefix + target + b" HTTP/1.1\r\nHost: x\r\n" + identity_lines("fuzz")
                        + b"Connection: close\r\n\r\n", False))
    for path in sorted(glob.glob(os.path.join(corpus, "query", "*"))):
        with open(path, "rb") as f:
            query = f.read().strip(b"\r\n")
        for route in (b"/api/skills", b"/api/purchase", b"/api/upload"):
            out.append((f"query/{os.path.basename(path)} {route!r}", b"POST " + route + b"?" + query
                        + b" HTTP/1.1\r\nHost: x\r\n" + identity_lines("fuzz") + b"Connection: close\r\n\r\n", False))
    for path in sorted(glob.glob(os.path.join(corpus, "range", "*"))):
        with open(path, "rb") as f:
            header = f.read()[2:].strip(b"\r\n")  # the first two bytes give the fuzzer's file size
        out.append((f"range/{os.path.basename(path)}", b"GET /static/app.css HTTP/1.1\r\nHost: x\r\nRange: " + header
                    + b"\r\nConnection: close\r\n\r\n", False))
    return out


class Mutator:
    """Random variations of three valid requests. Each result is (label, bytes,
    strict); strict ones are broken beyond doubt (or smuggle a body) and must
    never be answered with a 2xx."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        content = b"mutated skill\n"
        form = form_body("mutant", content, "m.md")
        self.bases = {
            # Heads without their last line break: head + CRLF CRLF + body is the request.
            "get": (b"GET /api/me HTTP/1.1\r\nHost: x\r\n" + identity_lines("mutant") + b"Connection: close", b""),
            "upload-length": (upload_head("mutant", len(form))[:-4], form),
            "upload-chunked": (upload_head("mutant", chunked=True)[:-4], chunked(form, 100)),
        }

    def one(self):
        name = self.rng.choice(sorted(self.bases))
        kind = self.rng.choice(["flip", "truncate", "double", "length", "chunk", "nul", "fold", "two-lengths",
                                "length+te", "smuggle", "combo"])
        if kind == "chunk":
            name = "upload-chunked"
        head, body = self.bases[name]
        label, data, strict = getattr(self, "m_" + kind.replace("-", "_").replace("+", "_"))(name, head, body)
        return f"{name} {label}", data, strict

    def pick_line(self, head):
        lines = head.split(b"\r\n")
        return lines, self.rng.randrange(1, len(lines))

    def m_flip(self, name, head, body):
        data = bytearray(head + b"\r\n\r\n" + body)
        for _ in range(self.rng.randint(1, 4)):
            data[self.rng.randrange(len(data))] ^= self.rng.randrange(1, 256)
        return "flipped bytes", bytes(data), False

    def m_truncate(self, name, head, body):
        whole = head + b"\r\n\r\n" + body
        cut = self.rng.randrange(1, len(whole))
        # A head that never ends is no request at all.
        return f"truncated at {cut}", whole[:cut], cut < len(head) + 4

    def m_double(self, name, head, body):
        lines, i = self.pick_line(head)
        lines.insert(i, lines[i])
        strict = lines[i].lower().startswith(b"host:")
        return f"doubled {lines[i][:20]!r}", b"\r\n".join(lines) + b"\r\n\r\n" + body, strict

    def m_length(self, name, head, body):
        value = self.rng.choice([b"99999999999999999999999", b"18446744073709551616", b"18446744073709551615",
                                 b"9223372036854775808", b"-1", b"1e3", b"0x10", b"+12", b"12 12", b"",
                                 b"\xd9\xa1\xd9\xa2", b"9223372036854775807"])
        head = re.sub(rb"\r\n(Content-Length|Transfer-Encoding): [^\r]*", b"", head)
        # Anything but a decimal number that fits in 63 bits cannot be a body length.
        # (A large valid one just waits for a body; the form may end before it does.)
        strict = not value.isdigit() or int(value) >= 2 ** 63
        return f"Content-Length {value!r}", head + b"\r\nContent-Length: " + value + b"\r\n\r\n" + body, strict

    def m_chunk(self, name, head, body):
        size = self.rng.choice([b"zz", b"-1", b"fffffffffffffffffffff", b"0x64", b"", b"1 00", b"63", b"65",
                                b"\x00", b"64\x00", b"+64"])
        first = body.index(b"\r\n")
        return f"chunk size {size!r}", head + b"\r\n\r\n" + size + body[first:], True

    def m_nul(self, name, head, body):
        lines, i = self.pick_line(head)
        where = self.rng.choice(["request line", "name", "value"])
        if where == "request line":
            line = lines[0]
            pos = self.rng.randrange(len(line))
            lines[0] = line[:pos] + b"\x00" + line[pos:]
        elif where == "name":
            lines[i] = b"X\x00" + lines[i]
        else:
            lines[i] = lines[i] + b"\x00x"
        # A NUL in a field value may be refused or replaced with a space.
        return f"NUL in {where}", b"\r\n".join(lines) + b"\r\n\r\n" + body, where != "value"

    def m_fold(self, name, head, body):
        lines, i = self.pick_line(head)
        lines.insert(i + 1, self.rng.choice([b" folded", b"\tfolded", b" "]))
        return f"obs-fold after {lines[i][:20]!r}", b"\r\n".join(lines) + b"\r\n\r\n" + body, False

    def m_two_lengths(self, name, head, body):
        n = len(body)
        extra = self.rng.choice([f"Content-Length: {n + 5}", f"Content-Length: {abs(n - 5)}",
                                 f"Content-Length: {n}, {n + 1}"])
        head = re.sub(rb"\r\nTransfer-Encoding: chunked", b"", head)
        if b"Content-Length" not in head:
            head += f"\r\nContent-Length: {n}".encode()
        return extra, head + b"\r\n" + extra.encode() + b"\r\n\r\n" + body, True

    def m_length_te(self, name, head, body):
        te = self.rng.choice([b"chunked", b"Chunked", b" chunked", b"chunked ", b"identity, chunked", b"gzip, chunked",
                              b"chunked, identity", b"xchunked", b"identity", b"chunked\x00"])
        header = self.rng.choice([b"Transfer-Encoding", b"transfer-encoding", b"TRANSFER-ENCODING",
                                  b"Transfer-Encoding ", b"Transfer-Encoding\t"])
        head = re.sub(rb"\r\n(Content-Length|Transfer-Encoding): [^\r]*", b"", head)
        wire = chunked(body, 100) if name != "upload-chunked" else body
        length = self.rng.choice([len(wire), len(body), 3])
        lines = [head, b"Content-Length: %d" % length, header + b": " + te]
        if self.rng.random() < 0.5:
            lines[1], lines[2] = lines[2], lines[1]
        return f"Content-Length {length} and {header!r}: {te!r}", b"\r\n".join(lines) + b"\r\n\r\n" + wire, True

    def m_smuggle(self, name, head, body):
        """A second request hidden in a body whose framing the two headers disagree on."""
        hidden = b"GET /api/me HTTP/1.1\r\nHost: x\r\n" + identity_lines("smuggled") + b"\r\n"
        head = re.sub(rb"\r\n(Content-Length|Transfer-Encoding): [^\r]*", b"", head)
        head = head.replace(b"\r\nConnection: close", b"")
        if self.rng.random() < 0.5:
            wire = b"0\r\n\r\n" + hidden
            framing = b"Content-Length: %d\r\nTransfer-Encoding: chunked" % len(wire)
            return "CL covers a hidden request", head + b"\r\n" + framing + b"\r\n\r\n" + wire, True
        wire = b"%x\r\n" % len(hidden) + hidden + b"\r\n0\r\n\r\n"
        framing = b"Transfer-Encoding: chunked\r\nContent-Length: 4"
        return "TE covers a hidden request", head + b"\r\n" + framing + b"\r\n\r\n" + wire, True

    def m_combo(self, name, head, body):
        label, data, _ = self.m_flip(name, head, body)
        cut = self.rng.randrange(1, len(data) + 1)
        return f"{label}, cut at {cut}", data[:cut], False


def exchange(port, data, first_wait=0.5, limit=6.0):
    """Sends data; returns (bytes received, closed by the server within the limit).
    When nothing comes for first_wait seconds the sending side is shut, so that
    a server waiting for more sees the end of the stream."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    got, closed, shut = [], False, False
    deadline = time.time() + limit
    try:
        try:
            s.sendall(data)
        except OSError:
            pass
        s.settimeout(first_wait)
        while time.time() < deadline:
            try:
                b = s.recv(65536)
            except socket.timeout:
                if not shut:
                    try:
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    shut = True
                    s.settimeout(0.5)
                continue
            except OSError:
                closed = True
                break
            if not b:
                closed = True
                break
            got.append(b)
    finally:
        s.close()
    return b"".join(got), closed


class MalformedRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def run_batch(self, cases):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda c: exchange(self.svc.port, c[1]), cases))
        for (label, data, strict), (got, closed) in zip(cases, results):
            with self.subTest(label, request=data[:300]):
                self.assertTrue(closed, "the connection was still open after the client finished")
                if got:
                    self.assertRegex(got, STATUS_LINE)
                if strict:
                    self.assertIsNone(SUCCESS.search(got), got[:300])
        self.assertIsNone(self.svc.proc.poll(), "the service has ended")
        r = self.svc.get("/api/me", user="probe", timeout=10)
        self.assertEqual(r.status, 200, r)
        return results

    def test_fuzz_corpus_seeds(self):
        cases = seed_requests()
        self.assertTrue(cases)
        results = self.run_batch(cases)
        for (label, _, must_fail), (got, _) in zip(cases, results):
            if must_fail:
                with self.subTest(label):
                    self.assertRegex(got, rb"^HTTP/1\.1 4[0-9][0-9] ")

    def test_random_mutations(self):
        mutator = Mutator(seed=20240501)
        cases = [mutator.one() for _ in range(300)]
        tally = {}
        for start in range(0, len(cases), 50):
            batch = cases[start:start + 50]
            for got, _ in self.run_batch(batch):
                key = got[9:12].decode() if STATUS_LINE.match(got) else "close"
                tally[key] = tally.get(key, 0) + 1
        print(f"\n300 mutated requests answered: {dict(sorted(tally.items()))}")
        self.assertFalse([m for m in self.svc.messages() if "panic" in m])

    def test_lengths_beyond_63_bits_are_refused(self):
        form = form_body("huge", b"x", "h.md")
        bases = {"get": (b"GET /api/me HTTP/1.1\r\nHost: x\r\n" + identity_lines("huge"), b""),
                 "upload": (upload_head("huge", close=False)[:-2], form)}
        for value in (2 ** 63, 2 ** 64 - 1, 2 ** 64, 10 ** 30):
            for name, (head, body) in bases.items():
                with self.subTest(length=value, request=name):
                    got, _ = exchange(self.svc.port, head + b"Content-Length: %d\r\n\r\n" % value + body)
                    self.assertRegex(got, rb"^HTTP/1\.1 400 ")

    def test_smuggled_request_is_never_answered(self):
        mutator = Mutator(seed=1)
        cases = []
        for name in sorted(mutator.bases):
            head, body = mutator.bases[name]
            for _ in range(4):
                cases.append(mutator.m_smuggle(name, head, body))
        self.run_batch(cases)
        self.assertEqual(self.svc.sql("SELECT count(*) FROM users WHERE sub = 'smuggled'"), [["0"]])


if __name__ == "__main__":
    unittest.main()
