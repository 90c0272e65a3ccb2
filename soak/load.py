#!/usr/bin/env python3
"""Load client of the soak run: mixed traffic from several users against one
running service, every answer checked, the service's memory sampled.

Every answer is compared with what the client knows must hold: statuses and
bodies, downloaded bytes against the bytes uploaded, catalogue and purchase
lists against the skills and purchases already confirmed. Anything else counts
as an error. Memory (VmRSS), open descriptors and the service's PostgreSQL
sessions are sampled every --sample seconds; after the warm-up the average of
the last third of the RSS samples must stay within --tolerance of the first
third's.

Exit status: 0 when there were no errors and memory stayed flat, 1 otherwise.
Standard library only."""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

KINDS = ("browse", "page", "me", "my-skills", "purchase", "download", "upload", "refusal")
# Relative weights of the request kinds; uploads stay rare so that the
# catalogue, and with it the cost of a browse, grows slowly.
WEIGHTS = {"browse": 50, "page": 10, "me": 40, "my-skills": 20, "purchase": 20, "download": 50, "upload": 1,
           "refusal": 9}
FILENAMES = ("skill.md", "My Skill (v2).md", "résumé.txt", "prompt.json", "notes")
BOUNDARY = "soakBoundary7MA4YWxkTrZu0gW"
OUTSIDER = "soak-outsider"  # never buys anything: every download of theirs is refused
MAX_ERRORS_SHOWN = 20


def content_of(seed, size):
    return random.Random(seed).randbytes(size)


def random_size(rng):
    r = rng.random()
    if r < 0.80:
        return rng.randint(200, 16 << 10)
    if r < 0.98:
        return rng.randint(16 << 10, 256 << 10)
    return rng.randint(1 << 20, 2 << 20)


def safe_name(name):
    base = name.rstrip("/").rsplit("/", 1)[-1] or "."
    return "".join(c for c in base.replace(" ", "_") if c.isascii() and (c.isalnum() or c in "-._"))


def identity(user):
    return {"X-Authentik-Uid": user, "X-Authentik-Email": f"{user}@example.com", "X-Authentik-Name": user.title()}


def me_body(user):
    return (json.dumps({"email": f"{user}@example.com", "name": user.title(), "sub": user}, sort_keys=True,
                       separators=(",", ":")) + "\n").encode()


class Skill:
    __slots__ = ("id", "owner", "seed", "size", "filename")

    def __init__(self, skill_id, owner, seed, size, filename):
        self.id, self.owner, self.seed, self.size, self.filename = skill_id, owner, seed, size, filename


class Shared:
    """What the clients have confirmed so far: skills (201 seen) and
    purchases (200 seen). Both only grow."""

    def __init__(self):
        self.lock = threading.Lock()
        self.skills = []
        self.bought = {}  # user -> set of skill ids

    def add_skill(self, skill):
        with self.lock:
            self.skills.append(skill)

    def add_purchase(self, user, skill_id):
        with self.lock:
            self.bought.setdefault(user, set()).add(skill_id)

    def snapshot(self):
        with self.lock:
            return list(self.skills)

    def bought_by(self, user):
        with self.lock:
            return set(self.bought.get(user, ()))


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = {k: 0 for k in KINDS}
        self.latency = {k: [] for k in KINDS}
        self.errors = 0
        self.shown = []

    def record(self, kind, seconds):
        with self.lock:
            self.count[kind] += 1
            self.latency[kind].append(seconds)

    def error(self, kind, what):
        with self.lock:
            self.errors += 1
            if len(self.shown) < MAX_ERRORS_SHOWN:
                self.shown.append(f"{kind}: {what}")


class Failure(Exception):
    pass


