-- The catalogue listing behind GET /api/skills.
SELECT s.id, s.owner_sub, u.email, s.title, s.description, s.price_cents, s.file_path, s.created_at FROM skills s JOIN users u ON u.sub = s.owner_sub ORDER BY s.created_at DESC;
