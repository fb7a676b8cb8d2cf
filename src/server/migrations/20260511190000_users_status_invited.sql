-- Invited users exist before their first login.
ALTER TABLE kestro.users DROP CONSTRAINT IF EXISTS users_status_check;
ALTER TABLE kestro.users ADD CONSTRAINT users_status_check
    CHECK (status IN ('active', 'invited', 'disabled'));
