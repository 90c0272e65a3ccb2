-- What every signed-in request runs first: the caller's user row, written only
-- when something changed. pgbench has no string expressions, so the fixed
-- values come in as variables defined on its command line (-D sub=... etc.).
INSERT INTO users (sub, email, name) VALUES (:sub, :email, :name) ON CONFLICT (sub) DO UPDATE SET email = EXCLUDED.email, name = EXCLUDED.name WHERE users.email IS DISTINCT FROM EXCLUDED.email OR users.name IS DISTINCT FROM EXCLUDED.name;
