"""Downloads of skill files at /uploads/<id>: who may fetch a file, how ids
are read, and the file answer itself (ranges, resuming, large files)."""

import os
import subprocess
import tempfile
import unittest

from harness import ServiceTest

NOT_FOUND = b"404 page not found\n"
CONTENT = b"# A skill\n" + bytes(range(256)) * 4  # longer than any range asked for below


def disposition(skill_id):
    return f'attachment; filename="skill_{skill_id}"'


class Download(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.skill_id = cls.svc.new_skill("owner", filename="skill.md", content=CONTENT)
        r = cls.svc.purchase("buyer", cls.skill_id)
        assert r.status == 200, r

    def stored_path(self, skill_id):
        (name,), = self.svc.sql(f"SELECT file_path FROM skills WHERE id = {int(skill_id)}")
        return os.path.join(self.svc.workdir, "uploads", name)

    def url(self, skill_id):
        return f"http://127.0.0.1:{self.svc.port}/uploads/{skill_id}"

    def assert_plain(self, r, status, body):
        self.assertEqual((r.status, r.body), (status, body), r)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    # -- who may download --

    def test_owner_and_buyer_get_the_file(self):
        for user in ("owner", "buyer"):
            with self.subTest(user=user):
                r = self.svc.get(f"/uploads/{self.skill_id}", user=user)
                self.assertEqual((r.status, r.body), (200, CONTENT), r)
                self.assertEqual(r.header("Content-Disposition"), disposition(self.skill_id))
                self.assertEqual(r.header("Content-Length"), str(len(CONTENT)))
                self.assertEqual(r.header("Accept-Ranges"), "bytes")
                self.assertIsNotNone(r.header("Last-Modified"))

    def test_stranger_needs_a_purchase(self):
        self.assert_plain(self.svc.get(f"/uploads/{self.skill_id}", user="stranger"), 403, b"purchase required\n")

    def test_no_identity(self):
        self.assert_plain(self.svc.get(f"/uploads/{self.skill_id}"), 401, b"unauthorized\n")

    def test_only_get(self):
        for method in ("HEAD", "POST", "PUT", "get"):
            with self.subTest(method=method):
                r = self.svc.request(method, f"/uploads/{self.skill_id}", user="owner")
                self.assertEqual(r.status, 405, r)
                if method != "HEAD":
                    self.assertEqual(r.body, b"method not allowed\n")

    # -- reading the id --

    def test_ids_that_name_no_skill(self):
        n = self.skill_id
        for id_part in ("0", "-1", "abc", "", f"{n}/x", f"{n}/", "99999999999", "9223372036854775807",
                        "9223372036854775808", f"{n}.0", f"{n}abc", "0x1", "%20" + str(n)):
            with self.subTest(id_part=id_part):
                r = self.svc.get("/uploads/" + id_part, user="owner")
                self.assert_plain(r, 404, NOT_FOUND)

    def test_sign_and_leading_zeros(self):
        for id_part in (f"+{self.skill_id}", f"0{self.skill_id}", f"000{self.skill_id}"):
            with self.subTest(id_part=id_part):
                r = self.svc.get("/uploads/" + id_part, user="buyer")
                self.assertEqual((r.status, r.body), (200, CONTENT), r)
                # The name comes from the number, not from the text of the path.
                self.assertEqual(r.header("Content-Disposition"), disposition(self.skill_id))

    # -- the file answer --

    def test_content_type_follows_the_uploaded_name(self):
        cases = [
            ("data.JSON", b"[1, 2]\n", "application/json"),
            ("notes.md", b"just some words\n", "text/plain; charset=utf-8"),
            ("picture.bin.zzq", b"\x89PNG\r\n\x1a\n\x00\x00", "image/png"),
            ("blob", b"\x00\x01\x02\x03", "application/octet-stream"),
        ]
        for filename, content, ctype in cases:
            with self.subTest(filename=filename):
                sid = self.svc.new_skill("owner", filename=filename, content=content)
                r = self.svc.get(f"/uploads/{sid}", user="owner")
                self.assertEqual((r.status, r.body), (200, content), r)
                self.assertEqual(r.header("Content-Type"), ctype)

    def test_ranges_keep_the_disposition(self):
        r = self.svc.get(f"/uploads/{self.skill_id}", user="buyer", headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, r.body), (206, CONTENT[:10]), r)
        self.assertEqual(r.header("Content-Range"), f"bytes 0-9/{len(CONTENT)}")
        self.assertEqual(r.header("Content-Disposition"), disposition(self.skill_id))
        last_modified = r.header("Last-Modified")
        cases = [
            ("bytes=1000000-", b"invalid range: failed to overlap\n"),
            ("items=0-9", b"invalid range\n"),
        ]
        for rng, body in cases:
            with self.subTest(range=rng):
                r = self.svc.get(f"/uploads/{self.skill_id}", user="owner", headers={"Range": rng})
                self.assert_plain(r, 416, body)
                # Headers set before the refusal stay on it.
                self.assertEqual(r.header("Content-Disposition"), disposition(self.skill_id))
                self.assertEqual(r.header("Last-Modified"), last_modified)

    def test_many_ranges(self):
        # Each range of a multipart answer costs a part head: a header of many
        # one-byte ranges asked for an answer dozens of times the file's size.
        content = os.urandom(1_000_000)
        sid = self.svc.new_skill("owner", filename="many.bin", content=content)
        cases = [
            # Range header, status, number of parts (0: the whole file)
            ("bytes=" + ",".join(["0-0"] * 100), 206, 100),
            ("bytes=" + ",".join(["0-0"] * 101), 200, 0),
            ("bytes=" + ",".join(f"{i}-{i}" for i in range(101)), 200, 0),
            ("bytes=" + ",".join(["0-0"] * 250_000), 200, 0),  # a megabyte of them
        ]
        for rng, status, parts in cases:
            with self.subTest(ranges=rng.count(",") + 1):
                r = self.svc.get(f"/uploads/{sid}", user="owner", headers={"Range": rng})
                self.assertEqual(r.status, status, r)
                if parts:
                    self.assertEqual(r.body.count(b"\r\nContent-Range: bytes 0-0/1000000\r\n"), parts)
                else:
                    self.assertTrue(r.body == content, "not the whole file")
                    self.assertIsNone(r.header("Content-Range"))

    def test_conditional_download(self):
        lm = self.svc.get(f"/uploads/{self.skill_id}", user="owner").header("Last-Modified")
        r = self.svc.get(f"/uploads/{self.skill_id}", user="owner", headers={"If-Modified-Since": lm})
        self.assertEqual((r.status, r.body), (304, b""), r)
        self.assertEqual(r.header("Content-Disposition"), disposition(self.skill_id))

    def test_file_gone_from_disk(self):
        sid = self.svc.new_skill("owner", filename="gone.md", content=b"soon gone\n")
        os.remove(self.stored_path(sid))
        r = self.svc.get(f"/uploads/{sid}", user="owner")
        self.assert_plain(r, 404, NOT_FOUND)
        self.assertEqual(r.header("Content-Disposition"), disposition(sid))
        self.assertEqual(self.svc.sql(f"SELECT count(*) FROM skills WHERE id = {sid}"), [["1"]])

    def test_curl_resumes_a_half_done_download(self):
        content = os.urandom(300_000)
        sid = self.svc.new_skill("owner", filename="resume.bin", content=content)
        self.assertEqual(self.svc.purchase("buyer", sid).status, 200)
        half = len(content) // 2
        r = self.svc.get(f"/uploads/{sid}", user="buyer", headers={"Range": f"bytes=0-{half - 1}"})
        self.assertEqual((r.status, len(r.body)), (206, half))
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "skill")
            with open(out, "wb") as f:
                f.write(r.body)
            cmd = ["curl", "--noproxy", "*", "-sS", "--fail", "--max-time", "30", "-w", "%{http_code}",
                   "-C", "-", "-o", out,
                   "-H", "X-Authentik-Uid: buyer", "-H", "X-Authentik-Email: buyer@example.com", self.url(sid)]
            done = subprocess.run(cmd, capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, b"206")  # only the missing half was fetched
            with open(out, "rb") as f:
                self.assertEqual(f.read(), content)

    def test_large_random_file_round_trip(self):
        content = os.urandom(5 * 1024 * 1024)
        sid = self.svc.new_skill("owner", filename="big.bin", content=content)
        with open(self.stored_path(sid), "rb") as f:
            self.assertEqual(f.read(), content)
        r = self.svc.get(f"/uploads/{sid}", user="owner")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), str(len(content)))
        self.assertTrue(r.body == content, "downloaded bytes differ from the upload")


if __name__ == "__main__":
    unittest.main()
