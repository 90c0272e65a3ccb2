"""Skill upload: refusals in their order, the stored name and file, the
limits of the form parse, and what a failed or abandoned upload leaves."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ServiceTest, identity, request_bytes

# The forms of this suite are built here part by part, not with
# harness.multipart: the refusals need forms that are wrong on purpose
# (header lines without a colon, other dispositions, file parts under text
# names, missing delimiters), and file names go out between quotes as they
# are, backslashes included, the way browsers send a Windows path.
B = "XyZzY123boundary"
MULTIPART = f"multipart/form-data; boundary={B}"
MIB = 1024 * 1024


def part(name, value=b"", filename=None, headers=(), disposition="form-data"):
    """One raw part of a multipart body with the boundary B."""
    if isinstance(value, str):
        value = value.encode()
    cd = f"Content-Disposition: {disposition}"
    if name is not None:
        cd += f'; name="{name}"'
    if filename is not None:
        cd += f'; filename="{filename}"'
    head = cd + "\r\n"
    if filename is not None:
        head += "Content-Type: application/octet-stream\r\n"
    for k, v in headers:
        head += f"{k}: {v}\r\n"
    return f"--{B}\r\n".encode() + head.encode("utf-8") + b"\r\n" + value + b"\r\n"


def form(*parts):
    return b"".join(parts) + f"--{B}--\r\n".encode()


def valid_parts(title="T", description="D", price="100", filename="skill.md", content=b"hello"):
    out = []
    if title is not None:
        out.append(part("title", title))
    if description is not None:
        out.append(part("description", description))
    if price is not None:
        out.append(part("price_cents", price))
    if filename is not None:
        out.append(part("skill_file", content, filename=filename))
    return out


class UploadCase(ServiceTest):
    """A service whose temporary directory and storage directory are watched."""

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.mkdtemp(prefix="upload-tmp-")
        cls.service_kwargs = {"env": {"TMPDIR": cls.tmpdir}}
        try:
            super().setUpClass()
        except BaseException:
            shutil.rmtree(cls.tmpdir, ignore_errors=True)
            raise
        cls.store = os.path.join(cls.svc.workdir, "uploads")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tmpdir, ignore_errors=True)

    # -- requests --
    def post(self, body, query="", user="alice", ctype=MULTIPART, method="POST", timeout=60):
        return self.svc.request(method, "/api/upload" + query, headers={"Content-Type": ctype}, body=body,
                                user=user, timeout=timeout)

    def post_streaming(self, body, query="", user="alice", ctype=MULTIPART, timeout=60, path="/api/upload"):
        """Sends the body from a second thread while reading the answer, so that an
        early answer (and close) of the server is seen rather than a reset."""
        head = request_bytes("POST", path + query, [*identity(user).items(), ("Content-Type", ctype),
                                                    ("Content-Length", len(body)), ("Connection", "close")],
                             host=f"127.0.0.1:{self.svc.port}")
        with self.svc.connection(timeout) as conn:
            conn.send(head)

            def send():
                try:
                    view = memoryview(body)
                    for i in range(0, len(body), 256 * 1024):
                        conn.send(view[i:i + 256 * 1024])
                except OSError:
                    pass
            t = threading.Thread(target=send, daemon=True)
            t.start()
            resp = conn.response("POST")
            t.join(timeout)
            return resp

    def curl(self, fields=(), files=(), user="alice", query="", timeout=120):
        """Uploads with curl -F. fields: (name, text); files: (name, path, filename)."""
        out = tempfile.NamedTemporaryFile(delete=False)
        out.close()
        try:
            cmd = ["curl", "-s", "-S", "--max-time", str(timeout), "-o", out.name, "-w", "%{http_code}"]
            for k, v in identity(user).items():
                cmd += ["-H", f"{k}: {v}"]
            for name, value in fields:
                cmd += ["--form-string", f"{name}={value}"]
            for name, path, filename in files:
                cmd += ["-F", f"{name}=@{path};filename={filename}"]
            cmd.append(f"http://127.0.0.1:{self.svc.port}/api/upload{query}")
            res = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
            self.assertEqual(res.returncode, 0, res.stderr)
            with open(out.name, "rb") as f:
                return int(res.stdout), f.read()
        finally:
            os.unlink(out.name)

    # -- checks --
    def assertRefused(self, resp, status, msg):
        self.assertEqual((resp.status, resp.body), (status, msg.encode() + b"\n"), resp)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")

    def assertCreated(self, resp):
        self.assertEqual(resp.status, 201, resp)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        m = re.fullmatch(rb'\{"id":([1-9][0-9]*)\}\n', resp.body)
        self.assertIsNotNone(m, resp.body)
        return int(m.group(1))

    def row(self, skill_id):
        rows = self.svc.sql(f"SELECT owner_sub, title, description, price_cents, file_path FROM skills WHERE id = {skill_id}")
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def stored(self, skill_id):
        path = os.path.join(self.store, self.row(skill_id)[4])
        with open(path, "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.store))

    def skill_count(self):
        return int(self.svc.sql("SELECT count(*) FROM skills")[0][0])

    def assertTmpEmpty(self, within=2.0):
        """Temporary files of the parse are gone once the request has ended; the
        answer can reach us a moment before the clean-up, so allow a short while."""
        deadline = time.time() + within
        while os.listdir(self.tmpdir) and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(os.listdir(self.tmpdir), [])


class UploadRefusals(UploadCase):
    """Every refusal answers the first failing check and leaves nothing behind."""

    def setUp(self):
        self.before = (self.skill_count(), self.files())

    def tearDown(self):
        self.assertEqual((self.skill_count(), self.files()), self.before)
        self.assertTmpEmpty()

    def test_wrong_method_is_refused_before_the_body_is_read(self):
        # The head announces 100 MiB that never come: the answer must not wait for them.
        with self.svc.connection(timeout=5) as conn:
            conn.send(request_bytes("GET", "/api/upload", [*identity("alice").items(), ("Content-Type", MULTIPART),
                                                           ("Content-Length", 100 * MIB)], host="x"))
            resp = conn.response("GET")
        self.assertRefused(resp, 405, "method not allowed")

    def test_other_methods_refused(self):
        for method in ("PUT", "post", "HEAD", "DELETE"):
            with self.subTest(method=method):
                resp = self.post(form(*valid_parts()), method=method)
                self.assertEqual(resp.status, 405)
                if method != "HEAD":
                    self.assertRefused(resp, 405, "method not allowed")

    def test_invalid_form_data(self):
        good = form(*valid_parts())
        cases = [
            ("urlencoded body", "application/x-www-form-urlencoded", "", b"title=T&description=D&price_cents=1"),
            ("no content type", None, "", good),
            ("multipart without boundary", "multipart/form-data", "", good),
            ("multipart/mixed", f"multipart/mixed; boundary={B}", "", good),
            ("wrong boundary", "multipart/form-data; boundary=other", "", good),
            ("empty body", MULTIPART, "", b""),
            ("garbage body", MULTIPART, "", b"this is not a multipart body\r\n"),
            ("no closing delimiter", MULTIPART, "", b"".join(valid_parts())),
            ("truncated in a part", MULTIPART, "", b"".join(valid_parts())[:-20]),
            ("part header without colon", MULTIPART, "",
             f"--{B}\r\nContent-Disposition: form-data; name=\"title\"\r\nbroken header\r\n\r\nT\r\n--{B}--\r\n".encode()),
            ("malformed escape in query", MULTIPART, "?title=%zz", good),
            ("malformed escape in query key", MULTIPART, "?%g1=x", good),
            ("semicolon in query", MULTIPART, "?a=1;b=2", good),
        ]
        for name, ctype, query, body in cases:
            with self.subTest(name):
                headers = {"Content-Type": ctype} if ctype else {}
                resp = self.svc.request("POST", "/api/upload" + query, headers=headers, body=body, user="alice")
                self.assertRefused(resp, 400, "invalid form data")

    def test_required_fields(self):
        cases = [
            ("no title", dict(title=None)),
            ("blank title", dict(title="   ")),
            ("title of tabs and line breaks", dict(title="\t\r\n ")),
            ("no description", dict(description=None)),
            ("blank description", dict(description=" ")),
            ("no price", dict(price=None)),
            ("blank price", dict(price="  ")),
            ("all missing, file present", dict(title=None, description=None, price=None)),
            # The field check comes before the price and file checks.
            ("blank title, bad price, no file", dict(title="", price="abc", filename=None)),
        ]
        for name, kw in cases:
            with self.subTest(name):
                resp = self.post(form(*valid_parts(**kw)))
                self.assertRefused(resp, 400, "title, description, and price_cents are required")

    def test_required_field_only_in_a_file_part_is_missing(self):
        # A file part named title is not a text field.
        body = form(part("title", "T", filename="t.txt"), *valid_parts(title=None))
        self.assertRefused(self.post(body), 400, "title, description, and price_cents are required")

    def test_invalid_price(self):
        for price in ("1.50", "1e2", "-1", "99999999999999999999", "9223372036854775808",
                      "-9223372036854775808", "0x10", "1_000", "1 000", "+", "-", "--1", "+-1", "12abc", "١٢"):
            with self.subTest(price=price):
                # A bad price wins over a missing file and a bad file name.
                for extra in (dict(), dict(filename=None), dict(filename="()")):
                    resp = self.post(form(*valid_parts(price=price, **extra)))
                    self.assertRefused(resp, 400, "invalid price_cents")

    def test_skill_file_required(self):
        cases = [
            ("no file part", [part("other", b"x", filename="x.md")]),
            ("text field named skill_file", [part("skill_file", b"content")]),
            ("empty filename is a text field", [part("skill_file", b"content", filename="")]),
            ("disposition not form-data", [part("skill_file", b"content", filename="a.md", disposition="attachment")]),
        ]
        for name, extra in cases:
            with self.subTest(name):
                resp = self.post(form(*valid_parts(filename=None), *extra))
                self.assertRefused(resp, 400, "skill_file is required")

    def test_skill_file_in_query_string_is_no_file(self):
        resp = self.post(form(*valid_parts(filename=None)), query="?skill_file=x.md")
        self.assertRefused(resp, 400, "skill_file is required")

    def test_invalid_filename(self):
        for filename in ("()", "///", "/", "日本語", "üö", "@#$%"):
            with self.subTest(filename=filename):
                resp = self.post(form(*valid_parts(filename=filename)))
                self.assertRefused(resp, 400, "invalid filename")

    def test_invalid_filename_with_curl(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x")
            f.flush()
            for filename in ("()", "///"):
                with self.subTest(filename=filename):
                    status, body = self.curl([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                             [("skill_file", f.name, filename)])
                    self.assertEqual((status, body), (400, b"invalid filename\n"))

    def test_too_many_parts(self):
        fillers = [part(f"f{i}", "v") for i in range(997)]
        resp = self.post_streaming(form(*valid_parts(), *fillers))  # 1001 parts
        self.assertRefused(resp, 400, "invalid form data")

    def test_too_many_header_lines(self):
        # The four parts carry five header lines; the fillers bring the total to 10,001.
        def filler(name, lines):  # a part of `lines` header lines
            return part(name, "v", headers=[(f"X-H{i}", "v") for i in range(lines - 1)])
        cases = [
            ("in one part", [filler("f", 9996)]),
            ("spread over parts", [filler(f"f{j}", 3332) for j in range(3)]),
        ]
        for name, fillers in cases:
            with self.subTest(name):
                resp = self.post_streaming(form(*valid_parts(), *fillers))
                self.assertRefused(resp, 400, "invalid form data")

    def test_text_fields_over_thirty_mib(self):
        resp = self.post_streaming(form(*valid_parts(description="d" * (31 * MIB))))
        self.assertRefused(resp, 400, "invalid form data")


class UploadAccepted(UploadCase):
    def upload_ok(self, user="alice", query="", **kw):
        return self.assertCreated(self.post(form(*valid_parts(**kw)), query=query, user=user))

    def test_created_and_listed_first(self):
        first = self.upload_ok(title="First")
        second = self.upload_ok(title="Second", price="250")
        self.assertGreater(second, first)
        skills = self.svc.get("/api/skills", user="bob").json()["skills"]
        self.assertEqual([s["id"] for s in skills[:2]], [second, first])
        self.assertEqual((skills[0]["title"], skills[0]["price_cents"], skills[0]["owner_email"]),
                         ("Second", 250, "alice@example.com"))

    def test_accepted_prices(self):
        for price, want in ((" 150 ", 150), ("\t150\n", 150), ("+7", 7), ("0", 0), ("-0", 0), ("007", 7),
                            ("9223372036854775807", 9223372036854775807)):
            with self.subTest(price=price):
                sid = self.upload_ok(price=price)
                self.assertEqual(self.row(sid)[3], str(want))

    def test_fields_are_stored_trimmed(self):
        sid = self.upload_ok(title="  Padded title \t", description="\n desc  ")
        self.assertEqual(self.row(sid)[1:3], ["Padded title", "desc"])

    def test_query_string_wins_over_body(self):
        body = form(part("title", "FromBody"), part("title", "SecondInBody"), part("description", "D"),
                    part("price_cents", "100"), part("skill_file", b"x", filename="q.md"))
        sid = self.assertCreated(self.post(body, query="?title=From%20Query&price_cents=42"))
        self.assertEqual(self.row(sid)[1:4], ["From Query", "D", "42"])
        # Within the body the first value of a name counts.
        sid = self.assertCreated(self.post(body))
        self.assertEqual(self.row(sid)[1], "FromBody")

    def test_query_string_fills_a_missing_field(self):
        sid = self.assertCreated(self.post(form(*valid_parts(title=None)), query="?title=OnlyInQuery"))
        self.assertEqual(self.row(sid)[1], "OnlyInQuery")

    def test_safe_names(self):
        cases = [
            ("My Skill (v2).md", "My_Skill_v2.md"),
            ("résumé.txt", "rsum.txt"),
            ("C:\\dir\\a b.txt", "Cdira_b.txt"),
            ("日本語.txt", ".txt"),
            ("dir/sub/My file.md", "My_file.md"),
            ("a-b_c.D9.md", "a-b_c.D9.md"),
        ]
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"content")
            f.flush()
            for filename, safe in cases:
                for via in ("raw", "curl"):
                    with self.subTest(filename=filename, via=via):
                        if via == "raw":
                            sid = self.upload_ok(filename=filename, content=b"content")
                        else:
                            status, body = self.curl([("title", "T"), ("description", "D"), ("price_cents", "1")],
                                                     [("skill_file", f.name, filename)])
                            self.assertEqual(status, 201, body)
                            sid = int(re.fullmatch(rb'\{"id":(\d+)\}\n', body).group(1))
                        self.assertRegex(self.row(sid)[4], r"^\d+_alice_" + re.escape(safe) + "$")
                        self.assertEqual(self.stored(sid), b"content")

    def test_stored_name_and_file(self):
        umask = os.umask(0)
        os.umask(umask)
        for sub, filtered in (("a/b c", "ab_c"), ("../évil", "..vil"), ("plain-sub_1.x", "plain-sub_1.x")):
            with self.subTest(sub=sub):
                before = time.time_ns()
                sid = self.upload_ok(user={"X-Authentik-Uid": sub, "X-Authentik-Email": "s@example.com"},
                                     filename="My Skill.md")
                after = time.time_ns()
                owner, _, _, _, name = self.row(sid)
                self.assertEqual(owner, sub)  # the database keeps the unfiltered subject
                m = re.fullmatch(r"(\d+)_" + re.escape(filtered) + r"_My_Skill\.md", name)
                self.assertIsNotNone(m, name)
                self.assertTrue(before <= int(m.group(1)) <= after, (before, m.group(1), after))
                path = os.path.join(self.store, name)
                self.assertTrue(os.path.isfile(path))
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o666 & ~umask)

    def test_file_bytes_identical(self):
        contents = {
            "empty": b"",
            "all byte values": bytes(range(256)) * 64,
            # Near-delimiters: "--" and the boundary not after a line break, and a line
            # break followed by the boundary less its last character.
            "boundary-like lines": b"x--" + B.encode() + b"--\r\n\r\n--" + B.encode()[:-1] + b"\r\nend",
            "trailing line breaks": b"text\r\n\r\n",
            "lone CR and LF": b"\r" + b"a\n" * 1000 + b"\r",
        }
        for name, content in contents.items():
            with self.subTest(name):
                sid = self.upload_ok(content=content)
                self.assertEqual(self.stored(sid), content)

    def test_curl_upload(self):
        content = os.urandom(300_000) + b"\r\n--" + B.encode() + b"\r\n"
        with tempfile.NamedTemporaryFile() as f:
            f.write(content)
            f.flush()
            status, body = self.curl([("title", "Curl skill"), ("description", "via curl"), ("price_cents", " 99 ")],
                                     [("skill_file", f.name, "curl skill.md")], user="carol")
        self.assertEqual(status, 201, body)
        sid = int(re.fullmatch(rb'\{"id":(\d+)\}\n', body).group(1))
        self.assertEqual(self.row(sid)[:4], ["carol", "Curl skill", "via curl", "99"])
        self.assertTrue(self.row(sid)[4].endswith("_carol_curl_skill.md"))
        self.assertEqual(self.stored(sid), content)

    def test_exactly_1000_parts_and_10000_header_lines(self):
        fillers = [part(f"f{i}", "v") for i in range(996)]
        sid = self.assertCreated(self.post(form(*valid_parts(), *fillers)))  # 1000 parts
        self.assertEqual(self.stored(sid), b"hello")
        filler = part("filler", "v", headers=[(f"X-H{i}", "v") for i in range(9994)])
        self.assertCreated(self.post(form(*valid_parts(), filler)))  # 10,000 header lines

    def test_concurrent_uploads_of_one_name(self):
        n = 8
        contents = [bytes([i]) * 200_000 + os.urandom(1000) for i in range(n)]
        barrier = threading.Barrier(n)
        results = [None] * n

        def run(i):
            body = form(*valid_parts(title=f"conc{i}", filename="same.md", content=contents[i]))
            barrier.wait(10)
            results[i] = self.post(body, user="dave")
        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        ids = [self.assertCreated(r) for r in results]
        names = set()
        for i, sid in enumerate(ids):
            owner, title, _, _, name = self.row(sid)
            self.assertEqual((owner, title), ("dave", f"conc{i}"))
            names.add(name)
            self.assertEqual(self.stored(sid), contents[i])
        self.assertEqual(len(names), n)


class UploadLarge(UploadCase):
    def test_25_mib_file_leaves_no_temporary_file(self):
        content = os.urandom(25 * MIB)
        with tempfile.NamedTemporaryFile() as f:
            f.write(content)
            f.flush()
            status, body = self.curl([("title", "Big"), ("description", "D"), ("price_cents", "1")],
                                     [("skill_file", f.name, "big.bin")])
        self.assertEqual(status, 201, body)
        sid = int(re.fullmatch(rb'\{"id":(\d+)\}\n', body).group(1))
        self.assertEqual(self.files(), [self.row(sid)[4]])
        self.assertTmpEmpty()
        self.assertEqual(self.stored(sid), content)

    def test_two_large_files_in_one_request(self):
        # The second file no longer fits the memory allowance either; only skill_file is stored.
        a, b = os.urandom(12 * MIB), os.urandom(12 * MIB)
        before = set(self.files())
        body = form(*valid_parts(filename=None), part("other", a, filename="a.bin"),
                    part("skill_file", b, filename="b.bin"))
        sid = self.assertCreated(self.post(body))
        self.assertEqual(set(self.files()) - before, {self.row(sid)[4]})
        self.assertEqual(self.stored(sid), b)
        self.assertTmpEmpty()

    def test_client_gone_halfway_leaves_nothing(self):
        before_files, before_rows = set(self.files()), self.skill_count()
        n_lines = len(self.svc.request_lines())
        body = form(*valid_parts(content=os.urandom(25 * MIB)))
        head = (f"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: {MULTIPART}\r\n"
                f"Content-Length: {len(body)}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in identity("erin").items())
                + "\r\n").encode()
        s = self.svc.connect(timeout=10)
        s.sendall(head + body[:len(body) // 2])
        time.sleep(0.2)
        s.close()
        self.svc.wait_request_lines(n_lines + 1, timeout=10)
        self.assertTmpEmpty()
        self.assertEqual(set(self.files()), before_files)
        self.assertEqual(self.skill_count(), before_rows)
        # The service goes on serving.
        self.assertCreated(self.post(form(*valid_parts())))


class UploadStoreFailures(UploadCase):
    def test_storage_dir_missing(self):
        away = self.store + ".away"
        os.rename(self.store, away)
        try:
            resp = self.post(form(*valid_parts()))
            self.assertRefused(resp, 500, "failed to store file")
            self.assertFalse(os.path.exists(self.store))
        finally:
            os.rename(away, self.store)
        self.assertEqual(self.skill_count(), 0)
        self.assertTmpEmpty()

    def test_failed_insert_removes_the_file(self):
        self.svc.sql("ALTER TABLE skills ADD CONSTRAINT no_boom CHECK (title <> 'boom')")
        try:
            resp = self.post(form(*valid_parts(title="boom", content=os.urandom(1 * MIB))))
            self.assertRefused(resp, 500, "failed to save skill")
        finally:
            self.svc.sql("ALTER TABLE skills DROP CONSTRAINT no_boom")
        self.assertEqual(self.files(), [])
        self.assertEqual(self.skill_count(), 0)
        self.assertTmpEmpty()


if __name__ == "__main__":
    unittest.main()
