"""The static tree under /static/: directory listings, redirects, staying
inside the tree, content types, conditional requests and byte ranges."""

import calendar
import email.utils
import os
import re
import unittest
import urllib.parse

from harness import ServiceTest

# The served files get a fixed modification time with a fraction of a second:
# validators compare whole seconds only.
FILE_MTIME = calendar.timegm((2021, 3, 4, 5, 6, 7)) + 0.7
DIR_MTIME = calendar.timegm((2020, 1, 2, 3, 4, 5)) + 0.3
HUNDRED = bytes(range(100))
NOT_FOUND = b"404 page not found\n"
OUTSIDE = b"OUTSIDE THE TREE\n"


def http_date(t):
    return email.utils.formatdate(int(t), usegmt=True)


FILE_LM = http_date(FILE_MTIME)
DIR_LM = http_date(DIR_MTIME)

# name inside static/list -> (href, text) as the listing shows it
LIST_ENTRIES = [
    ("#1.txt", "%231.txt", "#1.txt"),
    (".hidden", ".hidden", ".hidden"),
    ("100%.txt", "100%25.txt", "100%.txt"),
    ("<x>&'\".txt", "%3Cx%3E&%27%22.txt", "&lt;x&gt;&amp;&#39;&#34;.txt"),
    ("Z.txt", "Z.txt", "Z.txt"),
    ("a b.txt", "a%20b.txt", "a b.txt"),
    ("ab/", "ab/", "ab/"),
    ("ab-x", "ab-x", "ab-x"),
    ("ab.txt", "ab.txt", "ab.txt"),
    ("c:d.txt", "./c:d.txt", "c:d.txt"),
    ("link", "link", "link"),
    ("q?.txt", "q%3F.txt", "q?.txt"),
    ("\u00e9.txt", "%C3%A9.txt", "\u00e9.txt"),
]

EXTENSION_TYPES = [
    ("A.CSS", "text/css; charset=utf-8"),
    ("b.Htm", "text/html; charset=utf-8"),
    ("c.html", "text/html; charset=utf-8"),
    ("d.JPEG", "image/jpeg"),
    ("e.jpg", "image/jpeg"),
    ("f.js", "text/javascript; charset=utf-8"),
    ("g.MJS", "text/javascript; charset=utf-8"),
    ("h.json", "application/json"),
    ("i.pdf", "application/pdf"),
    ("j.PNG", "image/png"),
    ("k.svg", "image/svg+xml"),
    ("l.wasm", "application/wasm"),
    ("m.webp", "image/webp"),
    ("n.xml", "text/xml; charset=utf-8"),
    ("o.avif", "image/avif"),
    ("p.gif", "image/gif"),
]

SNIFFED_TYPES = [
    ("notes.MD", b"# Notes\nplain words\n", "text/plain; charset=utf-8"),
    ("README", b"no extension at all\n", "text/plain; charset=utf-8"),
    ("image.zzq", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "image/png"),
    ("anim.zzq", b"GIF89a\x01\x00\x01\x00", "image/gif"),
    ("doc.zzq", b"%PDF-1.4\n%\xe2\xe3\n", "application/pdf"),
    ("page.zzq", b" \n<!DOCTYPE html><p>hi</p>", "text/html; charset=utf-8"),
    ("blob.zzq", b"\x00\x01\x02\x03\xff\xfe binary", "application/octet-stream"),
    ("empty.zzq", b"", "text/plain; charset=utf-8"),
    # Only the first 512 bytes are looked at: a NUL further on does not count.
    ("long.zzq", b"a" * 600 + b"\x00tail", "text/plain; charset=utf-8"),
]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def lay_out_tree(wd):
    st = os.path.join(wd, "static")
    write(os.path.join(wd, "outside.txt"), OUTSIDE)
    write(os.path.join(wd, "secret.txt"), OUTSIDE)
    write(os.path.join(st, "secret.txt"), b"inside secret\n")
    write(os.path.join(st, "hundred.css"), HUNDRED)
    write(os.path.join(st, "empty.css"), b"")
    write(os.path.join(st, "epoch.css"), b"old\n")
    os.utime(os.path.join(st, "epoch.css"), (0, 0))
    write(os.path.join(st, "docs", "index.html"), b"<p>docs</p>\n")
    write(os.path.join(st, "sub", "inner.txt"), b"inner\n")
    os.makedirs(os.path.join(st, "live"))
    for name, _, _ in LIST_ENTRIES:
        p = os.path.join(st, "list", name)
        if name.endswith("/"):
            os.makedirs(p)
        elif name == "link":
            os.symlink(os.path.join("..", "..", "outside.txt"), p)
        else:
            write(p, "file " + name)
    for name, _ in EXTENSION_TYPES:
        write(os.path.join(st, "types", name), b"plain words, whatever the extension says\n")
    for name, data, _ in SNIFFED_TYPES:
        write(os.path.join(st, "sniff", name), data)
    for dirpath, dirnames, filenames in os.walk(st):
        for n in filenames:
            if n != "epoch.css":
                os.utime(os.path.join(dirpath, n), (FILE_MTIME, FILE_MTIME))
    os.utime(os.path.join(st, "list"), (DIR_MTIME, DIR_MTIME))


