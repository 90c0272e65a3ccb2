-- A catalogue of :n skills from 20 sellers, newest first by one second each.
-- Every row points at the same small stored file. Run with psql -v n=COUNT.
TRUNCATE skills, purchases RESTART IDENTITY;
INSERT INTO users (sub, email, name)
SELECT 'seller-' || g, 'seller' || g || '@example.com', 'Seller ' || g FROM generate_series(1, 20) g
ON CONFLICT (sub) DO NOTHING;
INSERT INTO skills (owner_sub, title, description, price_cents, file_path, created_at)
SELECT 'seller-' || (1 + g % 20),
       'Skill number ' || g,
       'Teaches a model task ' || g || ': step-by-step instructions, examples and a checklist for reviewers.',
       100 + g % 5000,
       'seed-skill.md',
       now() - g * interval '1 second'
FROM generate_series(1, :n) g;
ANALYZE users;
ANALYZE skills;
