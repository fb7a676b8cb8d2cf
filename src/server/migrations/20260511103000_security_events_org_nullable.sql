-- Some events happen before the organization is known (a failed login without a unique e-mail
-- match, a refresh token without a session).
ALTER TABLE kestro.security_events ALTER COLUMN organization_id DROP NOT NULL;