def parse_byteranges(body, boundary):
    """Splits a multipart/byteranges body into (headers, data) parts."""
    segments = body.split(b"--" + boundary.encode())
    assert segments[0] in (b"", b"\r\n"), segments[0]
    assert segments[-1] in (b"--", b"--\r\n"), segments[-1]
    parts = []
    for seg in segments[1:-1]:
        assert seg.startswith(b"\r\n") and seg.endswith(b"\r\n"), seg
        head, _, data = seg[2:-2].partition(b"\r\n\r\n")
        headers = {}
        for line in head.split(b"\r\n"):
            k, _, v = line.decode().partition(":")
            headers[k.strip().lower()] = v.strip()
        parts.append((headers, data))
    return parts


class StaticTree(ServiceTest):
    service_kwargs = {"workdir_setup": lay_out_tree, "link": ("db", "templates")}

    def assert_plain(self, r, status, body):
        self.assertEqual((r.status, r.body), (status, body), r)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    # -- listings --

    def test_listing_lines_order_and_escaping(self):
        r = self.svc.get("/static/list/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("Last-Modified"), DIR_LM)
        expect = ["<!doctype html>", '<meta name="viewport" content="width=device-width">', "<pre>"]
        expect += [f'<a href="{href}">{text}</a>' for _, href, text in LIST_ENTRIES]
        expect += ["</pre>", ""]
        self.assertEqual(r.text.split("\n"), expect)

    def test_listing_hrefs_lead_back_to_the_entries(self):
        for name, href, _ in LIST_ENTRIES:
            with self.subTest(name=name):
                target = urllib.parse.urljoin("/static/list/", href)
                r = self.svc.get(target)
                self.assertEqual(r.status, 200, (target, r))
                if name == "link":
                    self.assertEqual(r.body, OUTSIDE)  # symbolic links are followed
                elif not name.endswith("/"):
                    self.assertEqual(r.body, ("file " + name).encode())

    def test_listing_conditional_on_directory_time(self):
        cases = [
            ("GET", DIR_LM, 304),
            ("HEAD", DIR_LM, 304),
            ("GET", http_date(DIR_MTIME + 3600), 304),
            ("GET", http_date(DIR_MTIME - 1), 200),
            ("GET", "not a date", 200),
            ("POST", DIR_LM, 200),  # only GET and HEAD are answered with 304
        ]
        for method, ims, status in cases:
            with self.subTest(method=method, ims=ims):
                r = self.svc.request(method, "/static/list/", headers={"If-Modified-Since": ims})
                self.assertEqual(r.status, status, r)
                if status == 304:
                    self.assertEqual(r.body, b"")
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertIsNone(r.header("Content-Length"))

    def test_directory_with_index_serves_it(self):
        r = self.svc.get("/static/docs/")
        self.assertEqual((r.status, r.body), (200, b"<p>docs</p>\n"))
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("Last-Modified"), FILE_LM)

    def test_tree_is_read_live(self):
        self.assertEqual(self.svc.get("/static/live/new.css").status, 404)
        write(os.path.join(self.svc.workdir, "static", "live", "new.css"), b"a{}\n")
        r = self.svc.get("/static/live/new.css")
        self.assertEqual((r.status, r.body), (200, b"a{}\n"))
        self.assertIn('<a href="new.css">new.css</a>', self.svc.get("/static/live/").text)

    # -- redirects --

    def test_file_server_redirects(self):
        cases = [
            ("/static/index.html", "./"),
            ("/static/index.html?v=2", "./?v=2"),
            ("/static/docs/index.html", "./"),
            ("/static/sub/index.html", "./"),  # decided on the path alone: the file need not exist
            ("/static/docs", "docs/"),
            ("/static/docs?v=2&w=3", "docs/?v=2&w=3"),
            ("/static/list/ab", "ab/"),
            ("/static/hundred.css/", "../hundred.css"),
            ("/static/hundred.css/?v=1", "../hundred.css?v=1"),
            ("/static/sub/inner.txt/", "../inner.txt"),
        ]
        for method in ("GET", "HEAD", "POST"):
            for target, location in cases:
                with self.subTest(method=method, target=target):
                    r = self.svc.request(method, target)
                    self.assertEqual(r.status, 301, r)
                    self.assertEqual(r.header("Location"), location)
                    if method != "HEAD":
                        self.assertEqual(r.body, b"")

    def test_router_redirects_keep_escapes(self):
        cases = [
            ("/static", "/static/"),
            ("/static?v=1", "/static/?v=1"),
            ("/static/./hundred.css", "/static/hundred.css"),
            ("/static//sub/inner.txt", "/static/sub/inner.txt"),
            ("/static/sub/../%2e%2e/outside.txt", "/static/%2e%2e/outside.txt"),
            ("/static/./list/a%20b.txt?x=%41", "/static/list/a%20b.txt?x=%41"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual(r.status, 301, r)
                self.assertEqual(r.header("Location"), location)
                self.assertEqual(r.body, f'<a href="{location.replace("&", "&amp;")}">Moved Permanently</a>.\n\n'.encode())

    # -- finding the file --

    def test_not_found_and_failures(self):
        cases = [
            ("/static/missing.js", 404, NOT_FOUND),
            ("/static/hundred.css/x", 404, NOT_FOUND),  # through a regular file
            ("/static/sub/missing/", 404, NOT_FOUND),
            ("/stat%69c/hundred.css", 404, NOT_FOUND),  # escaped prefix
            ("/static/a%00b.css", 500, b"500 Internal Server Error\n"),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                self.assert_plain(self.svc.get(target), status, body)

    def test_escapes_after_the_prefix_are_fine(self):
        for target in ("/static/%68undred.css", "/static/hundred.css?v=2", "/static/hundred%2ecss"):
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual((r.status, r.body), (200, HUNDRED), r)

    def test_requests_never_leave_the_tree(self):
        inside = b"inside secret\n"
        cases = [
            ("/static/%2e%2e/outside.txt", 404, NOT_FOUND),
            ("/static/%2E%2E/secret.txt", 200, inside),
            ("/static/..%2foutside.txt", 404, NOT_FOUND),
            ("/static/%2e%2e%2foutside.txt", 404, NOT_FOUND),
            ("/static/%2e%2e%2f%2e%2e%2fsecret.txt", 200, inside),
            ("/static/sub%2f..%2f..%2foutside.txt", 404, NOT_FOUND),
            ("/static/sub/%2e%2e/%2e%2e/%2e%2e/secret.txt", 200, inside),
            ("/static/%2e%2e%5coutside.txt", 404, NOT_FOUND),
            ("/static/%2fetc/passwd", 404, NOT_FOUND),
            ("/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, NOT_FOUND),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual((r.status, r.body), (status, body), r)
        # Plain ".." is resolved by the router before the file server sees it.
        r = self.svc.get("/static/../outside.txt")
        self.assertEqual((r.status, r.header("Location")), (301, "/outside.txt"))
        self.assertNotIn(OUTSIDE, r.body)

    def test_dot_files_and_symlinks_are_served(self):
        r = self.svc.get("/static/list/.hidden")
        self.assertEqual((r.status, r.body), (200, b"file .hidden"))
        r = self.svc.get("/static/list/link")
        self.assertEqual((r.status, r.body), (200, OUTSIDE))

    # -- content types --

    def test_content_type_by_extension(self):
        for name, ctype in EXTENSION_TYPES:
            with self.subTest(name=name):
                r = self.svc.get("/static/types/" + name)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), ctype)

    def test_content_type_by_sniffing(self):
        for name, data, ctype in SNIFFED_TYPES:
            with self.subTest(name=name):
                r = self.svc.get("/static/sniff/" + name)
                self.assertEqual((r.status, r.body), (200, data))  # read again from the start
                self.assertEqual(r.header("Content-Type"), ctype)
                self.assertEqual(r.header("Content-Length"), str(len(data)))

    # -- serving a file: headers, methods --

    def test_file_headers(self):
        r = self.svc.get("/static/hundred.css")
        self.assertEqual((r.status, r.body), (200, HUNDRED))
        self.assertEqual(r.header("Last-Modified"), FILE_LM)
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(r.header("Content-Length"), "100")
        self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        self.assertIsNone(r.header("ETag"))
        self.assertIsNone(r.header("Cache-Control"))

    def test_epoch_time_gives_no_last_modified(self):
        r = self.svc.get("/static/epoch.css")
        self.assertEqual((r.status, r.body), (200, b"old\n"))
        self.assertIsNone(r.header("Last-Modified"))

    def test_post_and_other_methods_same_as_get(self):
        get = self.svc.get("/static/hundred.css")
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method=method):
                r = self.svc.request(method, "/static/hundred.css", body=b"ignored")
                self.assertEqual((r.status, r.body), (200, HUNDRED))
                self.assertEqual(r.header("Content-Type"), get.header("Content-Type"))
        r = self.svc.request("POST", "/static/list/")
        self.assertEqual((r.status, r.body), (200, self.svc.get("/static/list/").body))

    def test_head_sends_headers_only(self):
        for target, length in (("/static/hundred.css", "100"), ("/static/list/", None)):
            with self.subTest(target=target):
                raw, closed = self.svc.raw_until_close(
                    f"HEAD {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                self.assertTrue(closed, raw)
                head, sep, rest = raw.partition(b"\r\n\r\n")
                self.assertEqual(sep, b"\r\n\r\n", raw)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertEqual(rest, b"")
                if length:
                    self.assertIn(b"\r\nContent-Length: " + length.encode(), head)

    # -- preconditions --

    def test_preconditions(self):
        later, earlier = http_date(FILE_MTIME + 60), http_date(FILE_MTIME - 1)
        cases = [
            # If-Modified-Since: whole seconds, GET and HEAD only
            ("GET", {"If-Modified-Since": FILE_LM}, 304),
            ("HEAD", {"If-Modified-Since": FILE_LM}, 304),
            ("GET", {"If-Modified-Since": later}, 304),
            ("GET", {"If-Modified-Since": earlier}, 200),
            ("GET", {"If-Modified-Since": "yesterday"}, 200),
            ("POST", {"If-Modified-Since": FILE_LM}, 200),
            # If-Unmodified-Since
            ("GET", {"If-Unmodified-Since": earlier}, 412),
            ("POST", {"If-Unmodified-Since": earlier}, 412),
            ("GET", {"If-Unmodified-Since": FILE_LM}, 200),
            ("GET", {"If-Unmodified-Since": later}, 200),
            ("GET", {"If-Unmodified-Since": "garbage"}, 200),
            # If-Match: no entity tags exist, only "*" matches
            ("GET", {"If-Match": "*"}, 200),
            ("GET", {"If-Match": '"abc"'}, 412),
            ("GET", {"If-Match": 'W/"abc"'}, 412),
            ("GET", {"If-Match": '"abc", *'}, 200),
            ("GET", {"If-Match": "*", "If-Unmodified-Since": earlier}, 200),
            # If-None-Match
            ("GET", {"If-None-Match": "*"}, 304),
            ("HEAD", {"If-None-Match": "*"}, 304),
            ("POST", {"If-None-Match": "*"}, 412),
            ("GET", {"If-None-Match": '"abc"'}, 200),
            ("GET", {"If-None-Match": '"abc"', "If-Modified-Since": FILE_LM}, 200),
            ("GET", {"If-None-Match": '"abc"', "If-Match": '"abc"'}, 412),
        ]
        for method, headers, status in cases:
            with self.subTest(method=method, headers=headers):
                r = self.svc.request(method, "/static/hundred.css", headers=headers)
                self.assertEqual(r.status, status, r)
                if status == 200 and method != "HEAD":
                    self.assertEqual(r.body, HUNDRED)
                if status == 304:
                    self.assertEqual(r.header("Last-Modified"), FILE_LM)
                    for h in ("Content-Type", "Content-Length", "Content-Encoding"):
                        self.assertIsNone(r.header(h), h)
                if status == 412:
                    self.assertEqual(r.body, b"")

    # -- ranges --

    def test_single_ranges(self):
        cases = [
            ("bytes=0-9", 0, 9),
            ("bytes=-10", 90, 99),
            ("bytes=90-", 90, 99),
            ("bytes=95-200", 95, 99),
            ("bytes=-200", 0, 99),
            ("bytes= 10-19 ", 10, 19),
            ("bytes=0-9,200-300", 0, 9),  # the unsatisfiable one is dropped
        ]
        for rng, first, last in cases:
            with self.subTest(range=rng):
                r = self.svc.get("/static/hundred.css", headers={"Range": rng})
                self.assertEqual(r.status, 206, r)
                self.assertEqual(r.header("Content-Range"), f"bytes {first}-{last}/100")
                self.assertEqual(r.header("Content-Length"), str(last - first + 1))
                self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
                self.assertEqual(r.body, HUNDRED[first:last + 1])

    def test_refused_and_ignored_ranges(self):
        overlap = b"invalid range: failed to overlap\n"
        invalid = b"invalid range\n"
        cases = [
            ("bytes=200-", 416, overlap),
            ("bytes=100-", 416, overlap),
            ("bytes=-0", 416, overlap),  # a zero-length suffix selects nothing
            ("items=0-9", 416, invalid),
            ("bytes=9-0", 416, invalid),
            ("bytes=a-b", 416, invalid),
            ("bytes=-", 416, invalid),
            ("bytes=0-99,0-99", 200, HUNDRED),  # more bytes than the file: whole file
        ]
        for rng, status, body in cases:
            with self.subTest(range=rng):
                r = self.svc.get("/static/hundred.css", headers={"Range": rng})
                self.assertEqual((r.status, r.body), (status, body), r)
                if status == 416:
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("Last-Modified"), FILE_LM)
                    if body == overlap:
                        self.assertEqual(r.header("Content-Range"), "bytes */100")

    def test_range_on_empty_file_sends_it_whole(self):
        r = self.svc.get("/static/empty.css", headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(r.header("Content-Length"), "0")

    def test_several_ranges_multipart(self):
        r = self.svc.get("/static/hundred.css", headers={"Range": "bytes=0-9,,20-29"})
        self.assertEqual(r.status, 206, r)
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.header("Content-Type") or "")
        self.assertIsNotNone(m, r.header("Content-Type"))
        self.assertIsNone(r.header("Transfer-Encoding"))
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        parts = parse_byteranges(r.body, m.group(1))
        self.assertEqual([(h.get("content-range"), h.get("content-type"), d) for h, d in parts], [
            ("bytes 0-9/100", "text/css; charset=utf-8", HUNDRED[0:10]),
            ("bytes 20-29/100", "text/css; charset=utf-8", HUNDRED[20:30]),
        ])
        # Parts in the order requested; a fresh boundary each time.
        r2 = self.svc.get("/static/hundred.css", headers={"Range": "bytes=50-54, 0-1"})
        b2 = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r2.header("Content-Type")).group(1)
        self.assertNotEqual(b2, m.group(1))
        self.assertEqual([(h["content-range"], d) for h, d in parse_byteranges(r2.body, b2)],
                         [("bytes 50-54/100", HUNDRED[50:55]), ("bytes 0-1/100", HUNDRED[0:2])])

    def test_if_range(self):
        epoch = b"old\n"
        cases = [
            ("GET", "hundred.css", FILE_LM, 206),
            ("GET", "hundred.css", http_date(FILE_MTIME - 1), 200),
            ("GET", "hundred.css", http_date(FILE_MTIME + 1), 200),
            ("GET", "hundred.css", '"some-tag"', 200),
            ("POST", "hundred.css", http_date(FILE_MTIME - 1), 206),  # other methods: Range always counts
            # A file of the epoch sends no Last-Modified, yet its time still
            # decides If-Range.
            ("GET", "epoch.css", http_date(0), 206),
            ("GET", "epoch.css", http_date(1), 200),
        ]
        for method, name, if_range, status in cases:
            with self.subTest(method=method, name=name, if_range=if_range):
                r = self.svc.request(method, "/static/" + name,
                                     headers={"Range": "bytes=0-1", "If-Range": if_range})
                whole = HUNDRED if name == "hundred.css" else epoch
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.body, whole[:2] if status == 206 else whole)


