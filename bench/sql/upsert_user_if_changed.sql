-- The form of the user upsert the service sends: a known, unchanged user is
-- only read (no row lock, no WAL flush); otherwise insert or update what
-- changed. Variables as in upsert_user.sql.
INSERT INTO users (sub, email, name) SELECT :sub, :email, :name WHERE NOT EXISTS (SELECT 1 FROM users WHERE sub = :sub AND email = :email AND name = :name) ON CONFLICT (sub) DO UPDATE SET email = EXCLUDED.email, name = EXCLUDED.name WHERE users.email IS DISTINCT FROM EXCLUDED.email OR users.name IS DISTINCT FROM EXCLUDED.name;
