"""The catalogue (/api/skills), purchases (/api/purchase) and the caller's
purchase list (/api/my-skills): bodies byte for byte, ordering, the sources of
skill_id, refusals and what each leaves in the database."""

import contextlib
import json
import re
import threading
import unittest

from harness import ServiceTest, multipart

MIB = 1024 * 1024
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})$")
URLENCODED = "application/x-www-form-urlencoded"


def ordered_keys(body):
    """The keys of every object in a JSON text, in the order they appear."""
    seen = []
    json.loads(body, object_pairs_hook=lambda pairs: seen.append([k for k, _ in pairs]) or dict(pairs))
    return seen


class MarketCase(ServiceTest):
    """A service whose database sessions run in a fixed time zone."""
    timezone = "UTC"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.set_timezone(cls.timezone)

    @classmethod
    def set_timezone(cls, zone):
        # Sessions take the database's setting when they open: restart for fresh ones.
        cls.svc.sql(f"ALTER DATABASE {cls.svc.dbname} SET timezone = '{zone}'")
        cls.svc.stop()
        cls.svc.start()

    def buy(self, user, query="", body=b"", ctype=None, method="POST"):
        headers = {"Content-Type": ctype} if ctype else {}
        return self.svc.request(method, "/api/purchase" + query, headers=headers, body=body, user=user)

    def purchases_of(self, user):
        return [int(r[0]) for r in self.svc.sql(
            f"SELECT skill_id FROM purchases WHERE buyer_sub = '{user}' ORDER BY skill_id")]

    def assertRefused(self, resp, status, msg):
        self.assertEqual((resp.status, resp.body), (status, msg.encode() + b"\n"), resp)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")

    def assertJSON(self, resp, body):
        self.assertEqual((resp.status, resp.body), (200, body), resp)
        self.assertEqual(resp.header("Content-Type"), "application/json")