class MissingStaticDir(ServiceTest):
    service_kwargs = {"link": ("db", "templates")}

    def test_everything_below_static_is_not_found(self):
        for target in ("/static/", "/static/a.css", "/static/sub/", "/static/%2e%2e/db/schema.sql"):
            with self.subTest(target=target):
                r = self.svc.get(target)
                self.assertEqual((r.status, r.body), (404, NOT_FOUND), r)
        # The rest of the service does not care.
        self.assertEqual(self.svc.get("/api/me", user="alice").status, 200)


class StaticIsAFile(ServiceTest):
    service_kwargs = {"link": ("db", "templates"),
                      "workdir_setup": lambda wd: write(os.path.join(wd, "static"), b"not a dir\n")}

    def test_root_and_below(self):
        r = self.svc.get("/static/")
        self.assertEqual((r.status, r.body), (500, b"http: attempting to traverse a non-directory\n"), r)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        r = self.svc.get("/static/x.css")
        self.assertEqual((r.status, r.body), (404, NOT_FOUND), r)


def lay_out_unreadable(wd):
    st = os.path.join(wd, "static")
    write(os.path.join(st, "locked.css"), b"a{}\n")
    os.chmod(os.path.join(st, "locked.css"), 0)
    write(os.path.join(st, "closed", "a.css"), b"a{}\n")
    os.chmod(os.path.join(st, "closed"), 0)


@unittest.skipIf(os.geteuid() == 0, "permissions do not stop root")
class Unreadable(ServiceTest):
    service_kwargs = {"link": ("db", "templates"), "workdir_setup": lay_out_unreadable}

    @classmethod
    def tearDownClass(cls):
        os.chmod(os.path.join(cls.svc.workdir, "static", "closed"), 0o755)
        super().tearDownClass()

    def test_file_without_read_permission(self):
        r = self.svc.get("/static/locked.css")
        self.assertEqual((r.status, r.body), (403, b"403 Forbidden\n"), r)

    def test_directory_without_permission(self):
        # The directory itself cannot be opened: a permission failure like a file's.
        r = self.svc.get("/static/closed/")
        self.assertEqual((r.status, r.body), (403, b"403 Forbidden\n"), r)


if __name__ == "__main__":
    unittest.main()
