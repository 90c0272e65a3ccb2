"""The searchable catalogue: /api/catalogue (search, filters, sorts, keyset
pages) and /api/catalogue/<id>, with the facts of each file (size and SHA-256
taken at upload or by the background pass over older rows, Repr-Digest on
downloads) and the query plans on a seeded table."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import BASE_URL, REPO, Service, ServiceTest, multipart, no_db, psql

URLENCODED = "application/x-www-form-urlencoded"
ENTRY_KEYS = ["access", "buyers", "created_at", "description", "file_type", "id", "owner_email", "owner_name",
              "price_cents", "sha256", "size_bytes", "title"]
SCHEMA_MARK = "-- ---- Catalogue search, file facts and buyer counts"


def qs(params):
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote) if isinstance(params, dict) else params


def cursor_of(text):
    return base64.urlsafe_b64encode(text.encode("utf-8", "surrogateescape")).decode().rstrip("=")


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def ordered_keys(body):
    seen = []
    json.loads(body, object_pairs_hook=lambda pairs: seen.append([k for k, _ in pairs]) or dict(pairs))
    return seen


def repr_digest(content):
    return "sha-256=:" + base64.b64encode(hashlib.sha256(content).digest()).decode() + ":"


def add_skill(svc, id, owner, title, description="D", price=100, created="2024-01-01 00:00:00+00", buyers=0,
              file_path="f.md"):
    svc.sql("INSERT INTO skills (id, owner_sub, title, description, price_cents, created_at, buyers, file_path) "
            f"VALUES ({id}, {sql_text(owner)}, {sql_text(title)}, {sql_text(description)}, {price}, '{created}', "
            f"{buyers}, {sql_text(file_path)})")


def add_user(svc, sub, email, name):
    svc.sql(f"INSERT INTO users (sub, email, name) VALUES ({sql_text(sub)}, {sql_text(email)}, {sql_text(name)}) "
            "ON CONFLICT (sub) DO UPDATE SET email = EXCLUDED.email, name = EXCLUDED.name")


class CatalogueCase(ServiceTest):
    def catalogue(self, params="", user="alice"):
        q = qs(params)
        return self.svc.get("/api/catalogue" + ("?" + q if q else ""), user=user)

    def page(self, params="", user="alice"):
        r = self.catalogue(params, user)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        return r.json()

    def ids(self, params="", user="alice"):
        return [s["id"] for s in self.page(params, user)["skills"] or []]

    def walk(self, params, user="alice", between=None, limit=2):
        """Every page of a listing through its cursors; between(page_no, last
        entry) runs after each page."""
        seen, cursor, n = [], None, 0
        while True:
            p = dict(params, limit=str(limit))
            if cursor:
                p["cursor"] = cursor
            page = self.page(p, user)
            entries = page["skills"] or []
            seen += entries
            cursor = page["next_cursor"]
            n += 1
            if cursor is None:
                return seen
            self.assertLessEqual(len(entries), limit)
            if between:
                between(n, entries[-1])
            self.assertLess(n, 200, "the pages do not end")

    def assertRefused(self, resp, status, msg):
        self.assertEqual((resp.status, resp.body), (status, msg.encode() + b"\n"), resp)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")

    def add_skill(self, *args, **kw):
        add_skill(self.svc, *args, **kw)

    def add_user(self, *args):
        add_user(self.svc, *args)


class Parameters(CatalogueCase):
    """A small fixed catalogue: each parameter, alone and combined, and every
    way a parameter can be refused."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        svc = cls.svc
        add_user(svc, "alice", "alice@example.com", "Alice A")
        add_user(svc, "bob", "bob@example.com", "Bob B")
        add_user(svc, "carol", "carol@example.com", "Carol C")
        # id, owner, title, description, price, day, buyers, stored name
        rows = [
            (11, "alice", "Parser kit", "Parses JSON and YAML documents", 500, 1, 3, "1_alice_kit.MD"),
            (12, "bob", "Ledger helper", "Keeps accounts; no parser inside", 0, 2, 7, "2_bob_ledger"),
            (13, "alice", "Zebra notes", "Field notes about zebras", 250, 3, 0, "3_alice_z.tar.GZ"),
            (14, "carol", "Guide for schools", "A guide for the École", 0, 4, 1, "4_carol_guide.txt"),
            (15, "bob", "Apple pie", "Bakes parsnips", 1000, 5, 3, "5_bob.x_pie"),
            # Its owner has no users row: never listed.
            (16, "ghost", "Parser ghost", "Parses nothing", 0, 6, 9, "6_ghost.md"),
        ]
        for id, owner, title, desc, price, day, buyers, path in rows:
            add_skill(svc, id, owner, title, desc, price, f"2024-01-0{day} 10:00:00+00", buyers, path)
        svc.sql("INSERT INTO purchases (buyer_sub, skill_id) VALUES ('alice', 12)")

    def test_listings(self):
        cases = [
            ("", [15, 14, 13, 12, 11]),
            ("sort=newest", [15, 14, 13, 12, 11]),
            ("sort=oldest", [11, 12, 13, 14, 15]),
            ("sort=price_asc", [12, 14, 13, 11, 15]),
            ("sort=price_desc", [15, 11, 13, 14, 12]),
            ("sort=title", [15, 14, 12, 11, 13]),
            ("sort=popular", [12, 15, 11, 14, 13]),
            ("sort=relevance", [15, 14, 13, 12, 11]),  # without words: newest
            ("free=true", [14, 12]),
            ("free=false", [15, 14, 13, 12, 11]),
            ("min_price=250", [15, 13, 11]),
            ("max_price=250", [14, 13, 12]),
            ("min_price=250&max_price=500", [13, 11]),
            ("min_price=%2B250&max_price=500", [13, 11]),
            ("min_price=0&max_price=0&sort=oldest", [12, 14]),
            ("min_price=600&max_price=100", []),
            ("owner=alice%40example.com", [13, 11]),
            ("owner=ALICE%40example.com", []),
            ("owner=nobody%40example.com", []),
            ("access=mine", [13, 11]),
            ("access=bought", [12]),
            ("access=mine&free=true", []),
            ("owner=bob%40example.com&sort=price_desc", [15, 12]),
            # The stored name's last extension, in lower case.
            ("file_type=md", [11]),
            ("file_type=gz", [13]),
            ("file_type=tar", []),
            ("file_type=txt&sort=oldest", [14]),
            ("file_type=zip", []),
            ("file_type=" + "a" * 16, []),
            ("file_type=md&access=mine", [11]),
            ("file_type=md&owner=bob%40example.com", []),
            ("file_type=md&q=pars", [11]),
            # Empty, it asks for names without an extension.
            ("file_type=", [12]),
            ("file_type", [12]),
            ("file_type=&free=true", [12]),
            ("file_type=&sort=&free=", [12]),
            ("limit=2", [15]),  # the owner-less skill 16 takes its place on the page
            ("limit=2&sort=oldest", [11, 12]),
            ("limit=100", [15, 14, 13, 12, 11]),
            # Empty values count as absent; of a repeated name the first counts.
            ("sort=&limit=&min_price=&max_price=&free=&owner=&access=&cursor=&q=", [15, 14, 13, 12, 11]),
            ("sort=oldest&sort=bogus", [11, 12, 13, 14, 15]),
            ("unknown=1", [15, 14, 13, 12, 11]),
        ]
        for query, want in cases:
            with self.subTest(query=query):
                self.assertEqual(self.ids(query), want)

    def test_search(self):
        cases = [
            ("parser", [11, 12]),                # the title weighs more than the description
            ("PARSER", [11, 12]),
            ("pars", [11, 15, 12]),              # the last word matches as a prefix
            ("parser ki", [11]),                 # earlier words whole, the last one a prefix
            ("pars kit", []),                    # "pars" is no whole word anywhere
            ("zebra notes", [13]),
            ("notes zebra", [13]),
            ("école", [14]),
            ("ÉCOLE", [14]),
            ("éco", [14]),
            ("🙂", []),                          # a word of no letters matches nothing
            ("pars&sort=price_asc", [12, 11, 15]),
            ("pars&sort=newest", [15, 12, 11]),
            ("pars&free=true", [12]),
            ("pars&access=mine", [11]),
        ]
        for q, want in cases:
            query = "q=" + urllib.parse.quote(q.split("&")[0]) + ("&" + q.split("&", 1)[1] if "&" in q else "")
            with self.subTest(q=q):
                self.assertEqual(self.ids(query), want)

    def test_hostile_search_texts(self):
        # Query syntax in the text is read as text, never as tsquery operators.
        as_zeb = ["zeb:*|!(", "zeb'", "zeb''", "zeb\\", "'zeb", '"zeb"', "(zeb)", "zeb&", "!zeb", "zeb<->",
                  "zeb\\'", "zebra & !notes", "notes | !zeb", "  zeb  ", "zebra\tnotes"]
        for q in as_zeb:
            with self.subTest(q=q):
                self.assertEqual(self.ids({"q": q}), [13])
        # Punctuation alone holds no word: the whole catalogue, newest first.
        for q in ["!!! ((", "'", "''", "\\", ":*", "&|!<->", "   "]:
            with self.subTest(q=q):
                self.assertEqual(self.ids({"q": q}), [15, 14, 13, 12, 11])
        # Words among the syntax are searched for as words.
        for q in ["' OR 1=1 --", "zebra' OR 'x'='x", "x') OR ('1'='1"]:
            with self.subTest(q=q):
                self.assertEqual(self.ids({"q": q}), [])

    def test_refusals(self):
        long_cursor = cursor_of("newest\n1\n" + "1" * 3000)
        cases = [
            ("q=%FF", "invalid q"),
            ("q=a%00b", "invalid q"),
            ("q=" + "a" * 1001, "invalid q"),
            ("sort=cheapest", "invalid sort"),
            ("sort=NEWEST", "invalid sort"),
            ("sort=newest%20", "invalid sort"),
            ("min_price=-1", "invalid min_price"),
            ("min_price=1.5", "invalid min_price"),
            ("min_price=1e2", "invalid min_price"),
            ("min_price=99999999999999999999", "invalid min_price"),
            ("max_price=x", "invalid max_price"),
            ("max_price=%201", "invalid max_price"),
            ("free=yes", "invalid free"),
            ("free=1", "invalid free"),
            ("free=TRUE", "invalid free"),
            ("owner=%FF%FE", "invalid owner"),
            ("owner=a%00b", "invalid owner"),
            ("access=all", "invalid access"),
            ("access=MINE", "invalid access"),
            ("file_type=MD", "invalid file_type"),
            ("file_type=.md", "invalid file_type"),
            ("file_type=x_pie", "invalid file_type"),
            ("file_type=tar.gz", "invalid file_type"),
            ("file_type=%20md", "invalid file_type"),
            ("file_type=md%00", "invalid file_type"),
            ("file_type=%C3%A9", "invalid file_type"),
            ("file_type=" + "a" * 17, "invalid file_type"),
            ("limit=0", "invalid limit"),
            ("limit=101", "invalid limit"),
            ("limit=-3", "invalid limit"),
            ("limit=ten", "invalid limit"),
            ("limit=2.0", "invalid limit"),
            ("cursor=!!!!", "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\n"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\nsoon"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n-1\n0"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\nx\n0"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\n99999999999999999999"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\n9000000000000000000"), "invalid cursor"),  # beyond year 9999
            ("cursor=" + cursor_of("oldest\n12\n0"), "invalid cursor"),   # another sort's cursor
            ("cursor=" + cursor_of("bogus\n12\n0"), "invalid cursor"),
            ("sort=title&cursor=" + cursor_of("title\n12\n\udcff"), "invalid cursor"),
            ("sort=title&cursor=" + cursor_of("title\n12\na\x00b"), "invalid cursor"),
            ("sort=popular&cursor=" + cursor_of("popular\n12\n1.5"), "invalid cursor"),
            ("q=pars&cursor=" + cursor_of("relevance\n12\nnan"), "invalid cursor"),
            ("q=pars&cursor=" + cursor_of("relevance\n12\n1e999"), "invalid cursor"),
            ("q=pars&cursor=" + cursor_of("relevance\n12\n0.1; DROP"), "invalid cursor"),
            # A relevance cursor without words: the listing is the newest one.
            ("cursor=" + cursor_of("relevance\n12\n0.5"), "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\n0") + "=", "invalid cursor"),
            ("cursor=" + cursor_of("newest\n12\n0")[:-1] + "B", "invalid cursor"),  # stray bits at the end
            # The URL-safe alphabet only.
            ("sort=title&cursor=" + cursor_of("title\n12\n???>>>").replace("_", "/").replace("-", "+"),
             "invalid cursor"),
            ("cursor=" + long_cursor, "invalid cursor"),
            ("q=%zz", "invalid query string"),
            ("limit=2&a;b=1", "invalid query string"),
            # The first bad parameter in a fixed order is the one named.
            ("limit=0&sort=x", "invalid sort"),
            ("cursor=x&limit=0", "invalid limit"),
            ("access=x&owner=%FF", "invalid owner"),
            ("file_type=X&access=x", "invalid access"),
            ("limit=0&file_type=X", "invalid file_type"),
            ("free=x&max_price=x&min_price=x", "invalid min_price"),
        ]
        for query, msg in cases:
            with self.subTest(query=query):
                self.assertRefused(self.catalogue(query), 400, msg)

    def test_forged_but_well_formed_cursors_page_on(self):
        cases = [
            ("sort=newest", "newest\n0\n0", []),                     # 1970: nothing older
            ("sort=newest", "newest\n14\n1704362400000000", [13, 12, 11]),  # skill 14's time
            ("sort=oldest", "oldest\n0\n-62135596800000000", [11, 12, 13, 14, 15]),  # year 1
            ("sort=price_asc", "price_asc\n0\n250", [13, 11, 15]),
            ("sort=popular", "popular\n99\n3", [15, 11, 14, 13]),
            ("sort=popular", "popular\n15\n3", [11, 14, 13]),
            ("sort=title", "title\n0\nM", [11, 13]),
            ("sort=title", "title\n0\n'; DROP TABLE skills; --", [15, 14, 12, 11, 13]),
            ("q=pars", "relevance\n99\n0", []),
            # Relevance ranks title matches 1, the others 0.5; a cursor
            # anywhere among or between them pages on from there.
            ("q=pars", "relevance\n0\n2", [11, 15, 12]),
            ("q=pars", "relevance\n99\n1", [11, 15, 12]),
            ("q=pars", "relevance\n11\n1", [15, 12]),
            ("q=pars", "relevance\n0\n0.7", [15, 12]),
            ("q=pars", "relevance\n15\n0.5", [12]),
        ]
        for query, plain, want in cases:
            with self.subTest(plain=plain):
                self.assertEqual(self.ids(query + "&cursor=" + cursor_of(plain)), want)

    def test_pages_join_up_in_every_order(self):
        for params in [{}, {"sort": "oldest"}, {"sort": "price_asc"}, {"sort": "price_desc"}, {"sort": "title"},
                       {"sort": "popular"}, {"q": "pars"}, {"q": "parser"}, {"q": "pars", "sort": "price_desc"},
                       {"free": "true"}, {"sort": "title", "max_price": "500"}]:
            for limit in (1, 2, 3):
                with self.subTest(params=params, limit=limit):
                    whole = self.ids(dict(params, limit="100"))
                    self.assertEqual([e["id"] for e in self.walk(params, limit=limit)], whole)

    def test_entries(self):
        page = self.page("sort=oldest")
        self.assertIsNone(page["next_cursor"])
        self.assertEqual(ordered_keys(self.catalogue("sort=oldest").body)[-1], ["next_cursor", "skills"])
        by_id = {e["id"]: e for e in page["skills"]}
        self.assertEqual(list(by_id[11]), ENTRY_KEYS)
        self.assertEqual(by_id[11], {
            "access": "owner", "buyers": 3, "created_at": "2024-01-01T10:00:00Z",
            "description": "Parses JSON and YAML documents", "file_type": "md", "id": 11,
            "owner_email": "alice@example.com", "owner_name": "Alice", "price_cents": 500, "sha256": None,
            "size_bytes": None, "title": "Parser kit"})
        # Names and e-mails are the latest the proxy sent for each owner.
        self.assertEqual((by_id[14]["owner_name"], by_id[14]["owner_email"]), ("Carol C", "carol@example.com"))
        self.assertEqual(by_id[12]["access"], "bought")
        self.assertIsNone(by_id[14]["access"])
        # The extension of the stored name, lower case; "" without one.
        self.assertEqual({i: by_id[i]["file_type"] for i in by_id},
                         {11: "md", 12: "", 13: "gz", 14: "txt", 15: "x_pie"})
        # The same entry, seen by another caller, has their access.
        bob = {e["id"]: e for e in self.page("sort=oldest", user="bob")["skills"]}
        self.assertEqual({i: bob[i]["access"] for i in bob}, {11: None, 12: "owner", 13: None, 14: None, 15: "owner"})

    def test_owner_less_skill_leaves_its_page_short(self):
        first = self.page("limit=1")
        self.assertEqual(first["skills"], None)
        self.assertIsNotNone(first["next_cursor"])
        second = self.page({"limit": "1", "cursor": first["next_cursor"]})
        self.assertEqual([e["id"] for e in second["skills"]], [15])

    def test_empty_list_is_null(self):
        r = self.catalogue("owner=nobody%40example.com")
        self.assertEqual(r.body, b'{"next_cursor":null,"skills":null}\n')

    def test_one_skill(self):
        listed = {e["id"]: e for e in self.page("limit=100")["skills"]}
        for path in ("11", "+11", "011", "15"):
            with self.subTest(path=path):
                r = self.svc.get("/api/catalogue/" + path, user="alice")
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.header("Content-Type"), "application/json")
                self.assertEqual(r.json(), listed[int(path)])
                self.assertEqual(ordered_keys(r.body), [ENTRY_KEYS])
        for path in ("0", "-11", "abc", "", "11/", "11/x", "16", "999", "99999999999999999999", "1.5", "%2011"):
            with self.subTest(path=path):
                self.assertRefused(self.svc.get("/api/catalogue/" + path, user="alice"), 404, "skill not found")

    def test_methods_and_identity(self):
        for target in ("/api/catalogue", "/api/catalogue/11"):
            for method in ("POST", "PUT", "DELETE", "get"):
                with self.subTest(target=target, method=method):
                    self.assertRefused(self.svc.request(method, target, user="alice"), 405, "method not allowed")
            with self.subTest(target=target, method="HEAD"):
                self.assertEqual(self.svc.request("HEAD", target, user="alice").status, 405)
            with self.subTest(target=target, identity=None):
                self.assertRefused(self.svc.get(target), 401, "unauthorized")
        # The list's parameters are not looked at before the method.
        self.assertRefused(self.svc.request("POST", "/api/catalogue?limit=0", user="alice"), 405, "method not allowed")