class Client:
    """One thread of traffic for one user over a keep-alive connection that
    is now and then dropped and opened again."""

    def __init__(self, args, user, shared, stats, seed):
        self.args, self.user, self.shared, self.stats = args, user, shared, stats
        self.rng = random.Random(seed)
        self.conn = None

    # -- transport --

    def request(self, method, target, headers=None, body=None, user=None):
        """One request; user "" sends no identity. The service keeps idle
        connections open, so a connection that breaks is an error, never
        retried (a retried upload would publish twice)."""
        hdrs = dict(identity(user or self.user)) if user != "" else {}
        hdrs.update(headers or {})
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.args.port, timeout=self.args.timeout)
        self.conn.request(method, target, body=body, headers=hdrs)
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.will_close:
            self.close()
        return resp, data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def expect(self, resp, data, status, body=None, ctype=None):
        if resp.status != status:
            raise Failure(f"status {resp.status} (want {status}) body {data[:120]!r}")
        if body is not None and data != body:
            raise Failure(f"body {data[:120]!r} (want {body[:120]!r})")
        if ctype is not None and resp.getheader("Content-Type") != ctype:
            raise Failure(f"Content-Type {resp.getheader('Content-Type')!r} (want {ctype!r})")

    # -- the kinds of request --

    def upload(self):
        seed = self.rng.getrandbits(64)
        size = random_size(self.rng)
        filename = self.rng.choice(FILENAMES)
        content = content_of(seed, size)
        title = f"Skill {seed % 100000} by {self.user}"
        parts = []
        for name, value in (("title", title), ("description", "A skill of the soak run."), ("price_cents",
                                                                                             str(seed % 5000))):
            parts.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
        parts.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="skill_file"; filename="{filename}"\r\n'
                     f'Content-Type: application/octet-stream\r\n\r\n'.encode() + content + b"\r\n")
        parts.append(f"--{BOUNDARY}--\r\n".encode())
        resp, data = self.request("POST", "/api/upload", {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
                                  b"".join(parts))
        self.expect(resp, data, 201, ctype="application/json")
        m = re.fullmatch(rb'\{"id":([1-9][0-9]*)\}\n', data)
        if not m:
            raise Failure(f"upload answer {data!r}")
        self.shared.add_skill(Skill(int(m.group(1)), self.user, seed, size, filename))

    def browse(self):
        known = {s.id for s in self.shared.snapshot()}
        resp, data = self.request("GET", "/api/skills")
        self.expect(resp, data, 200, ctype="application/json")
        skills = json.loads(data)["skills"] or []
        listed = [s["id"] for s in skills]
        if len(set(listed)) != len(listed):
            raise Failure("catalogue holds an id twice")
        missing = known - set(listed)
        if missing:
            raise Failure(f"catalogue lacks confirmed skills {sorted(missing)[:5]}")

    def page(self):
        target = self.rng.choice(("/", "/dashboard", "/skills", "/my-skills", "/purchase", "/static/app.css"))
        resp, data = self.request("GET", target)
        want = "text/css; charset=utf-8" if target.startswith("/static/") else "text/html; charset=utf-8"
        self.expect(resp, data, 200, ctype=want)
        if target == "/dashboard" and f"{self.user}@example.com".encode() not in data:
            raise Failure("dashboard without the caller's e-mail")

    def me(self):
        resp, data = self.request("GET", "/api/me")
        self.expect(resp, data, 200, me_body(self.user), "application/json")

    def my_skills(self):
        bought = self.shared.bought_by(self.user)
        resp, data = self.request("GET", "/api/my-skills")
        self.expect(resp, data, 200, ctype="application/json")
        rows = json.loads(data)["skills"] or []
        for row in rows:
            if row["copy_endpoint"] != f"/uploads/{row['skill_id']}":
                raise Failure(f"copy_endpoint {row['copy_endpoint']!r} for {row['skill_id']}")
        missing = bought - {row["skill_id"] for row in rows}
        if missing:
            raise Failure(f"purchase list lacks confirmed purchases {sorted(missing)[:5]}")

    def purchase(self):
        others = [s for s in self.shared.snapshot() if s.owner != self.user]
        if not others:
            return self.me()
        skill = self.rng.choice(others)
        resp, data = self.request("POST", "/api/purchase", {"Content-Type": "application/x-www-form-urlencoded"},
                                  f"skill_id={skill.id}".encode())
        self.expect(resp, data, 200, b'{"ok":true}\n', "application/json")
        self.shared.add_purchase(self.user, skill.id)

    def download(self):
        bought = self.shared.bought_by(self.user)
        mine = [s for s in self.shared.snapshot() if s.owner == self.user or s.id in bought]
        if not mine:
            return self.me()
        skill = self.rng.choice(mine)
        content = content_of(skill.seed, skill.size)
        headers = {}
        want, status = content, 200
        if self.rng.random() < 0.2:
            first = self.rng.randrange(skill.size)
            last = min(skill.size - 1, first + self.rng.randrange(1, 65536))
            headers["Range"] = f"bytes={first}-{last}"
            want, status = content[first:last + 1], 206
        resp, data = self.request("GET", f"/uploads/{skill.id}", headers)
        self.expect(resp, data, status)
        if data != want:
            raise Failure(f"skill {skill.id}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()[:16]}, "
                          f"want {len(want)} bytes, sha256 {hashlib.sha256(want).hexdigest()[:16]}")
        disposition = resp.getheader("Content-Disposition")
        if disposition != f'attachment; filename="skill_{skill.id}"':
            raise Failure(f"Content-Disposition {disposition!r}")

    def refusal(self):
        skills = self.shared.snapshot()
        mine = [s for s in skills if s.owner == self.user]
        choice = self.rng.randrange(5)
        if choice == 0 and skills:
            resp, data = self.request("GET", f"/uploads/{self.rng.choice(skills).id}", user=OUTSIDER)
            self.expect(resp, data, 403, b"purchase required\n")
        elif choice == 1 and mine:
            resp, data = self.request("POST", "/api/purchase", {"Content-Type": "application/x-www-form-urlencoded"},
                                      f"skill_id={self.rng.choice(mine).id}".encode())
            self.expect(resp, data, 400, b"cannot buy your own skill\n")
        elif choice == 2:
            resp, data = self.request("GET", f"/uploads/{10**15 + self.rng.randrange(1000)}")
            self.expect(resp, data, 404, b"404 page not found\n")
        elif choice == 3:
            resp, data = self.request("POST", "/api/purchase?skill_id=abc")
            self.expect(resp, data, 400, b"invalid skill_id\n")
        else:
            resp, data = self.request("GET", "/api/me", user="")
            self.expect(resp, data, 401, b"unauthorized\n")

    # -- the loop --

    def pick(self):
        kinds = list(WEIGHTS)
        return self.rng.choices(kinds, weights=[WEIGHTS[k] for k in kinds])[0]

    def one(self, kind):
        handler = {"browse": self.browse, "page": self.page, "me": self.me, "my-skills": self.my_skills,
                   "purchase": self.purchase, "download": self.download, "upload": self.upload,
                   "refusal": self.refusal}[kind]
        start = time.monotonic()
        try:
            handler()
        except Failure as e:
            self.stats.error(kind, str(e))
        except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError) as e:
            self.stats.error(kind, f"{type(e).__name__}: {e}")
            self.close()
        self.stats.record(kind, time.monotonic() - start)

    def run(self, deadline, interval):
        next_at = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= deadline:
                break
            if interval:
                if next_at > now:
                    time.sleep(min(next_at - now, deadline - now))
                    continue
                # Behind schedule: catch up by at most one second's worth.
                next_at = max(next_at, now - 1.0) + interval
            self.one(self.pick())
            if self.rng.random() < 0.05:
                self.close()
        self.close()


