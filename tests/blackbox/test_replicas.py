"""Several replicas behind one proxy: two service processes on one database and
one shared storage directory. A file uploaded through one is served by the
other, both show the same catalogue, and races between the two on the same
rows (purchases, user records, stored names) end with one consistent result."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BASE_URL, Service, create_database, drop_database
from harness import no_db

RACERS = 20


def run_together(n, work, timeout=60):
    """Runs work(i) on n threads released at the same moment; returns the
    results in order of i. A thread that raised leaves its exception."""
    barrier = threading.Barrier(n, timeout=timeout)
    results = [None] * n

    def body(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except Exception as e:  # reported by the caller
            results[i] = e

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    if any(t.is_alive() for t in threads):
        raise AssertionError("a racing request did not finish in time")
    return results


class Replicas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BASE_URL:
            no_db()
        cls.storage = tempfile.mkdtemp(prefix="shared-store-")
        cls.replicas = []
        try:
            first = Service(storage_dir=cls.storage)
            cls.replicas.append(first)
            # The second one joins the first's database: it runs the schema
            # script again over tables that already exist.
            cls.replicas.append(Service(database=first.dbname, storage_dir=cls.storage))
        except Exception:
            cls.tearDownClass()
            raise
        cls.a, cls.b = cls.replicas

    @classmethod
    def tearDownClass(cls):
        # The first replica owns the database: close it last.
        for svc in reversed(cls.replicas):
            svc.close()
        shutil.rmtree(cls.storage, ignore_errors=True)

    # -- helpers --

    def via(self, i):
        return self.replicas[i % len(self.replicas)]

    def stored_files(self):
        return sorted(os.listdir(self.storage))

    def file_path_of(self, skill_id):
        (name,), = self.a.sql(f"SELECT file_path FROM skills WHERE id = {int(skill_id)}")
        return name

    # -- files --

    def test_file_uploaded_through_one_is_served_by_the_other(self):
        # Binary content with line breaks and a boundary look-alike, large
        # enough to go out chunked.
        content = os.urandom(300_000) + b"\r\n--XyZzY123boundar\r\n" + os.urandom(1000)
        for up, down in ((0, 1), (1, 0)):
            with self.subTest(upload_via=up, download_via=down):
                skill_id = self.via(up).new_skill("seller", content=content, filename="big file.bin")
                name = self.file_path_of(skill_id)
                self.assertRegex(name, r"^\d+_seller_big_file\.bin$")
                self.assertIn(name, self.stored_files())
                self.assertEqual(self.via(up).purchase("buyer", skill_id).status, 200)
                for user in ("seller", "buyer"):
                    r = self.via(down).get(f"/uploads/{skill_id}", user=user)
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.body, content)
                    self.assertEqual(r.header("Content-Disposition"), f'attachment; filename="skill_{skill_id}"')
                r = self.via(down).get(f"/uploads/{skill_id}", user="stranger")
                self.assertEqual((r.status, r.body), (403, b"purchase required\n"), r)

    def test_file_answers_agree_across_replicas(self):
        # A client may resume or revalidate against a different replica than
        # the one that served it first.
        content = bytes(range(256)) * 64
        skill_id = self.a.new_skill("seller", content=content, filename="notes.txt")
        target = f"/uploads/{skill_id}"
        first, second = (svc.get(target, user="seller") for svc in self.replicas)
        for name in ("Content-Type", "Content-Length", "Last-Modified", "Content-Disposition", "ETag"):
            with self.subTest(header=name):
                self.assertEqual(first.header(name), second.header(name))
        self.assertEqual(first.body, second.body)
        last_modified = first.header("Last-Modified")
        self.assertIsNotNone(last_modified)
        r = self.b.get(target, user="seller", headers={"If-Modified-Since": last_modified})
        self.assertEqual((r.status, r.body), (304, b""), r)
        r = self.b.get(target, user="seller", headers={"Range": "bytes=1000-"})
        self.assertEqual((r.status, r.body), (206, content[1000:]), r)

    def test_concurrent_uploads_of_one_name_never_share_a_stored_file(self):
        # Same owner, same file name, both processes at once: every upload
        # gets a file of its own.
        n = 10
        contents = [f"skill number {i}\n".encode() * (i + 1) for i in range(n)]
        before = set(self.stored_files())

        def work(i):
            return self.via(i).upload("samename", title=f"race {i}", price="1", filename="same.md",
                                      content=contents[i])

        results = run_together(n, work)
        for r in results:
            self.assertNotIsInstance(r, Exception)
            self.assertEqual(r.status, 201, r)
        ids = [r.json()["id"] for r in results]
        self.assertEqual(len(set(ids)), n)
        names = {self.file_path_of(i) for i in ids}
        self.assertEqual(len(names), n)
        self.assertEqual(set(self.stored_files()) - before, names)
        for i, skill_id in enumerate(ids):
            r = self.via(i + 1).get(f"/uploads/{skill_id}", user="samename")
            self.assertEqual((r.status, r.body), (200, contents[i]), r)

    # -- shared records --

    def test_catalogue_and_purchase_list_identical_on_both(self):
        self.a.sql("TRUNCATE skills, purchases")
        ids = [self.via(i).new_skill(f"owner{i}", content=f"content {i}".encode(), title=f"Skill {i}")
               for i in range(4)]
        for i, skill_id in enumerate(ids):
            self.assertEqual(self.via(i + 1).purchase("collector", skill_id).status, 200)
        for target in ("/api/skills", "/api/my-skills"):
            with self.subTest(target=target):
                a, b = (svc.get(target, user="collector") for svc in self.replicas)
                self.assertEqual((a.status, b.status), (200, 200), (a, b))
                self.assertEqual(a.body, b.body)
                key = "id" if target == "/api/skills" else "skill_id"
                self.assertEqual([s[key] for s in a.json()["skills"]], ids[::-1])

    def test_purchases_racing_across_replicas_leave_one_row(self):
        skill_id = self.a.new_skill("racer-seller", content=b"contended skill\n")
        buyer = "racer-buyer"  # also its first request: the user upserts race too
        results = run_together(RACERS, lambda i: self.via(i).purchase(buyer, skill_id))
        for i, r in enumerate(results):
            with self.subTest(request=i, replica=i % 2):
                self.assertNotIsInstance(r, Exception)
                self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'), r)
        rows = self.a.sql(f"SELECT count(*) FROM purchases WHERE buyer_sub = '{buyer}' AND skill_id = {skill_id}")
        self.assertEqual(rows, [["1"]])
        self.assertEqual(self.a.sql(f"SELECT count(*) FROM users WHERE sub = '{buyer}'"), [["1"]])
        for svc in self.replicas:
            r = svc.get(f"/uploads/{skill_id}", user=buyer)
            self.assertEqual((r.status, r.body), (200, b"contended skill\n"), r)

    def test_user_upserts_racing_across_replicas_leave_one_row(self):
        cases = [
            # (subject, e-mail sent by request i): a new user inserted by all
            # at once, then the same user with a different e-mail each time.
            ("race-user", lambda i: "race-user@example.com"),
            ("race-user", lambda i: f"r{i}@example.com"),
        ]
        for sub, email in cases:
            with self.subTest(sub=sub, changing=email(0) != email(1)):
                def work(i):
                    user = {"X-Authentik-Uid": sub, "X-Authentik-Email": email(i), "X-Authentik-Name": "Racer"}
                    return self.via(i).get("/api/me", user=user)

                results = run_together(RACERS, work)
                for i, r in enumerate(results):
                    self.assertNotIsInstance(r, Exception)
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.json(), {"sub": sub, "email": email(i), "name": "Racer"})
                rows = self.a.sql(f"SELECT email, name FROM users WHERE sub = '{sub}'")
                self.assertEqual(len(rows), 1, rows)
                self.assertIn(rows[0][0], {email(i) for i in range(RACERS)})
                self.assertEqual(rows[0][1], "Racer")

    # -- the database or one replica going away --

    def test_sessions_ended_by_the_server_are_replaced(self):
        # A database fail-over or restart ends every session the replicas keep
        # idle; the next requests must open fresh ones instead of failing.
        skill_id = self.a.new_skill("fo-seller", content=b"survives fail-over\n")
        for i in range(10):
            self.assertEqual(self.via(i).get("/api/me", user=f"fo-warm{i}").status, 200)
        ended = self.a.sql(f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                           f"WHERE datname = '{self.a.dbname}' AND pid <> pg_backend_pid()")
        self.assertGreaterEqual(int(ended[0][0]), 2)
        for i in range(10):
            with self.subTest(request=i, replica=i % 2):
                r = self.via(i).get("/api/me", user="fo-buyer")
                self.assertEqual((r.status, r.json()["sub"]), (200, "fo-buyer"), r)
                r = self.via(i).purchase("fo-buyer", skill_id)
                self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'), r)
                r = self.via(i).get(f"/uploads/{skill_id}", user="fo-buyer")
                self.assertEqual((r.status, r.body), (200, b"survives fail-over\n"), r)

    def test_starting_replica_settles_pending_uploads_in_the_shared_store(self):
        # What a crash of a replica part-way through uploads can leave in the
        # shared directory, and what the next replica to start makes of it.
        committed = self.b.new_skill("crasher", content=b"row committed, move lost\n")
        moved_name = self.file_path_of(committed)
        os.rename(os.path.join(self.storage, moved_name), os.path.join(self.storage, ".upload-" + moved_name))
        both = self.b.new_skill("crasher", content=b"moved, pending copy left\n")
        both_name = self.file_path_of(both)
        shutil.copyfile(os.path.join(self.storage, both_name), os.path.join(self.storage, ".upload-" + both_name))
        # Pending only, and pending linked to its stored name, both with no
        # row: the crash came before the commit.
        for name in ("1_crasher_never_committed.md", "2_crasher_linked_not_committed.md"):
            with open(os.path.join(self.storage, ".upload-" + name), "wb") as f:
                f.write(b"no row\n")
        os.link(os.path.join(self.storage, ".upload-2_crasher_linked_not_committed.md"),
                os.path.join(self.storage, "2_crasher_linked_not_committed.md"))
        # A stored file no upload of ours is pending for is not ours to judge.
        with open(os.path.join(self.storage, "3_crasher_unrelated.md"), "wb") as f:
            f.write(b"not pending\n")
        # An upload the other replica is storing right now holds its lock.
        live = "4_crasher_being_stored.md"
        for name in (".upload-" + live, live):
            with open(os.path.join(self.storage, name), "wb") as f:
                f.write(b"in flight\n")
        holder = subprocess.Popen(["psql", "-q", "-X", "-t", "-A", "-v", "ON_ERROR_STOP=1", self.a.db_url],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write(f"SELECT pg_advisory_lock(734624, hashtext('{live}'));\n\\echo held\n")
            holder.stdin.flush()
            self.assertIn("held", [holder.stdout.readline().strip() for _ in range(2)])
            r = self.b.get(f"/uploads/{committed}", user="crasher")
            self.assertEqual(r.status, 404, r)

            self.a.stop()
            self.a.start()
        finally:
            holder.stdin.close()
            holder.wait(10)
            holder.stdout.close()
        self.assertEqual([n for n in self.stored_files() if n.startswith(".upload-")], [".upload-" + live])
        self.assertNotIn("2_crasher_linked_not_committed.md", self.stored_files())
        self.assertIn("3_crasher_unrelated.md", self.stored_files())
        self.assertIn(live, self.stored_files())
        for name in (".upload-" + live, live, "3_crasher_unrelated.md"):
            os.unlink(os.path.join(self.storage, name))
        for skill_id, content in ((committed, b"row committed, move lost\n"), (both, b"moved, pending copy left\n")):
            for svc in self.replicas:
                with self.subTest(skill=skill_id, port=svc.port):
                    r = svc.get(f"/uploads/{skill_id}", user="crasher")
                    self.assertEqual((r.status, r.body), (200, content), r)

    def test_replica_restart_loses_nothing(self):
        # A rolling restart: while one replica is down the other serves
        # everything, and the restarted one serves what was uploaded meanwhile.
        old = self.a.new_skill("roller", content=b"before restart\n")
        self.a.stop()
        try:
            r = self.b.get(f"/uploads/{old}", user="roller")
            self.assertEqual((r.status, r.body), (200, b"before restart\n"), r)
            new = self.b.new_skill("roller", content=b"during restart\n")
        finally:
            self.a.start()
        r = self.a.get(f"/uploads/{new}", user="roller")
        self.assertEqual((r.status, r.body), (200, b"during restart\n"), r)
        ids = [s["id"] for s in self.a.get("/api/skills", user="roller").json()["skills"]]
        self.assertEqual(ids[:2], [new, old])


class SimultaneousStart(unittest.TestCase):
    """Replicas deployed together start together, also on a database that
    has no tables yet: each runs the schema script at the same moment."""

    def wait_started(self, svc, timeout=30):
        """True once the service listens; False when it ended first."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any("server listening on" in line for line in svc.lines):
                return True
            if svc.proc.poll() is not None:
                time.sleep(0.1)  # let the reader take the last line
                return False
            time.sleep(0.02)
        raise AssertionError(f"neither listening nor ended: {svc.lines!r}")

    def test_replicas_starting_at_once_on_a_fresh_database(self):
        if not BASE_URL:
            no_db()
        dbname = create_database()
        storage = tempfile.mkdtemp(prefix="shared-store-")
        replicas = []
        try:
            replicas = [Service(database=dbname, storage_dir=storage, start=False) for _ in range(3)]
            for svc in replicas:
                svc.start(wait=False)
            for i, svc in enumerate(replicas):
                with self.subTest(replica=i):
                    self.assertTrue(self.wait_started(svc), svc.lines)
        finally:
            for svc in replicas:
                svc.close()
            drop_database(dbname)
            shutil.rmtree(storage, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