class Encoding(CatalogueCase):
    def test_exact_body(self):
        self.svc.sql("TRUNCATE skills, purchases")
        self.add_user("esc", "<x>&y@example.com", 'N\u2028"\\')
        self.add_skill(5000000000, "esc", 'q"b\\s\x08\t\x01<a>&\u2028é😀', "line1\nline2", 9223372036854775807,
                       "2024-05-01 12:34:56.123456+00", 2, "9_esc_a.Md")
        self.svc.sql("UPDATE skills SET size_bytes = 0, sha256 = sha256('') WHERE id = 5000000000")
        r = self.catalogue("", user="bob")
        self.assertEqual(r.body, (
            '{"next_cursor":null,"skills":[{"access":null,"buyers":2,"created_at":"2024-05-01T12:34:56.123456Z",'
            '"description":"line1\\nline2","file_type":"md","id":5000000000,'
            '"owner_email":"\\u003cx\\u003e\\u0026y@example.com","owner_name":"N\\u2028\\"\\\\",'
            '"price_cents":9223372036854775807,'
            '"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size_bytes":0,'
            '"title":"q\\"b\\\\s\\b\\t\\u0001\\u003ca\\u003e\\u0026\\u2028é😀"}]}\n').encode())
        one = self.svc.get("/api/catalogue/5000000000", user="bob")
        self.assertEqual(one.body, r.body[len('{"next_cursor":null,"skills":['):-len("]}\n")] + b"\n")


