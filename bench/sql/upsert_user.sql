-- The plain user upsert: the caller's row, updated only when something changed
-- (though a known user's row is still locked, which costs a WAL flush).
-- pgbench has no string expressions, so the fixed values come in as variables
-- defined on its command line (-D sub=... etc.).
INSERT INTO users (sub, email, name) VALUES (:sub, :email, :name) ON CONFLICT (sub) DO UPDATE SET email = EXCLUDED.email, name = EXCLUDED.name WHERE users.email IS DISTINCT FROM EXCLUDED.email OR users.name IS DISTINCT FROM EXCLUDED.name;