# -- sampling --

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise OSError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pg_sessions(db_url):
    if not db_url:
        return None
    try:
        out = subprocess.run(["psql", db_url, "-X", "-q", "-t", "-A", "-c",
                              "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                              "AND pid <> pg_backend_pid()"],
                             capture_output=True, text=True, timeout=10)
        return int(out.stdout.strip()) if out.returncode == 0 else None
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None


class Sampler(threading.Thread):
    def __init__(self, args):
        super().__init__(daemon=True)
        self.args = args
        self.samples = []  # (seconds since start, RSS KiB, fds, PostgreSQL sessions)
        self.stop = threading.Event()
        self.failed = None

    def take(self, t):
        try:
            self.samples.append((t, rss_kib(self.args.pid), open_fds(self.args.pid), pg_sessions(self.args.db_url)))
        except OSError as e:
            self.failed = f"cannot sample process {self.args.pid}: {e}"
            self.stop.set()

    def run(self):
        start = time.monotonic()
        n = 0
        while not self.stop.is_set():
            self.take(round(time.monotonic() - start))
            n += 1
            self.stop.wait(max(0.0, start + n * self.args.sample - time.monotonic()))


def flatness(samples, warmup, tolerance):
    """(verdict text, grew) for the RSS samples taken after the warm-up."""
    after = [s[1] for s in samples if s[0] >= warmup]
    if len(after) < 3:
        return f"inconclusive: {len(after)} samples after the {warmup:.0f} s warm-up (need 3)", False
    third = max(1, len(after) // 3)
    first = sum(after[:third]) / third
    last = sum(after[-third:]) / third
    change = (last - first) / first
    grew = change > tolerance
    word = "GROWS" if grew else "flat"
    return (f"{word}: last-third average {last:.0f} KiB vs first-third {first:.0f} KiB after {warmup:.0f} s "
            f"warm-up ({change:+.1%}, limit +{tolerance:.0%})"), grew


# -- the service's log --

def check_log(path, requests, wait=5.0):
    """(request lines, unexpected lines): every request leaves one line and
    nothing else is logged after start-up."""
    stamp = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
    deadline = time.monotonic() + wait
    while True:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        request_lines = sum(1 for l in lines if stamp.match(l) and l[20:].startswith("method="))
        if request_lines >= requests or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    odd = [l for l in lines if not (stamp.match(l) and (l[20:].startswith("method=") or
                                                        l[20:].startswith("server listening on ")))]
    return request_lines, odd


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def fill_pool(args, user, rounds=8):
    """Brings the service's database pool to its steady size before the run.

    Each event loop of the service keeps a few idle database connections, as
    many as it has needed at once, up to a bound; under the soak's light
    traffic that number would creep up for many minutes and read as memory
    growth. Bursts of simultaneous requests on fresh connections (which the
    kernel spreads over the loops) fill every loop's share first. Returns how
    many requests were sent."""
    width = 16 * (os.cpu_count() or 2)
    sent = 0
    for _ in range(rounds):
        conns = [http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.timeout) for _ in range(width)]
        for c in conns:
            c.connect()
        gate = threading.Barrier(width)

        def one(c):
            gate.wait()
            c.request("GET", "/api/me", headers=identity(user))
            c.getresponse().read()

        ts = [threading.Thread(target=one, args=(c,), daemon=True) for c in conns]
        for t in ts:
            t.start()
        for t in ts:
            t.join(args.timeout + 5)
        for c in conns:
            c.close()
        sent += width
    return sent


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="the service's process id (for its RSS)")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--clients", type=int, default=8, help="threads; two of them share each user")
    ap.add_argument("--rate", type=float, default=200, help="requests per second in all (0: as fast as possible)")
    ap.add_argument("--sample", type=float, default=10, help="seconds between memory samples")
    ap.add_argument("--warmup", type=float, default=None, help="seconds left out of the verdict (default: a fifth, "
                                                                "at most 60)")
    ap.add_argument("--tolerance", type=float, default=0.10)
    ap.add_argument("--timeout", type=float, default=30, help="socket timeout of each request")
    ap.add_argument("--mix", default="", help="weights to change, e.g. upload=0,browse=10 (defaults: "
                    + ",".join(f"{k}={v}" for k, v in WEIGHTS.items()) + ")")
    ap.add_argument("--log", help="the service's standard error, to check one line per request")
    ap.add_argument("--db-url", help="the service's database, to count its sessions")
    args = ap.parse_args()
    for item in filter(None, args.mix.split(",")):
        kind, _, weight = item.partition("=")
        if kind not in WEIGHTS or not weight.isdigit():
            ap.error(f"--mix: {item!r} is not kind=weight with a kind of {', '.join(WEIGHTS)}")
        WEIGHTS[kind] = int(weight)
    if not any(WEIGHTS.values()):
        ap.error("--mix: every weight is zero")
    warmup = args.warmup if args.warmup is not None else min(60.0, args.seconds / 5)

    shared, stats = Shared(), Stats()
    users = [f"soak-user-{i}" for i in range(max(2, (args.clients + 1) // 2))]
    clients = [Client(args, users[i % len(users)], shared, stats, seed=i) for i in range(args.clients)]
    # Every user starts with two skills, so that there is something to buy.
    for c in clients[:len(users)]:
        for _ in range(2):
            c.one("upload")

    warm_requests = fill_pool(args, users[0])

    sampler = Sampler(args)
    sampler.start()
    started = time.monotonic()
    deadline = started + args.seconds
    interval = args.clients / args.rate if args.rate > 0 else 0
    threads = [threading.Thread(target=c.run, args=(deadline, interval), daemon=True) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.seconds + args.timeout * 3 + 30)
    elapsed = time.monotonic() - started
    hung = sum(t.is_alive() for t in threads)
    if hung:
        stats.error("client", f"{hung} client threads did not finish")
    sampler.stop.set()
    sampler.join(30)
    if not sampler.samples or sampler.samples[-1][0] < round(elapsed):
        sampler.take(round(elapsed))

    total = sum(stats.count.values())
    print(f"duration {elapsed:.0f} s, {args.clients} clients, {len(users)} users, "
          f"{total} requests ({total / elapsed:.0f}/s), {len(shared.skills)} skills uploaded")
    print(f"{'kind':<10} {'requests':>9} {'p50 ms':>8} {'p99 ms':>8}")
    for k in KINDS:
        lat = stats.latency[k]
        print(f"{k:<10} {stats.count[k]:>9} {percentile(lat, 0.5) * 1000:>8.1f} {percentile(lat, 0.99) * 1000:>8.1f}")

    failed = False
    if args.log:
        sent = total + warm_requests
        logged, odd = check_log(args.log, sent)
        print(f"request log lines: {logged} (requests sent: {sent}, {warm_requests} of them before the run)")
        if logged != sent:
            stats.error("log", f"{logged} request lines for {sent} requests")
        for line in odd[:MAX_ERRORS_SHOWN]:
            stats.error("log", f"unexpected line {line[:200]!r}")
        if len(odd) > MAX_ERRORS_SHOWN:
            stats.errors += len(odd) - MAX_ERRORS_SHOWN
    if sampler.failed:
        stats.error("service", sampler.failed)

    print(f"errors: {stats.errors}")
    for line in stats.shown:
        print(f"  {line}")
    failed |= stats.errors > 0

    print(f"{'t s':>5} {'RSS KiB':>9} {'fds':>6} {'pg sessions':>12}")
    for t, rss, fds, sessions in sampler.samples:
        print(f"{t:>5} {rss:>9} {fds:>6} {'-' if sessions is None else sessions:>12}")
    verdict, grew = flatness(sampler.samples, warmup, args.tolerance)
    print(f"memory: {verdict}")
    failed |= grew
    print("SOAK FAILED" if failed else "SOAK PASSED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