class Catalogue(MarketCase):
    def setUp(self):
        self.svc.sql("TRUNCATE skills, purchases")

    def set_created(self, skill_id, ts):
        self.svc.sql(f"UPDATE skills SET created_at = '{ts}' WHERE id = {skill_id}")

    def test_empty_catalogue(self):
        self.assertJSON(self.svc.get("/api/skills", user="alice"), b'{"skills":null}\n')

    def test_exact_body(self):
        owner = {"X-Authentik-Uid": "sub-7f3a9", "X-Authentik-Email": "owner@example.com"}
        sid = self.svc.new_skill(owner, title="Title", description="Desc", price="9223372036854775807")
        self.set_created(sid, "2024-05-01 12:34:56.123456+00")
        # A second skill with an id beyond 32 bits, inserted directly, older than the first.
        self.svc.sql("INSERT INTO skills (id, owner_sub, title, description, price_cents, file_path, created_at) "
                     "VALUES (5000000000, 'sub-7f3a9', 'Old', 'O', 0, 'x', '2020-01-01 00:00:00+00')")
        resp = self.svc.get("/api/skills", user="alice")
        self.assertJSON(resp, (
            '{"skills":[{"created_at":"2024-05-01T12:34:56.123456Z","description":"Desc","id":%d,'
            '"owner_email":"owner@example.com","price_cents":9223372036854775807,"title":"Title"},'
            '{"created_at":"2020-01-01T00:00:00Z","description":"O","id":5000000000,'
            '"owner_email":"owner@example.com","price_cents":0,"title":"Old"}]}\n' % sid).encode())

    def test_keys_and_hidden_columns(self):
        owner = {"X-Authentik-Uid": "hidden-sub-81", "X-Authentik-Email": "visible@example.com"}
        self.svc.new_skill(owner, filename="secret-name.md")
        self.svc.new_skill("seller", price="0")
        resp = self.svc.get("/api/skills", user="alice")
        keys = ["created_at", "description", "id", "owner_email", "price_cents", "title"]
        self.assertEqual(ordered_keys(resp.body), [keys, keys, ["skills"]])
        for (path,) in self.svc.sql("SELECT file_path FROM skills"):
            self.assertNotIn(path.encode(), resp.body)
        self.assertNotIn(b"hidden-sub-81", resp.body)
        self.assertNotIn(b"secret-name", resp.body)
        skills = resp.json()["skills"]
        self.assertIs(type(skills[0]["price_cents"]), int)
        self.assertEqual(skills[0]["price_cents"], 0)

    def test_newest_first(self):
        a = self.svc.new_skill("seller", title="A")
        b = self.svc.new_skill("seller", title="B")
        c = self.svc.new_skill("seller", title="C")
        ids = lambda: [s["id"] for s in self.svc.get("/api/skills", user="alice").json()["skills"]]
        self.assertEqual(ids(), [c, b, a])
        # The order is by creation time, not by id.
        self.svc.sql(f"UPDATE skills SET created_at = now() + interval '1 hour' WHERE id = {a}")
        self.assertEqual(ids(), [a, c, b])

    def test_owner_without_users_row_not_listed(self):
        kept = self.svc.new_skill("seller")
        self.svc.new_skill("ghost")
        self.svc.sql("DELETE FROM users WHERE sub = 'ghost'")
        skills = self.svc.get("/api/skills", user="bob").json()["skills"]
        self.assertEqual([s["id"] for s in skills], [kept])

    def test_owner_email_follows_latest_request(self):
        self.svc.new_skill({"X-Authentik-Uid": "mover", "X-Authentik-Email": "old@example.com"})
        self.svc.get("/api/me", user={"X-Authentik-Uid": "mover", "X-Authentik-Email": "new@example.com"})
        skills = self.svc.get("/api/skills", user="bob").json()["skills"]
        self.assertEqual(skills[0]["owner_email"], "new@example.com")

    def test_timestamp_texts(self):
        cases = [
            ("2024-05-01 12:34:56.123456+00", "2024-05-01T12:34:56.123456Z"),
            ("2024-05-01 12:34:56.120000+00", "2024-05-01T12:34:56.12Z"),
            ("2024-05-01 12:34:56.000001+00", "2024-05-01T12:34:56.000001Z"),
            ("2024-05-01 12:34:56+00", "2024-05-01T12:34:56Z"),
            ("2024-05-01 23:59:59.5-02", "2024-05-02T01:59:59.5Z"),
            ("1969-12-31 23:59:59.5+00", "1969-12-31T23:59:59.5Z"),
            ("9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"),
            ("0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"),
            ("0001-01-01 00:00:00.25+00 BC", "0000-01-01T00:00:00.25Z"),  # year 0
        ]
        sid = self.svc.new_skill("seller")
        for stored, shown in cases:
            with self.subTest(stored=stored):
                self.set_created(sid, stored)
                self.assertEqual(self.svc.get("/api/skills", user="alice").json()["skills"][0]["created_at"], shown)

    def test_year_beyond_9999_cannot_be_encoded(self):
        sid = self.svc.new_skill("seller")
        for stored in ("10000-01-01 00:00:00+00", "0002-01-01 00:00:00+00 BC"):
            with self.subTest(stored=stored):
                self.set_created(sid, stored)
                resp = self.svc.get("/api/skills", user="alice")
                self.assertEqual((resp.status, resp.body), (200, b""), resp)

    def test_text_escaping(self):
        title = 'q"b\\s\x08\x0c\t\x01\x1f\x7f<a>&\u2028\u2029é€😀 end'
        desc = "line1\nline2\rend"
        email = "<x>&y@example.com"
        self.svc.new_skill({"X-Authentik-Uid": "esc", "X-Authentik-Email": email}, title=title, description=desc)
        body = self.svc.get("/api/skills", user="alice").body
        self.assertIn('"title":"q\\"b\\\\s\\b\\f\\t\\u0001\\u001f\x7f\\u003ca\\u003e\\u0026\\u2028\\u2029é€😀 end"'
                      .encode(), body)
        self.assertIn(b'"description":"line1\\nline2\\rend"', body)
        self.assertIn(b'"owner_email":"\\u003cx\\u003e\\u0026y@example.com"', body)

    def test_other_methods_refused(self):
        self.svc.new_skill("seller")
        for method in ("POST", "HEAD", "PUT", "get"):
            with self.subTest(method=method):
                resp = self.svc.request(method, "/api/skills", user="alice")
                self.assertEqual(resp.status, 405)
                if method != "HEAD":
                    self.assertRefused(resp, 405, "method not allowed")


