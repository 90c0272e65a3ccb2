"""Upload bounds and faults of our own: the length and the text of titles,
descriptions and file names, stored names that fit a directory entry, the
memory that the text of uploads in progress may take together, and a disk
that cannot take the file."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BASE_URL, Service, identity, no_db, request_bytes
from test_upload import B, MIB, MULTIPART, UploadCase, form, part, valid_parts

# The pending name is ".upload-" and the stored name; both are single directory entries.
MAX_STORED_NAME = 255 - len(".upload-")


class TextRefusals(UploadCase):
    """Refusals of the text fields: each in its place in the order of checks, nothing left behind."""

    def setUp(self):
        self.before = (self.skill_count(), self.files())

    def tearDown(self):
        self.assertEqual((self.skill_count(), self.files()), self.before)
        self.assertTmpEmpty()

    def test_length_limits_in_order(self):
        long_title, long_desc = "t" * 201, "d" * 10001
        cases = [
            ("title of 201 characters", dict(title=long_title), "title too long (at most 200 characters)"),
            ("title of 201 two-byte characters", dict(title="é" * 201), "title too long (at most 200 characters)"),
            ("title of 25 MiB", dict(title="t" * (25 * MIB)), "title too long (at most 200 characters)"),
            ("description of 10001 characters", dict(description=long_desc),
             "description too long (at most 10000 characters)"),
            ("description of 10001 three-byte characters", dict(description="語" * 10001),
             "description too long (at most 10000 characters)"),
            # The required fields come first; then the title; then the description; then the price and the file.
            ("long description, no title", dict(title=" ", description=long_desc),
             "title, description, and price_cents are required"),
            ("both too long", dict(title=long_title, description=long_desc), "title too long (at most 200 characters)"),
            ("long title, bad price", dict(title=long_title, price="x"), "title too long (at most 200 characters)"),
            ("long description, bad price, no file", dict(description=long_desc, price="x", filename=None),
             "description too long (at most 10000 characters)"),
        ]
        for name, kw, msg in cases:
            with self.subTest(name):
                self.assertRefused(self.post_streaming(form(*valid_parts(**kw))), 400, msg)

    def test_invalid_text_in_order(self):
        cases = [
            ("NUL in title", dict(title=b"a\x00b"), "", "invalid text in title"),
            ("byte that starts no character", dict(title=b"caf\xe9"), "", "invalid text in title"),
            ("character cut short", dict(title=b"ab\xc3"), "", "invalid text in title"),
            ("overlong form", dict(title=b"\xc0\xaf"), "", "invalid text in title"),
            ("surrogate", dict(title=b"\xed\xa0\x80"), "", "invalid text in title"),
            ("beyond U+10FFFF", dict(title=b"\xf4\x90\x80\x80"), "", "invalid text in title"),
            ("title from the query string", dict(title=None), "?title=%FF", "invalid text in title"),
            ("NUL in description", dict(description=b"x\x00"), "", "invalid text in description"),
            ("invalid description", dict(description=b"\xff\xfe"), "", "invalid text in description"),
            # In the order of checks: after the required fields, title before description, both before the price.
            ("invalid title, no description", dict(title=b"\xff", description=""), "",
             "title, description, and price_cents are required"),
            ("invalid title, long description", dict(title=b"\xff", description="d" * 10001), "",
             "invalid text in title"),
            ("long title, invalid description", dict(title="t" * 201, description=b"\xff"), "",
             "title too long (at most 200 characters)"),
            ("invalid description, bad price", dict(description=b"\x00", price="x"), "",
             "invalid text in description"),
        ]
        for name, kw, query, msg in cases:
            with self.subTest(name):
                self.assertRefused(self.post(form(*valid_parts(**kw)), query=query), 400, msg)

    def test_invalid_text_in_file_name(self):
        # Raw parts: file names of bytes that are no UTF-8, and an extended
        # value (filename*=), neither of which multipart() sends.
        def file_part(disposition_params):
            return (f"--{B}\r\n".encode() + b"Content-Disposition: form-data; name=\"skill_file\"; " +
                    disposition_params + b"\r\nContent-Type: text/plain\r\n\r\ncontent\r\n")
        cases = [
            ("invalid byte", file_part(b'filename="r\xe9sum\xe9.txt"'), {}, "invalid text in file name"),
            ("NUL through an extended value", file_part(b"filename*=UTF-8''a%00b.md"), {},
             "invalid text in file name"),
            ("nothing safe either", file_part(b'filename="\xff\xfe"'), {}, "invalid text in file name"),
            # After the skill_file check and before the safe name's, after the price.
            ("bad price first", file_part(b'filename="\xff.md"'), dict(price="x"), "invalid price_cents"),
        ]
        for name, file_bytes, kw, msg in cases:
            with self.subTest(name):
                body = form(*valid_parts(filename=None, **kw), file_bytes)
                self.assertRefused(self.post(body), 400, msg)


class TextAccepted(UploadCase):
    def test_texts_at_their_limits(self):
        cases = [
            ("200 ASCII characters", "t" * 200, "d"),
            ("200 characters of four bytes", "😀" * 200, "d"),
            ("limit counts after trimming", "  " + "t" * 200 + "\t\n", "d"),
            ("10000 characters of description", "t", "語" * 10000),
        ]
        for name, title, description in cases:
            with self.subTest(name):
                sid = self.assertCreated(self.post(form(*valid_parts(title=title, description=description))))
                self.assertEqual(self.row(sid)[1:3], [title.strip(), description])


class StoredNameLength(UploadCase):
    def test_stored_and_pending_names_fit_a_directory_entry(self):
        n218 = "n" * 218
        cases = [
            # subject, client file name, kept subject, kept file name
            ("alice", n218 + ".md", "alice", n218 + ".md"),                # 221 bytes: fits as it is
            ("alice", n218 + "n.md", "alice", n218 + ".md"),               # one too many: cut before the extension
            ("alice", "x" * 400 + ".json", "alice", "x" * 216 + ".json"),
            ("alice", "y" * 400, "alice", "y" * 221),                      # no extension
            ("alice", "z." + "e" * 300, "alice", "z." + "e" * 219),        # an extension too long to keep
            ("alice", "é" * 100 + "a" * 300 + ".md", "alice", "a" * 218 + ".md"),
            ("s" * 226, "skill.md", "s" * 218, "skill.md"),                # a long subject yields to the name
            ("s" * 300, "f" * 300 + ".txt", "s" * 113, "f" * 109 + ".txt"),  # both long: half each
        ]
        for sub, filename, kept_sub, kept_name in cases:
            with self.subTest(sub=sub[:10] + f"..({len(sub)})", filename=filename[:10] + f"..({len(filename)})"):
                content = os.urandom(100)
                sid = self.assertCreated(self.post(form(*valid_parts(filename=filename, content=content)),
                                                   user=sub))
                owner, _, _, _, name = self.row(sid)
                self.assertEqual(owner, sub)
                self.assertLessEqual(len(name.encode()), MAX_STORED_NAME)
                m = re.fullmatch(r"(\d+)_([^_]*)_(.*)", name)
                self.assertIsNotNone(m, name)
                self.assertEqual((m.group(2), m.group(3)), (kept_sub, kept_name))
                self.assertEqual(self.stored(sid), content)
                r = self.svc.get(f"/uploads/{sid}", user=sub)
                self.assertEqual((r.status, r.body), (200, content))


def send_part_of_upload(svc, user, body, sent):
    """Starts an upload whose Content-Length is that of body, sends only body[:sent] and keeps the socket open."""
    s = svc.connect(timeout=30)
    s.sendall(request_bytes("POST", "/api/upload", [*identity(user).items(), ("Content-Type", MULTIPART),
                                                    ("Content-Length", len(body))], host="x"))
    s.sendall(body[:sent])
    return s


class TextMemoryBudget(UploadCase):
    """The text of all uploads in progress shares 64 MiB; beyond, 503, and every way out gives its part back."""

    def test_stalled_uploads_make_new_ones_wait(self):
        title = "t" * (29 * MIB)
        body = form(*valid_parts(title=title))
        stalled = []
        try:
            for user in ("staller1", "staller2"):
                # The title is sent whole, its end delimiter not yet.
                stalled.append(send_part_of_upload(self.svc, user, body, len(part("title", title)) - 2))
            time.sleep(0.5)  # let the service read what was sent
            before = (self.skill_count(), self.files())
            self.assertRefused(self.post_streaming(body), 503, "server busy")
            purchase = form(part("note", "n" * (29 * MIB)), part("skill_id", "1"))
            self.assertRefused(self.post_streaming(purchase, path="/api/purchase", user="bob"), 503, "server busy")
            # Small uploads still fit in what is left.
            sid = self.assertCreated(self.post(form(*valid_parts(title="small"))))
            self.assertEqual((self.skill_count(), set(self.files())),
                             (before[0] + 1, set(before[1]) | {self.row(sid)[4]}))
        finally:
            for s in stalled:
                s.close()
        # The stalled uploads gave back what they held once their clients left, and every refusal
        # gives back its own: large texts are read again and again (more than 64 MiB in all).
        deadline = time.time() + 10
        while time.time() < deadline:
            r = self.post_streaming(body)
            if r.status != 503:
                break
            time.sleep(0.1)
        for _ in range(4):
            self.assertRefused(self.post_streaming(body), 400, "title too long (at most 200 characters)")
            self.assertRefused(self.post_streaming(form(*valid_parts(description=title))), 400,
                               "description too long (at most 10000 characters)")
        self.assertCreated(self.post(form(*valid_parts(title="after"))))
        self.assertTmpEmpty()


class OwnDiskFails(unittest.TestCase):
    """The storage volume fails the file's write: a 500 of ours, not a form error, and nothing stays behind."""

    def setUp(self):
        if not BASE_URL:
            no_db()

    def fsize_limited(self):
        svc = Service()
        self.addCleanup(svc.close)
        limit = 1 * MIB
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (limit, hard))
        return svc, os.path.join(svc.workdir, "uploads")

    def small_volume(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mnt = tempfile.mkdtemp(prefix="small-store-")
        self.addCleanup(shutil.rmtree, mnt, ignore_errors=True)
        res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", mnt], capture_output=True,
                             text=True)
        if res.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {res.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", mnt], capture_output=True)
        svc = Service(env={"STORAGE_DIR": mnt})
        self.addCleanup(svc.close)
        return svc, mnt

    def post(self, svc, body, user="alice"):
        return svc.request("POST", "/api/upload", headers={"Content-Type": MULTIPART}, body=body, user=user,
                           timeout=60)

    def test_write_failure_is_ours(self):
        big = os.urandom(2 * MIB)
        cases = [
            ("file bigger than the disk takes", form(*valid_parts(content=big)), 500, "failed to write file"),
            ("the form's own errors stay 400", b"".join(valid_parts(content=big)), 400, "invalid form data"),
            ("a field missing stays 400", form(*valid_parts(title=None, content=big)), 400,
             "title, description, and price_cents are required"),
            ("a bad file name stays 400", form(*valid_parts(filename="()", content=big)), 400, "invalid filename"),
        ]
        for setup in (self.fsize_limited, self.small_volume):
            with self.subTest(setup.__name__):
                svc, store = setup()
                for name, body, status, msg in cases:
                    with self.subTest(name):
                        r = self.post(svc, body)
                        self.assertIsNotNone(r, "no answer: the service ended")
                        self.assertEqual((r.status, r.body), (status, msg.encode() + b"\n"))
                        self.assertEqual(svc.sql("SELECT count(*) FROM skills"), [["0"]])
                        self.assertEqual(os.listdir(store), [])
                self.assertIsNone(svc.proc.poll(), "the service ended")
                # What the failed uploads wrote was given back: a file that fits is stored.
                r = self.post(svc, form(*valid_parts(content=b"x" * 1000)))
                self.assertEqual(r.status, 201, r)
                self.assertEqual(len(os.listdir(store)), 1)


if __name__ == "__main__":
    unittest.main()