class FileTypes(CatalogueCase):
    """The file_type filter and the type each entry shows agree for every
    kind of stored name, and the filtered pages join up in every order."""

    # stored name, the type its entry shows
    NAMES = [
        ("1_u_a.md", "md"), ("2_u_b.MD", "md"), ("3_u_c.Md", "md"), ("4_u_d.tar.Gz", "gz"),
        ("5_u_e", ""), ("6_u_f.", ""), ("7_u_g", ""), ("8_u_h.json", "json"), ("9_u_i.JSON", "json"),
        ("10_u_j.md.txt", "txt"), ("11_u_.7z", "7z"), ("12_u_k.x_pie", "x_pie"), ("13_u_l.md", "md"),
        ("14_u_m.md", "md"), ("15_u_n", ""),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_user(cls.svc, "u", "u@example.com", "U")
        # Prices, buyers, titles and times repeat, so pages also end inside ties.
        for i, (name, _) in enumerate(cls.NAMES):
            add_skill(cls.svc, 100 + i, "u", f"Title {(i * 5) % 7}", price=(i * 37) % 5 * 100,
                      created=f"2024-01-0{1 + i % 4} 10:00:00+00", buyers=(i * 7) % 3, file_path=name)

    def test_the_shown_type_finds_its_skills(self):
        listed = self.page("limit=100")["skills"]
        self.assertEqual({e["id"]: e["file_type"] for e in listed},
                         {100 + i: t for i, (_, t) in enumerate(self.NAMES)})
        for t in ["md", "gz", "", "json", "txt", "7z", "tar", "zip"]:
            with self.subTest(file_type=t):
                self.assertEqual(self.ids({"file_type": t, "limit": "100"}),
                                 [e["id"] for e in listed if e["file_type"] == t])

    def test_pages_join_up_in_every_order(self):
        for sort in ["newest", "oldest", "price_asc", "price_desc", "title", "popular"]:
            for t in ["md", ""]:
                whole = [e["id"] for e in self.page({"sort": sort, "limit": "100"})["skills"]
                         if e["file_type"] == t]
                for limit in (1, 2, 3):
                    with self.subTest(sort=sort, file_type=t, limit=limit):
                        walked = self.walk({"sort": sort, "file_type": t}, limit=limit)
                        self.assertEqual([e["id"] for e in walked], whole)


class Paging(CatalogueCase):
    """Keyset pages stay whole while skills are added: nothing is skipped and
    nothing comes twice, also for rows that tie on the sort key."""

    # sort, the column the order reads, a value that sorts ahead of every
    # seeded row (not yet visited), one that sorts behind (already passed).
    ORDERS = [
        ("newest", "created_at", "'2001-01-01 00:00:00+00'", "'2099-01-01 00:00:00+00'"),
        ("oldest", "created_at", "'2099-01-01 00:00:00+00'", "'2001-01-01 00:00:00+00'"),
        ("price_asc", "price_cents", "999999", "0"),
        ("price_desc", "price_cents", "0", "999999"),
        ("title", "title", "'~ last'", "'! first'"),
        ("popular", "buyers", "0", "999999"),
    ]
    ENTRY_FIELD = {"created_at": "created_at", "price_cents": "price_cents", "title": "title", "buyers": "buyers"}

    def seed(self):
        self.svc.sql("TRUNCATE skills, purchases")
        self.add_user("seller", "seller@example.com", "Seller")
        # Ids 1000-1023; keys repeat in threes so that pages end inside ties.
        for i in range(24):
            k = i // 3
            self.add_skill(1000 + i, "seller", f"Title {k:02d}", price=100 + k, buyers=10 + k,
                           created=f"2024-01-01 10:00:{k:02d}.5+00")

    def test_insert_while_paging(self):
        for sort, column, ahead, behind in self.ORDERS:
            with self.subTest(sort=sort):
                self.seed()
                descending = sort in ("newest", "price_desc", "popular")
                added_ahead, added_behind = [], []
                # Rows that share a key come in id order (descending with the
                # key): each new row ahead of the cursor, or tied with the
                # row it stopped at, takes an id on the side not yet visited.
                ahead_ids = iter(range(999, 900, -1) if descending else range(2000, 2100))
                tie_ids = iter(range(99, 0, -1) if descending else range(5000, 5100))
                behind_ids = iter(range(3000, 3100))

                def insert(key_sql, id):
                    cols = {"created_at": "'2024-01-01 10:00:00+00'", "price_cents": "100", "title": "'Title'",
                            "buyers": "10"}
                    cols[column] = key_sql
                    self.svc.sql("INSERT INTO skills (id, owner_sub, title, description, price_cents, created_at, "
                                 f"buyers, file_path) VALUES ({id}, 'seller', {cols['title']}, 'D', "
                                 f"{cols['price_cents']}, {cols['created_at']}, {cols['buyers']}, 'f.md')")

                def between(n, last):
                    # Ahead of the cursor: must come exactly once. Behind it:
                    # must not come. A tie with the last row, on the side
                    # not yet visited (by id), must come too.
                    a, b = next(ahead_ids), next(behind_ids)
                    insert(ahead, a)
                    added_ahead.append(a)
                    insert(behind, b)
                    added_behind.append(b)
                    key = last[self.ENTRY_FIELD[column]]
                    tie = next(tie_ids)
                    insert(sql_text(key) if isinstance(key, str) else str(key), tie)
                    added_ahead.append(tie)

                seen = self.walk({"sort": sort}, limit=4, between=between)
                ids = [e["id"] for e in seen]
                self.assertEqual(len(ids), len(set(ids)), f"a row came twice: {ids}")
                self.assertEqual(set(ids), set(range(1000, 1024)) | set(added_ahead))
                self.assertFalse(set(ids) & set(added_behind))
                # And the walk's order is the listing's order.
                whole = self.ids({"sort": sort, "limit": "100"})
                self.assertEqual(ids, [i for i in whole if i in set(ids)])

    def test_relevance_ties(self):
        self.svc.sql("TRUNCATE skills, purchases")
        self.add_user("seller", "seller@example.com", "Seller")
        for i in range(12):  # four ranks, three skills each
            words = " ".join(["lantern"] * (1 + i % 4))
            self.add_skill(100 + i, "seller", "T", words)
        seen = self.walk({"q": "lantern"}, limit=5)
        self.assertEqual(sorted(e["id"] for e in seen), list(range(100, 112)))
        self.assertEqual([e["id"] for e in seen], self.ids({"q": "lantern", "limit": "100"}))


class Relevance(CatalogueCase):
    """Title matches come first, then skills that match only with their
    description; newest (highest id) first within each."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc.sql("TRUNCATE skills, purchases")
        add_user(cls.svc, "seller", "seller@example.com", "Seller")
        for id, title, description in [
            (100, "Lantern", "Old light"),
            (101, "Lamp", "A lantern for camping"),
            (102, "Lantern maker", "Builds a lantern and a lantern stand"),
            (103, "Candles", "Lanterns and candles"),
            (104, "Lanterns", "Paper"),
            (105, "Maker kit", "For a lantern"),
            (106, "Lantern", "Kit of a maker"),
        ]:
            add_skill(cls.svc, id, "seller", title, description)

    CASES = [
        ("lantern", [106, 104, 102, 100, 105, 103, 101]),  # the last word also a prefix: Lanterns
        ("lanterns", [104, 103]),
        ("lantern maker", [102, 106, 105]),  # both words in the title alone: first
        ("maker lantern", [102, 106, 105]),
        ("kit", [105, 106]),
        ("candles", [103]),
        ("lantern&sort=newest", [106, 105, 104, 103, 102, 101, 100]),  # one time for all: by id alone
    ]

    def test_order(self):
        for q, want in self.CASES:
            with self.subTest(q=q):
                self.assertEqual(self.ids("q=" + q.replace(" ", "%20")), want)

    def test_pages_join_up_across_the_ranks(self):
        for q, want in self.CASES[:3]:
            for limit in (1, 2, 3, 4):
                with self.subTest(q=q, limit=limit):
                    self.assertEqual([e["id"] for e in self.walk({"q": q}, limit=limit)], want)


class AccessBySubject(CatalogueCase):
    """Two accounts with one e-mail address: access follows the subject."""

    def test_shared_email(self):
        self.svc.sql("TRUNCATE skills, purchases")
        first = {"X-Authentik-Uid": "acct-1", "X-Authentik-Email": "shared@example.com"}
        second = {"X-Authentik-Uid": "acct-2", "X-Authentik-Email": "shared@example.com"}
        seller = {"X-Authentik-Uid": "seller", "X-Authentik-Email": "seller@example.com"}

        def upload(user, title):
            body, ctype = multipart([("title", title), ("description", "D"), ("price_cents", "5")],
                                    [("skill_file", "s.md", b"x")])
            r = self.svc.request("POST", "/api/upload", headers={"Content-Type": ctype}, body=body, user=user)
            self.assertEqual(r.status, 201, r)
            return r.json()["id"]

        own1, own2, sold = upload(first, "One"), upload(second, "Two"), upload(seller, "Three")
        r = self.svc.request("POST", "/api/purchase", headers={"Content-Type": URLENCODED},
                             body=f"skill_id={sold}", user=second)
        self.assertEqual(r.status, 200, r)
        cases = [
            (first, "", {own1: "owner", own2: None, sold: None}),
            (second, "", {own1: None, own2: "owner", sold: "bought"}),
            (first, "access=mine", {own1: "owner"}),
            (second, "access=mine", {own2: "owner"}),
            (first, "access=bought", {}),
            (second, "access=bought", {sold: "bought"}),
            # owner= is an e-mail: both accounts' skills.
            (first, "owner=shared%40example.com", {own1: "owner", own2: None}),
        ]
        for user, query, want in cases:
            with self.subTest(user=user["X-Authentik-Uid"], query=query):
                got = {e["id"]: e["access"] for e in self.page(query, user)["skills"] or []}
                self.assertEqual(got, want)
        for user, want in ((first, {own1: "owner", own2: None, sold: None}),
                           (second, {own1: None, own2: "owner", sold: "bought"})):
            for sid, access in want.items():
                with self.subTest(user=user["X-Authentik-Uid"], skill=sid):
                    self.assertEqual(self.svc.get(f"/api/catalogue/{sid}", user=user).json()["access"], access)


class BuyerCounts(CatalogueCase):
    def test_purchases_count_each_buyer_once(self):
        self.svc.sql("TRUNCATE skills, purchases")
        body, ctype = multipart([("title", "T"), ("description", "D"), ("price_cents", "5")],
                                [("skill_file", "s.md", b"x")])
        sid = self.svc.request("POST", "/api/upload", headers={"Content-Type": ctype}, body=body,
                               user="seller").json()["id"]

        def buy(user):
            return self.svc.request("POST", "/api/purchase", headers={"Content-Type": URLENCODED},
                                    body=f"skill_id={sid}", user=user).status

        buyers = [f"buyer{i}" for i in range(8)]
        # Everyone at once, and everyone twice: one count per buyer.
        results = []
        threads = [threading.Thread(target=lambda u=u: results.append(buy(u))) for u in buyers * 2]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [200] * 16)
        self.assertEqual(buy("seller"), 400)  # one's own skill is no purchase
        self.assertEqual(self.svc.get(f"/api/catalogue/{sid}", user="x").json()["buyers"], 8)
        self.assertEqual(self.svc.sql(f"SELECT buyers, (SELECT count(*) FROM purchases WHERE skill_id = {sid}) "
                                      f"FROM skills WHERE id = {sid}"), [["8", "8"]])


# ---- the facts of files -------------------------------------------------------

def multipart_raw(parts, boundary="b0undary"):
    """parts: (headers text, content bytes)."""
    out = b""
    for head, content in parts:
        out += f"--{boundary}\r\n{head}\r\n\r\n".encode() + content + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def text_part(name, value):
    return (f'Content-Disposition: form-data; name="{name}"', value.encode())


def file_part(name, content, filename="s.md", extra=""):
    return (f'Content-Disposition: form-data; name="{name}"; filename="{filename}"{extra}', content)


class FileFacts(CatalogueCase):
    FIELDS = [text_part("title", "T"), text_part("description", "D"), text_part("price_cents", "1")]

    def upload_parts(self, parts, user="seller"):
        body, ctype = multipart_raw(self.FIELDS + parts)
        r = self.svc.request("POST", "/api/upload", headers={"Content-Type": ctype}, body=body, user=user)
        self.assertEqual(r.status, 201, r)
        return r.json()["id"]

    def stored(self, sid):
        (name, size, sha), = self.svc.sql(f"SELECT file_path, size_bytes, encode(sha256, 'hex') FROM skills "
                                          f"WHERE id = {sid}")
        with open(os.path.join(self.svc.workdir, "uploads", name), "rb") as f:
            return f.read(), size, sha

    def test_upload_records_size_and_hash(self):
        rnd = os.urandom(700 * 1024)
        cases = [
            ("empty", [file_part("skill_file", b"")], b""),
            ("one byte", [file_part("skill_file", b"x")], b"x"),
            ("random, many reads", [file_part("skill_file", rnd)], rnd),
            ("almost a delimiter", [file_part("skill_file", b"a\r\n--b0undar\r\n--b0undaryX\r\nz")],
             b"a\r\n--b0undar\r\n--b0undaryX\r\nz"),
            # Only the first part named skill_file is hashed, as it is the one stored.
            ("other file parts", [file_part("other", b"not me"), file_part("skill_file", b"me"),
                                  file_part("skill_file", b"nor me")], b"me"),
            ("quoted-printable", [file_part("skill_file", b"caf=C3=A9 =\r\nend",
                                            extra="\r\nContent-Transfer-Encoding: quoted-printable")],
             "café end".encode()),
        ]
        for name, parts, content in cases:
            with self.subTest(name):
                sid = self.upload_parts(parts)
                on_disk, size, sha = self.stored(sid)
                self.assertEqual(on_disk, content)
                want = (len(content), hashlib.sha256(content).hexdigest())
                self.assertEqual((int(size), sha), want)
                entry = self.svc.get(f"/api/catalogue/{sid}", user="seller").json()
                self.assertEqual((entry["size_bytes"], entry["sha256"]), want)

    def test_repr_digest_on_downloads(self):
        content = os.urandom(5000)
        sid = self.upload_parts([file_part("skill_file", content)])
        self.svc.request("POST", "/api/purchase", headers={"Content-Type": URLENCODED}, body=f"skill_id={sid}",
                         user="buyer")
        want = repr_digest(content)
        lm = self.svc.get(f"/uploads/{sid}", user="seller").header("Last-Modified")
        cases = [
            ("owner, whole file", "seller", {}, 200, want),
            ("buyer, whole file", "buyer", {}, 200, want),
            ("one range", "buyer", {"Range": "bytes=0-9"}, 206, want),
            ("suffix range", "buyer", {"Range": "bytes=-100"}, 206, want),
            ("several ranges", "buyer", {"Range": "bytes=0-9,100-199"}, 206, want),
            ("not modified", "buyer", {"If-Modified-Since": lm}, 304, None),
            ("range past the end", "buyer", {"Range": "bytes=99999-"}, 416, None),
            ("stranger", "stranger", {}, 403, None),
        ]
        for name, user, headers, status, digest in cases:
            with self.subTest(name):
                r = self.svc.get(f"/uploads/{sid}", user=user, headers=headers)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.header("Repr-Digest"), digest)
        # A row whose file has not been hashed yet: no digest.
        self.svc.sql(f"UPDATE skills SET sha256 = NULL WHERE id = {sid}")
        r = self.svc.get(f"/uploads/{sid}", user="buyer")
        self.assertEqual((r.status, r.body, r.header("Repr-Digest")), (200, content, None))


class BackgroundPass(unittest.TestCase):
    """Rows stored without size and hash get them from the pass at start."""

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()

    def setUp(self):
        self.storage = tempfile.mkdtemp(prefix="pass-store-")
        self.services = []

    def tearDown(self):
        for svc in reversed(self.services):
            svc.close()
        shutil.rmtree(self.storage, ignore_errors=True)

    def service(self, **kw):
        svc = Service(storage_dir=self.storage, **kw)
        self.services.append(svc)
        return svc

    def wait_hashed(self, svc, ids, timeout=60):
        deadline = time.time() + timeout
        id_list = ",".join(str(i) for i in ids)
        while True:
            rows = svc.sql(f"SELECT count(*) FROM skills WHERE id IN ({id_list}) AND sha256 IS NOT NULL")
            if int(rows[0][0]) == len(ids):
                return
            self.assertLess(time.time(), deadline, "the pass did not fill the rows in time")
            time.sleep(0.05)

    def add_old_skills(self, svc, files):
        """files: {id: content or None (no file)}; rows as stored before hashing."""
        svc.sql("INSERT INTO users (sub, email, name) VALUES ('old', 'old@example.com', 'Old') ON CONFLICT DO NOTHING")
        for sid, content in files.items():
            name = f"{sid}_old_skill.md"
            if content is not None:
                with open(os.path.join(self.storage, name), "wb") as f:
                    f.write(content)
            svc.sql("INSERT INTO skills (id, owner_sub, title, description, price_cents, file_path) "
                    f"VALUES ({sid}, 'old', 'Old', 'D', 1, '{name}')")

    def test_fills_old_rows(self):
        svc = self.service()
        svc.stop()
        files = {1: b"first", 2: None, 3: os.urandom(3 << 20), 4: b"", 5: b"after the missing one"}
        self.add_old_skills(svc, files)
        svc.start()
        present = [i for i, c in files.items() if c is not None]
        self.wait_hashed(svc, present)
        for sid, content in files.items():
            with self.subTest(skill=sid):
                entry = svc.get(f"/api/catalogue/{sid}", user="old").json()
                if content is None:
                    self.assertEqual((entry["size_bytes"], entry["sha256"]), (None, None))
                else:
                    self.assertEqual((entry["size_bytes"], entry["sha256"]),
                                     (len(content), hashlib.sha256(content).hexdigest()))
        # The download then carries the digest.
        r = svc.get("/uploads/5", user="old")
        self.assertEqual((r.status, r.header("Repr-Digest")), (200, repr_digest(files[5])))
        # A file that turns up later is hashed at the next start.
        with open(os.path.join(self.storage, "2_old_skill.md"), "wb") as f:
            f.write(b"late")
        svc.stop()
        svc.start()
        self.wait_hashed(svc, [2])
        self.assertEqual(svc.sql("SELECT encode(sha256, 'hex') FROM skills WHERE id = 2"),
                         [[hashlib.sha256(b"late").hexdigest()]])

    def test_replicas_share_the_work(self):
        first = self.service()
        first.stop()
        files = {i: os.urandom(100 + i * 997) for i in range(1, 61)}
        self.add_old_skills(first, files)
        second = self.service(database=first.dbname, start=False)
        threads = [threading.Thread(target=s.start) for s in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.wait_hashed(first, list(files))
        got = {int(i): (int(n), h) for i, n, h in
               first.sql("SELECT id, size_bytes, encode(sha256, 'hex') FROM skills")}
        self.assertEqual(got, {i: (len(c), hashlib.sha256(c).hexdigest()) for i, c in files.items()})


class SchemaUpgrade(unittest.TestCase):
    """A database prepared before this block existed: the block adds its
    columns and indexes, counts the buyers of existing purchases, and on a
    prepared database takes no lock on the tables."""

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        with open(os.path.join(REPO, "db", "schema.sql")) as f:
            text = f.read()
        at = text.find(SCHEMA_MARK)
        if at < 0:
            raise AssertionError("the schema's catalogue block is not where this test expects it")
        cls.before, cls.block = text[:at], text[at:]

    def test_upgrade_then_no_locks(self):
        svc = Service(start=False)
        try:
            psql(svc.db_url, self.before)
            psql(svc.db_url, "INSERT INTO users (sub, email, name) VALUES ('u', 'u@example.com', 'U'); "
                             "INSERT INTO skills (id, owner_sub, title, description, price_cents, file_path) VALUES "
                             "(1, 'u', 'Lantern maker', 'Builds lanterns', 1, 'a.md'), (2, 'u', 'B', 'D', 1, 'b.md'); "
                             "INSERT INTO purchases (buyer_sub, skill_id) VALUES ('x', 1), ('y', 1), ('x', 2)")
            svc.start()
            self.assertEqual(svc.sql("SELECT id, buyers FROM skills ORDER BY id"), [["1", "2"], ["2", "1"]])
            r = svc.get("/api/catalogue?q=lant", user="u")
            self.assertEqual([e["id"] for e in r.json()["skills"]], [1])
            # Again, inside a transaction: which tables did the block lock?
            rows = psql(svc.db_url, "BEGIN; " + self.block + "; SELECT c.relname FROM pg_locks l "
                        "JOIN pg_class c ON c.oid = l.relation WHERE l.pid = pg_backend_pid() "
                        "AND c.relname IN ('skills', 'users', 'purchases'); COMMIT")
            self.assertEqual(rows, [])
        finally:
            svc.close()


# ---- query plans -------------------------------------------------------------

SEED_SQL = """
INSERT INTO users (sub, email, name)
SELECT 'owner-' || g, 'owner' || g || '@example.com', 'Owner ' || g FROM generate_series(1, 300) g;
INSERT INTO skills (owner_sub, title, description, price_cents, file_path, created_at, buyers)
SELECT 'owner-' || (1 + g % 300),
       'Skill ' || md5(g::text) || ' topic' || (g % 300),
       'word' || (g % 997) || ' term' || (g % 89) || ' ' || md5((g * 7)::text) || ' rare' || (g % 5000),
       (g * 37) % 10000,
       g || CASE WHEN g % 100 = 0 THEN '_notes.TXT' WHEN g % 7 = 0 THEN '_plain' ELSE '_skill.md' END,
       timestamptz '2024-01-01' + g * interval '1 minute',
       (g * 13) % 50
FROM generate_series(1, 30000) g;
INSERT INTO purchases (buyer_sub, skill_id) SELECT 'owner-1', g FROM generate_series(1, 30000, 600) g;
"""
CREATED_ORDER = ("skills_created_id_idx", "skills_created_at_idx")


class QueryPlans(unittest.TestCase):
    """The plans the service's own statements get on a seeded, analysed table
    (taken from the server's log through auto_explain): the order's index,
    no sequential scan of skills, and where an index gives the order no sort
    of the matching rows (an incremental sort within equal times, where the
    times' own index gives them in order, sorts no more than a few rows)."""

    SEED = SEED_SQL
    # query, the indexes one of which must give the rows, whether the order
    # must come from it
    CASES = [
        ("sort=newest", CREATED_ORDER, True),
        ("sort=oldest", CREATED_ORDER, True),
        ("sort=price_asc", ("skills_price_id_idx",), True),
        ("sort=price_desc", ("skills_price_id_idx",), True),
        ("sort=title", ("skills_title_id_idx",), True),
        ("sort=popular", ("skills_buyers_id_idx",), True),
        ("q=word17", ("skills_search_idx",), False),
        ("q=rare42", ("skills_search_idx",), False),
        ("q=term3%20rare4", ("skills_search_idx",), False),   # prefix of the last word
        ("q=rare42&sort=newest", (), False),
        ("owner=owner7%40example.com", (), False),
        ("access=mine", (), False),
        ("access=bought", (), False),
        ("free=true", (), False),
        ("min_price=9990", (), False),
        # Within a file type, each order has its index: a rare type (1 in
        # 100, all of whose skills have no buyers) is not looked for along
        # the whole order.
        ("file_type=txt", ("skills_type_created_id_idx",), True),
        ("file_type=txt&sort=oldest", ("skills_type_created_id_idx",), True),
        ("file_type=txt&sort=price_asc", ("skills_type_price_id_idx",), True),
        ("file_type=txt&sort=title", ("skills_type_title_id_idx",), True),
        ("file_type=txt&sort=popular", ("skills_type_buyers_id_idx",), True),
        ("file_type=&sort=price_desc", ("skills_type_price_id_idx", "skills_price_id_idx"), True),
        ("file_type=md", ("skills_type_created_id_idx",) + CREATED_ORDER, True),
        ("file_type=&q=word17", ("skills_search_idx",), False),
    ]

    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        pg_dir = os.environ.get("TEST_PG_DIR")
        if not pg_dir:
            raise unittest.SkipTest("TEST_PG_DIR (the test cluster's directory, for its log) is not set")
        cls.log_path = os.path.join(pg_dir, "server.log")
        cls.svc = Service()
        try:
            cls.svc.sql(cls.SEED)
            cls.svc.sql("VACUUM (ANALYZE) users, skills, purchases")
            name = cls.svc.dbname
            cls.svc.sql(f"ALTER DATABASE {name} SET session_preload_libraries = 'auto_explain'; "
                        f"ALTER DATABASE {name} SET auto_explain.log_min_duration = 0; "
                        f"ALTER DATABASE {name} SET auto_explain.log_analyze = on; "
                        f"ALTER DATABASE {name} SET auto_explain.log_timing = off; "
                        f"ALTER DATABASE {name} SET auto_explain.log_format = 'json'")
            cls.svc.stop()
            cls.svc.start()  # fresh sessions take the settings
        except Exception:
            cls.svc.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def generic_plan_of(self, sql):
        """The plan PostgreSQL keeps for a prepared statement once it stops
        planning each call for its values (any values of the right types)."""
        values = []
        for n in range(1, 1 + max(int(m) for m in re.findall(r"\$(\d+)", sql))):
            cast = re.search(r"\$%d(::\w+)?" % n, sql).group(1)
            values.append({"::timestamptz": "'2024-01-10 00:00:00+00'", "::bigint": "100", "::real": "0.1",
                           "::text": "'M'"}.get(cast, "'owner-7'"))
        out = psql(self.svc.db_url, "SET plan_cache_mode = force_generic_plan; PREPARE s AS " + sql +
                   "; EXPLAIN (FORMAT JSON) EXECUTE s(" + ", ".join(values) + ")")
        return json.loads("\n".join(line[0] for line in out))[0]["Plan"]

    def plan_of(self, query):
        """The plan of the catalogue statement that GET /api/catalogue?query ran."""
        start = os.path.getsize(self.log_path)
        r = self.svc.get("/api/catalogue?" + query, user="owner-1")
        self.assertEqual(r.status, 200, r)
        deadline = time.time() + 10
        while True:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                f.seek(start)
                text = f.read()
            for m in re.finditer(r"plan:\n((?:\t.*\n)+)", text):
                doc = json.loads("".join(line[1:] for line in m.group(1).splitlines(True)))
                if "AS sort_key" in doc["Query Text"]:
                    return doc["Plan"], r.json(), doc["Query Text"]
            self.assertLess(time.time(), deadline, "no plan of the catalogue statement in the server's log")
            time.sleep(0.05)

    @staticmethod
    def nodes(plan, inside_limit=False):
        """(node, whether it is below the page's own Limit) for every node."""
        yield plan, inside_limit
        for child in plan.get("Plans", []):
            yield from QueryPlans.nodes(child, inside_limit or plan["Node Type"] == "Limit")

    def cursor_for(self, query):
        page = self.svc.get("/api/catalogue?" + query + "&limit=3", user="owner-1").json()
        self.assertIsNotNone(page["next_cursor"])
        return "&cursor=" + page["next_cursor"]

    def test_plans(self):
        for query, indexes, ordered in self.CASES:
            # Each order's index serves the first page and the pages after it.
            for paged in (False, True) if indexes else (False,):
                full = query + (self.cursor_for(query) if paged else "")
                plan, page, sql = self.plan_of(full)
                self.assertTrue(page["skills"], "the seeded table should have rows for this")
                plans = [("as run", plan)]
                # Statements without a search, a price bound or a file type
                # are prepared: their kept plan must be as good.
                if not re.search(r"(^|&)(q|min_price|max_price|file_type)=", query):
                    plans.append(("kept", self.generic_plan_of(sql)))
                for which, plan in plans:
                    with self.subTest(query=full, plan=which):
                        self.check_plan(plan, indexes, ordered)

    # Relevance pages: each rank's page is looked for among the 5,000
    # newest skills (a walk down the ids that stops at the page's end), and
    # only when they hold less than a page, in the rest of the rank from an
    # index. So no walk reads more than those 5,000 rows, however rare the
    # words, and a search whose page ends among them sorts no more than the
    # two ranks' pages (24 + 1 rows each), however many skills match.
    # Query, the indexes one of which must give the rows, whether the page
    # ends among the newest.
    WINDOW = 5000
    RANKED = [
        ("q=term3", ("skills_pkey",), True),                  # term3, term30-38: 1 skill in 9
        ("q=rare4", ("skills_pkey",), True),                  # a prefix of 1,111 rare words, 2 skills in 9
        ("q=term3&min_price=5000", ("skills_pkey",), True),
        ("q=word17%20term", ("skills_search_idx",), False),   # 1 skill in 997
        ("q=c4c", ("skills_title_words_idx",), False),        # the start of a few titles' md5
        ("q=zqxjv", ("skills_search_idx",), False),           # in no skill at all
    ]

    def test_relevance_plans(self):
        if not self.RANKED:
            self.skipTest("no relevance cases")
        for query, indexes, dense in self.RANKED:
            plan, page, _ = self.plan_of(query)
            shown = json.dumps(plan, indent=1)
            with self.subTest(query=query):
                self.assertEqual(bool(page["skills"]), query != "q=zqxjv")
                self.check_plan(plan, indexes, False)
                for n, inside in self.nodes(plan):
                    if n["Node Type"] in ("Index Scan", "Index Only Scan") and n["Index Name"] == "skills_pkey":
                        read = n["Actual Rows"] * n["Actual Loops"] + n.get("Rows Removed by Filter", 0)
                        self.assertLessEqual(read, self.WINDOW, shown)
                    if dense and inside and n["Node Type"] == "Sort":
                        took = sum(c["Actual Rows"] * c["Actual Loops"] for c in n["Plans"])
                        self.assertLessEqual(took, 2 * 25, shown)
        # A page after the title matches searches the other rank alone.
        plan, page, _ = self.plan_of("q=term3" + self.cursor_for("q=term3"))
        self.assertTrue(page["skills"])
        self.assertNotIn("skills_title_words_idx", self.indexes_used(plan), json.dumps(plan, indent=1))

    def indexes_used(self, plan):
        nodes = [n for n, _ in self.nodes(plan)]
        return {n.get("Index Name") for n in nodes if n.get("Relation Name") == "skills"} | \
            {n.get("Index Name") for n in nodes if n["Node Type"] == "Bitmap Index Scan"}

    def check_plan(self, plan, indexes, ordered):
        shown = json.dumps(plan, indent=1)
        nodes = list(self.nodes(plan))
        scans = [n for n, _ in nodes if n.get("Relation Name") == "skills"]
        self.assertNotIn("Seq Scan", [n["Node Type"] for n in scans], shown)
        if indexes:
            self.assertTrue(self.indexes_used(plan) & set(indexes), shown)
        if ordered:
            sorts = [n for n, inside in nodes if inside and n["Node Type"] == "Sort"]
            self.assertEqual(sorts, [], shown)
            for n, inside in nodes:
                if inside and n["Node Type"] == "Incremental Sort":
                    self.assertEqual(n["Presorted Key"], ["s.created_at"], shown)


class QueryPlansWithTies(QueryPlans):
    """Many skills created at the same moment (one transaction's now()): the
    time order then comes from the (time, id) index alone, with no sorting
    of the rows that share a time."""

    SEED = SEED_SQL.replace("timestamptz '2024-01-01' + g * interval '1 minute'",
                            "timestamptz '2024-01-01' + (g % 20) * interval '1 day'")
    CASES = [
        ("sort=newest", ("skills_created_id_idx",), True),
        ("sort=oldest", ("skills_created_id_idx",), True),
    ]
    RANKED = []  # the same texts as QueryPlans

    def test_plans(self):
        super().test_plans()
        for query, _, _ in self.CASES:
            plan, _, _ = self.plan_of(query)
            self.assertNotIn("Incremental Sort", [n["Node Type"] for n, _ in self.nodes(plan)])


if __name__ == "__main__":
    unittest.main()
