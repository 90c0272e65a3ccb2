-- A catalogue of :n skills from :owners owners, for the catalogue rows of
-- the bench. Texts are made of a fixed list of common English words and a
-- vocabulary of 46,656 made-up words drawn with Zipf-like frequencies, so
-- that word frequencies and text lengths look like real descriptions: titles
-- of 3 to 6 words, descriptions of about 55 words (400 characters). One skill
-- in a hundred also mentions "zephyr". Every row points at the same stored
-- file, whose size and SHA-256 come in as :size and :sha (hex), so the
-- service's background pass has nothing to do. Run with psql -v n=COUNT
-- -v owners=COUNT -v size=BYTES -v sha=HEX.
\set ON_ERROR_STOP on
SET synchronous_commit = off;
SET client_min_messages = warning;
TRUNCATE skills, purchases RESTART IDENTITY;
DELETE FROM users;
INSERT INTO users (sub, email, name)
SELECT 'owner-' || g, 'owner' || g || '@example.com', 'Owner ' || g FROM generate_series(1, :owners) g;

-- Word k >= 0: 4 to 9 letters, consonants and vowels in turn, spelled from
-- md5(k) (so 3-letter prefixes are spread much as in real text); k < 0: a
-- common English word. bench_words keeps the made-up words for the bench's
-- choice of a prefix.
DROP TABLE IF EXISTS bench_words;
CREATE TABLE bench_words AS
SELECT k, string_agg(CASE WHEN i % 2 = 0
                          THEN substr('bcdfghjklmnprstv', 1 + ('x' || substr(h, i + 1, 1))::bit(4)::int, 1)
                          ELSE substr('aeiouaeiouaeioua', 1 + ('x' || substr(h, i + 1, 1))::bit(4)::int, 1) END,
                     '' ORDER BY i) AS w
FROM (SELECT k, md5(k::text) AS h FROM generate_series(0, 46655) k) x
CROSS JOIN LATERAL generate_series(0, 3 + k % 6) i
GROUP BY k;
CREATE TEMP TABLE vocab AS
SELECT k, w FROM bench_words
UNION ALL
SELECT -row_number() OVER (), w
FROM unnest(ARRAY['the', 'and', 'for', 'with', 'to', 'of', 'a', 'in', 'on', 'by', 'your', 'this', 'that', 'from',
                  'into', 'model', 'prompt', 'code', 'data', 'text', 'task', 'step', 'agent', 'tool', 'file', 'test',
                  'review', 'write', 'check', 'language', 'format', 'output', 'input', 'answer', 'example', 'guide',
                  'rules', 'style', 'summary', 'list', 'table', 'report', 'query', 'search', 'plan', 'team', 'user',
                  'skill', 'quick', 'simple', 'clear', 'short', 'long', 'every', 'each', 'when', 'then', 'before',
                  'after', 'without']) w;
ANALYZE vocab;

-- 200,000 sentences of 8 to 14 words: 45% common words, the rest from the
-- vocabulary with probability falling as 1/rank.
CREATE TEMP TABLE picks AS
SELECT n, p,
       CASE WHEN random() < 0.45 THEN -1 - floor(random() * 60)::int
            ELSE floor(exp(random() * ln(46656)))::int - 1 END AS k
FROM generate_series(1, 200000) n CROSS JOIN LATERAL generate_series(1, 8 + n % 7) p;
CREATE TEMP TABLE sentences AS
SELECT n, string_agg(v.w, ' ' ORDER BY p) AS s FROM picks JOIN vocab v USING (k) GROUP BY n;
ALTER TABLE sentences ADD PRIMARY KEY (n);
DROP TABLE picks;

CREATE TEMP TABLE draws AS
SELECT g,
       1 + floor(random() * 200000)::int AS t,
       1 + floor(random() * 200000)::int AS d1, 1 + floor(random() * 200000)::int AS d2,
       1 + floor(random() * 200000)::int AS d3, 1 + floor(random() * 200000)::int AS d4,
       1 + floor(random() * 200000)::int AS d5
FROM generate_series(1, :n) g;

INSERT INTO skills (owner_sub, title, description, price_cents, file_path, created_at, size_bytes, sha256, buyers)
SELECT 'owner-' || (1 + x.g % :owners),
       initcap(array_to_string((string_to_array(t.s, ' '))[1:3 + x.g % 4], ' ')),
       s1.s || '. ' || s2.s || '. ' || s3.s || '. ' || s4.s || '. ' || s5.s || '.'
         || CASE WHEN x.g % 100 = 42 THEN ' Works like a zephyr.' ELSE '' END,
       CASE WHEN x.g % 5 = 0 THEN 0 ELSE 100 + (x.g * 37) % 4900 END,
       'seed-skill.md',
       now() - x.g * interval '30 seconds',
       :size,
       decode(:'sha', 'hex'),
       floor(exp(random() * ln(200)))::int - 1
FROM draws x
JOIN sentences t ON t.n = x.t
JOIN sentences s1 ON s1.n = x.d1
JOIN sentences s2 ON s2.n = x.d2
JOIN sentences s3 ON s3.n = x.d3
JOIN sentences s4 ON s4.n = x.d4
JOIN sentences s5 ON s5.n = x.d5;
VACUUM (ANALYZE) users, skills, purchases;