class TimeZones(MarketCase):
    """created_at carries the offset of the database session's time zone."""

    def test_offsets(self):
        sid = self.svc.new_skill("seller")
        cases = [
            ("Asia/Kolkata", "2024-05-01 12:34:56.5+00", "2024-05-01T18:04:56.5+05:30"),
            ("America/St_Johns", "2024-01-15 12:00:00+00", "2024-01-15T08:30:00-03:30"),
            ("Pacific/Kiritimati", "2024-12-31 12:00:00+00", "2025-01-01T02:00:00+14:00"),
            ("UTC", "2024-05-01 12:34:56.5+00", "2024-05-01T12:34:56.5Z"),
        ]
        for zone, stored, shown in cases:
            with self.subTest(zone=zone):
                self.set_timezone(zone)
                self.svc.sql(f"UPDATE skills SET created_at = '{stored}' WHERE id = {sid}")
                skills = self.svc.get("/api/skills", user="alice").json()["skills"]
                self.assertEqual(skills[0]["created_at"], shown)


class Purchase(MarketCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.a = cls.svc.new_skill("seller", title="A")
        cls.b = cls.svc.new_skill("seller", title="B")

    def test_recorded(self):
        resp = self.buy("p-basic", query=f"?skill_id={self.a}")
        self.assertJSON(resp, b'{"ok":true}\n')
        self.assertEqual(self.purchases_of("p-basic"), [self.a])
        (ts,) = self.svc.sql("SELECT purchased_at > now() - interval '1 minute' FROM purchases "
                             "WHERE buyer_sub = 'p-basic'")[0]
        self.assertEqual(ts, "t")

    def test_skill_id_sources(self):
        a, b = self.a, self.b
        mp_a, mp_ctype = multipart([("skill_id", str(a))])
        mp_file, _ = multipart([], [("skill_id", "f.txt", str(a).encode())])
        big = f"skill_id={a}&pad=".encode()
        cases = [
            # name, query, body, content type, expected (status or bought id)
            ("query only", f"?skill_id={a}", b"", None, a),
            ("urlencoded body only", "", f"skill_id={a}", URLENCODED, a),
            ("urlencoded with charset", "", f"skill_id={a}", URLENCODED + "; charset=utf-8", a),
            ("urlencoded body wins over query", f"?skill_id={b}", f"skill_id={a}", URLENCODED, a),
            ("a bad body value still wins", f"?skill_id={b}", "skill_id=abc", URLENCODED, 400),
            ("empty urlencoded body, query used", f"?skill_id={b}", b"", URLENCODED, b),
            ("multipart body only", "", mp_a, mp_ctype, a),
            ("query wins over multipart", f"?skill_id={b}", mp_a, mp_ctype, b),
            ("multipart file part is no value", "", mp_file, mp_ctype, 400),
            ("json body not read", "", f'{{"skill_id": {a}}}', "application/json", 400),
            ("json body, query used", f"?skill_id={b}", f'{{"skill_id": {a}}}', "application/json", b),
            ("body without content type", "", f"skill_id={a}", None, 400),
            ("text/plain body", "", f"skill_id={a}", "text/plain", 400),
            ("first value wins", f"?skill_id={a}&skill_id={b}", b"", None, a),
            ("malformed escape pair skipped", f"?x=%zz&skill_id={a}", b"", None, a),
            ("malformed pair in body skipped", "", f"x=%zz&skill_id={a}", URLENCODED, a),
            ("semicolon pair skipped", f"?x;y=1&skill_id={a}", b"", None, a),
            ("semicolon inside the skill_id pair", f"?skill_id={a};x=1", b"", None, 400),
            ("urlencoded body of 10 MiB read", f"?skill_id={b}", big + b"x" * (10 * MIB - len(big)), URLENCODED, a),
            ("urlencoded body over 10 MiB ignored", f"?skill_id={b}", big + b"x" * (10 * MIB + 1 - len(big)),
             URLENCODED, b),
        ]
        for i, (name, query, body, ctype, want) in enumerate(cases):
            with self.subTest(name):
                buyer = f"src-{i}"
                resp = self.buy(buyer, query=query, body=body, ctype=ctype)
                if want == 400:
                    self.assertRefused(resp, 400, "invalid skill_id")
                    self.assertEqual(self.purchases_of(buyer), [])
                else:
                    self.assertJSON(resp, b'{"ok":true}\n')
                    self.assertEqual(self.purchases_of(buyer), [want])

    def test_skill_id_values(self):
        a = self.a
        cases = [
            ("0", 400), ("-3", 400), ("abc", 400), ("", 400), ("1.5", 400), ("0x1", 400), ("1e1", 400),
            ("9223372036854775808", 400), ("%2B", 400), ("+-1", 400),
            (f"%20{a}%20", a), (f"+{a}+", a), (f"%09{a}%0A", a), (f"%2B{a}", a), (f"00{a}", a),
        ]
        for i, (value, want) in enumerate(cases):
            for via in ("query", "body"):
                with self.subTest(value=value, via=via):
                    buyer = f"val-{via}-{i}"
                    if via == "query":
                        resp = self.buy(buyer, query=f"?skill_id={value}")
                    else:
                        resp = self.buy(buyer, body=f"skill_id={value}", ctype=URLENCODED)
                    if want == 400:
                        self.assertRefused(resp, 400, "invalid skill_id")
                    else:
                        self.assertJSON(resp, b'{"ok":true}\n')
                    self.assertEqual(self.purchases_of(buyer), [] if want == 400 else [want])

    def test_missing_skill_id(self):
        self.assertRefused(self.buy("nobody-id"), 400, "invalid skill_id")

    def test_unknown_skill(self):
        for value in ("999999", "4294967297", "9223372036854775807"):
            with self.subTest(value=value):
                self.assertRefused(self.buy("p-unknown", query=f"?skill_id={value}"), 404, "skill not found")
        self.assertEqual(self.purchases_of("p-unknown"), [])

    def test_own_skill(self):
        self.assertRefused(self.buy("seller", query=f"?skill_id={self.a}"), 400, "cannot buy your own skill")
        self.assertEqual(self.purchases_of("seller"), [])
        # The comparison of subjects is exact: another case is another user.
        self.assertJSON(self.buy("Seller", query=f"?skill_id={self.a}"), b'{"ok":true}\n')

    def test_bought_twice(self):
        first = self.buy("p-twice", query=f"?skill_id={self.a}")
        ts = self.svc.sql("SELECT purchased_at FROM purchases WHERE buyer_sub = 'p-twice'")
        second = self.buy("p-twice", query=f"?skill_id={self.a}")
        for resp in (first, second):
            self.assertJSON(resp, b'{"ok":true}\n')
        self.assertEqual(self.svc.sql("SELECT purchased_at FROM purchases WHERE buyer_sub = 'p-twice'"), ts)

    def test_concurrent_identical_purchases(self):
        n = 20
        barrier = threading.Barrier(n)
        results = [None] * n

        def run(i):
            barrier.wait(10)
            results[i] = self.buy("p-race", query=f"?skill_id={self.b}")
        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for resp in results:
            self.assertJSON(resp, b'{"ok":true}\n')
        self.assertEqual(self.purchases_of("p-race"), [self.b])

    def test_other_methods_refused(self):
        for method in ("GET", "HEAD", "PUT", "post"):
            with self.subTest(method=method):
                resp = self.buy("p-method", query=f"?skill_id={self.a}", method=method)
                self.assertEqual(resp.status, 405)
                if method != "HEAD":
                    self.assertRefused(resp, 405, "method not allowed")
        self.assertEqual(self.purchases_of("p-method"), [])


class PurchaseFailures(MarketCase):
    """Database failures inside the purchase transaction leave no row."""

    def test_insert_fails(self):
        sid = self.svc.new_skill("seller")
        self.svc.sql("ALTER TABLE purchases ADD CONSTRAINT not_blocked CHECK (buyer_sub <> 'blocked')")
        try:
            self.assertRefused(self.buy("blocked", query=f"?skill_id={sid}"), 500, "failed to purchase skill")
        finally:
            self.svc.sql("ALTER TABLE purchases DROP CONSTRAINT not_blocked")
        self.assertEqual(self.purchases_of("blocked"), [])

    def test_commit_fails(self):
        sid = self.svc.new_skill("seller")
        self.svc.sql("""
            CREATE FUNCTION fail_late() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
              IF NEW.buyer_sub = 'late' THEN RAISE EXCEPTION 'refused at commit'; END IF;
              RETURN NULL;
            END $$;
            CREATE CONSTRAINT TRIGGER fail_late AFTER INSERT ON purchases
              DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_late();""")
        try:
            self.assertRefused(self.buy("late", query=f"?skill_id={sid}"), 500, "failed to complete purchase")
        finally:
            self.svc.sql("DROP TRIGGER fail_late ON purchases; DROP FUNCTION fail_late()")
        self.assertEqual(self.purchases_of("late"), [])
        # The transaction's connection is usable again afterwards.
        self.assertJSON(self.buy("late", query=f"?skill_id={sid}"), b'{"ok":true}\n')


class MySkills(MarketCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A fresh database: these are skills 1 to 5.
        cls.ids = [cls.svc.new_skill({"X-Authentik-Uid": "maker", "X-Authentik-Email": "maker@example.com"},
                                      title=f"Skill {i}", description=f"About {i}") for i in range(1, 6)]

    def my_skills(self, user):
        return self.svc.get("/api/my-skills", user=user)

    def test_ids_are_one_to_five(self):
        self.assertEqual(self.ids, [1, 2, 3, 4, 5])

    def test_no_purchases(self):
        self.assertJSON(self.my_skills("m-none"), b'{"skills":null}\n')

    def test_newest_purchase_first(self):
        for sid in (3, 5):
            self.assertJSON(self.buy("m-buyer", query=f"?skill_id={sid}"), b'{"ok":true}\n')
        resp = self.my_skills("m-buyer")
        keys = ["copy_endpoint", "description", "owner_email", "purchased_at", "skill_id", "title"]
        self.assertEqual(ordered_keys(resp.body), [keys, keys, ["skills"]])
        skills = resp.json()["skills"]
        self.assertEqual([(s["skill_id"], s["copy_endpoint"], s["title"], s["description"], s["owner_email"])
                          for s in skills],
                         [(5, "/uploads/5", "Skill 5", "About 5", "maker@example.com"),
                          (3, "/uploads/3", "Skill 3", "About 3", "maker@example.com")])
        for s in skills:
            self.assertRegex(s["purchased_at"], RFC3339)

    def test_exact_body(self):
        for sid in (2, 4):
            self.buy("m-exact", query=f"?skill_id={sid}")
        self.svc.sql("UPDATE purchases SET purchased_at = '2024-03-01 10:00:00.250+00' "
                     "WHERE buyer_sub = 'm-exact' AND skill_id = 4")
        self.svc.sql("UPDATE purchases SET purchased_at = '2024-03-02 10:00:00+00' "
                     "WHERE buyer_sub = 'm-exact' AND skill_id = 2")
        self.assertJSON(self.my_skills("m-exact"), (
            b'{"skills":[{"copy_endpoint":"/uploads/2","description":"About 2","owner_email":"maker@example.com",'
            b'"purchased_at":"2024-03-02T10:00:00Z","skill_id":2,"title":"Skill 2"},'
            b'{"copy_endpoint":"/uploads/4","description":"About 4","owner_email":"maker@example.com",'
            b'"purchased_at":"2024-03-01T10:00:00.25Z","skill_id":4,"title":"Skill 4"}]}\n'))

    def test_own_uploads_not_listed(self):
        self.assertJSON(self.my_skills("maker"), b'{"skills":null}\n')

    def test_only_the_callers_purchases(self):
        self.buy("m-one", query="?skill_id=1")
        self.buy("m-two", query="?skill_id=2")
        self.assertEqual([s["skill_id"] for s in self.my_skills("m-one").json()["skills"]], [1])

    def test_skill_of_removed_owner_not_listed(self):
        sid = self.svc.new_skill("leaver")
        self.assertJSON(self.buy("m-left", query=f"?skill_id={sid}"), b'{"ok":true}\n')
        self.assertJSON(self.buy("m-left", query="?skill_id=1"), b'{"ok":true}\n')
        self.svc.sql("DELETE FROM users WHERE sub = 'leaver'")
        self.assertEqual([s["skill_id"] for s in self.my_skills("m-left").json()["skills"]], [1])

    def test_other_methods_refused(self):
        for method in ("POST", "HEAD", "PUT", "get"):
            with self.subTest(method=method):
                resp = self.svc.request(method, "/api/my-skills", user="m-none")
                self.assertEqual(resp.status, 405)
                if method != "HEAD":
                    self.assertRefused(resp, 405, "method not allowed")


class ReadFailures(MarketCase):
    """A query that cannot run and a row that cannot be read give clean 500s."""

    @contextlib.contextmanager
    def failing_on_owner(self, sub):
        """Within: the catalogue query fails on the rows of `sub` as they go
        out (users is a view whose e-mail column raises for that owner), so
        the server sends the rows before them first."""
        self.svc.sql("CREATE FUNCTION fail_for_owner(sub text, email text, bad text) RETURNS text "
                     "LANGUAGE plpgsql STABLE COST 100000 AS $$ BEGIN IF sub = bad THEN "
                     "RAISE EXCEPTION 'failing row'; END IF; RETURN email; END $$")
        self.svc.sql("ALTER TABLE users RENAME TO users_t")
        self.svc.sql("CREATE VIEW users AS SELECT sub, fail_for_owner(sub, email, '%s') AS email, name "
                     "FROM users_t" % sub)
        try:
            yield
        finally:
            self.svc.sql("DROP VIEW users")
            self.svc.sql("ALTER TABLE users_t RENAME TO users")
            self.svc.sql("DROP FUNCTION fail_for_owner(text, text, text)")

    def test_catalogue_and_purchase_list(self):
        sid = self.svc.new_skill("seller")
        self.buy("r-buyer", query=f"?skill_id={sid}")
        self.svc.sql("ALTER TABLE skills ALTER COLUMN description DROP NOT NULL")
        self.svc.sql(f"UPDATE skills SET description = NULL WHERE id = {sid}")
        self.assertRefused(self.svc.get("/api/skills", user="alice"), 500, "failed to read skills")
        self.assertRefused(self.svc.get("/api/my-skills", user="r-buyer"), 500, "failed to read purchased skills")
        self.svc.sql("ALTER TABLE skills RENAME TO skills_away")
        try:
            self.assertRefused(self.svc.get("/api/skills", user="alice"), 500, "failed to load skills")
            self.assertRefused(self.svc.get("/api/my-skills", user="r-buyer"), 500,
                               "failed to load purchased skills")
            self.assertRefused(self.buy("r-buyer", query=f"?skill_id={sid}"), 500, "failed to load skill")
        finally:
            self.svc.sql("ALTER TABLE skills_away RENAME TO skills")

    def test_catalogue_failing_after_its_first_rows(self):
        # The server sends the newest rows and then fails on the oldest: the
        # owner's e-mail of that row is computed as it goes out. A list cut
        # short is not answered as the catalogue.
        self.svc.sql("TRUNCATE skills, purchases")
        late = self.svc.new_skill("r-late")
        self.svc.sql(f"UPDATE skills SET created_at = now() - interval '1 day' WHERE id = {late}")
        self.svc.new_skill("seller")
        self.svc.new_skill("seller")
        with self.failing_on_owner("r-late"):
            self.assertRefused(self.svc.get("/api/skills", user="alice"), 500, "failed to load skills")
        self.assertEqual(len(self.svc.get("/api/skills", user="alice").json()["skills"]), 3)

    def test_large_catalogue(self):
        # A catalogue past about 512 KiB of answer is read a row at a time by
        # an event loop that answered it before; the first answer of a loop
        # comes from one result. Each request opens its own connection, so
        # they spread over the loops: both ways give the same answer, and a
        # failure after the first rows fails the list either way.
        self.svc.sql("TRUNCATE skills, purchases")
        self.svc.sql("INSERT INTO users (sub, email, name) VALUES ('bulk', 'bulk@example.com', 'Bulk'), "
                     "('r-late', 'late@example.com', 'Late') ON CONFLICT (sub) DO NOTHING")
        self.svc.sql("INSERT INTO skills (owner_sub, title, description, price_cents, file_path, created_at) "
                     "SELECT CASE WHEN g = 5000 THEN 'r-late' ELSE 'bulk' END, 'Skill ' || g, repeat('d', 200), g, "
                     "'x', now() - g * interval '1 second' FROM generate_series(1, 5000) g")
        bodies = {self.svc.get("/api/skills", user="alice").body for _ in range(40)}
        self.assertEqual(len(bodies), 1)
        skills = json.loads(bodies.pop())["skills"]
        self.assertEqual([s["price_cents"] for s in skills], list(range(1, 5001)))
        with self.failing_on_owner("r-late"):
            for _ in range(40):
                self.assertRefused(self.svc.get("/api/skills", user="alice"), 500, "failed to load skills")


if __name__ == "__main__":
    unittest.main()
