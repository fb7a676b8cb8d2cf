-- Identity and access: organizations, users, roles, memberships, console sessions, API keys,
-- plus the audit trail and security events that every later feature writes to.

CREATE OR REPLACE FUNCTION kestro.set_updated_at() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    NEW.updated_at := now();
    RETURN NEW;
END;
$fn$;

-- Tenancy root.
CREATE TABLE kestro.organizations (
    id         TEXT        PRIMARY KEY,
    slug       TEXT        NOT NULL,
    name       TEXT        NOT NULL,
    settings   JSONB       NOT NULL DEFAULT '{}',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at TIMESTAMPTZ,
    CONSTRAINT organizations_id_prefix CHECK (id LIKE 'org\_%' ESCAPE '\'),
    CONSTRAINT organizations_slug_format CHECK (slug ~ '^[a-z0-9][a-z0-9-]{0,62}[a-z0-9]$')
);
CREATE UNIQUE INDEX organizations_slug_uidx ON kestro.organizations (slug)
    WHERE deleted_at IS NULL;
CREATE TRIGGER organizations_set_updated_at BEFORE UPDATE ON kestro.organizations
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Console users; password_hash is an Argon2id PHC string.
CREATE TABLE kestro.users (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    email           TEXT        NOT NULL,
    display_name    TEXT        NOT NULL,
    password_hash   TEXT        NOT NULL,
    status          TEXT        NOT NULL DEFAULT 'active',
    last_login_at   TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at      TIMESTAMPTZ,
    CONSTRAINT users_id_prefix CHECK (id LIKE 'usr\_%' ESCAPE '\'),
    CONSTRAINT users_status_check CHECK (status IN ('active', 'disabled'))
);
CREATE UNIQUE INDEX users_org_email_uidx ON kestro.users (organization_id, lower(email))
    WHERE deleted_at IS NULL;
CREATE INDEX users_org_idx ON kestro.users (organization_id);
CREATE TRIGGER users_set_updated_at BEFORE UPDATE ON kestro.users
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Catalogue of the system roles; memberships store the role name and do not reference it.
CREATE TABLE kestro.roles (
    id          TEXT        PRIMARY KEY,
    name        TEXT        NOT NULL UNIQUE
                            CHECK (name IN ('owner', 'admin', 'operator', 'developer', 'viewer')),
    description TEXT        NOT NULL,
    is_system   BOOLEAN     NOT NULL DEFAULT true,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
INSERT INTO kestro.roles (id, name, description, is_system) VALUES
    ('rol_owner', 'owner', 'Dueño de la organización. Único, no eliminable.', true),
    ('rol_admin', 'admin', 'Administrador operativo (usuarios, providers, modelos, RAG).', true),
    ('rol_operator', 'operator', 'Operación cotidiana sobre conversaciones y consumo permitido.', true),
    ('rol_developer', 'developer', 'Integraciones programáticas con scopes acotados.', true),
    ('rol_viewer', 'viewer', 'Lectura sobre datos y reportes habilitados.', true);

CREATE TABLE kestro.organization_members (
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    user_id         TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE CASCADE,
    role            TEXT        NOT NULL
                                CHECK (role IN ('owner', 'admin', 'operator', 'developer', 'viewer')),
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (organization_id, user_id)
);
-- At most one owner per organization.
CREATE UNIQUE INDEX organization_members_owner_uidx ON kestro.organization_members (organization_id)
    WHERE role = 'owner';
CREATE INDEX organization_members_user_idx ON kestro.organization_members (user_id);
CREATE TRIGGER organization_members_set_updated_at BEFORE UPDATE ON kestro.organization_members
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Console sessions; only hashes of the tokens are stored.
CREATE TABLE kestro.user_sessions (
    id                 TEXT        PRIMARY KEY,
    user_id            TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE CASCADE,
    refresh_token_hash TEXT        NOT NULL,
    user_agent         TEXT,
    source_ip          INET,
    expires_at         TIMESTAMPTZ NOT NULL,
    revoked_at         TIMESTAMPTZ,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_used_at       TIMESTAMPTZ,
    CONSTRAINT user_sessions_id_prefix CHECK (id LIKE 'ses\_%' ESCAPE '\')
);
CREATE INDEX user_sessions_user_idx ON kestro.user_sessions (user_id);
CREATE INDEX user_sessions_expires_idx ON kestro.user_sessions (expires_at);

-- Keys of programmatic clients: prefix is the public lookup part, secret_hash an Argon2id PHC
-- hash of the secret part.
CREATE TABLE kestro.api_keys (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    owner_user_id   TEXT        NOT NULL REFERENCES kestro.users (id) ON DELETE RESTRICT,
    label           TEXT        NOT NULL,
    prefix          TEXT        NOT NULL,
    secret_hash     TEXT        NOT NULL,
    scopes          TEXT[]      NOT NULL DEFAULT '{}',
    allowed_modes   TEXT[]      NOT NULL DEFAULT ARRAY['auto']::TEXT[],
    allowed_ks      TEXT[]      NOT NULL DEFAULT '{}',
    ip_allowlist    CIDR[]      NOT NULL DEFAULT '{}',
    rate_limit_rpm  INTEGER     CHECK (rate_limit_rpm IS NULL OR rate_limit_rpm > 0),
    budget_id       TEXT,
    max_tier        TEXT,
    status          TEXT        NOT NULL DEFAULT 'active'
                                CHECK (status IN ('active', 'disabled', 'revoked', 'expired')),
    expires_at      TIMESTAMPTZ,
    last_used_at    TIMESTAMPTZ,
    rotated_at      TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at      TIMESTAMPTZ,
    CONSTRAINT api_keys_id_prefix CHECK (id LIKE 'key\_%' ESCAPE '\'),
    CONSTRAINT api_keys_modes_valid
        CHECK (allowed_modes <@ ARRAY['local', 'cloud', 'auto']::TEXT[])
);
CREATE UNIQUE INDEX api_keys_prefix_uidx ON kestro.api_keys (prefix) WHERE deleted_at IS NULL;
CREATE INDEX api_keys_org_idx ON kestro.api_keys (organization_id) WHERE deleted_at IS NULL;
CREATE INDEX api_keys_owner_idx ON kestro.api_keys (owner_user_id) WHERE deleted_at IS NULL;
CREATE INDEX api_keys_expires_idx ON kestro.api_keys (expires_at) WHERE expires_at IS NOT NULL;
CREATE TRIGGER api_keys_set_updated_at BEFORE UPDATE ON kestro.api_keys
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Per-key request counters by hourly UTC bucket.
CREATE TABLE kestro.api_key_usage (
    api_key_id TEXT        NOT NULL REFERENCES kestro.api_keys (id) ON DELETE CASCADE,
    bucket     TIMESTAMPTZ NOT NULL,
    requests   BIGINT      NOT NULL DEFAULT 0,
    success    BIGINT      NOT NULL DEFAULT 0,
    errors     BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (api_key_id, bucket)
);
CREATE INDEX api_key_usage_bucket_idx ON kestro.api_key_usage (bucket);

-- Append-only record of administrative actions. actor_principal_id is a user id, an API-key id or
-- a system name, so it has no foreign key.
CREATE TABLE kestro.audit_logs (
    id                 TEXT        PRIMARY KEY,
    organization_id    TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    actor_principal_id TEXT        NOT NULL,
    actor_type         TEXT        NOT NULL CHECK (actor_type IN ('user', 'api_key', 'system')),
    action             TEXT        NOT NULL,
    resource_type      TEXT        NOT NULL,
    resource_id        TEXT,
    request_id         TEXT,
    previous_value     JSONB,
    new_value          JSONB,
    source_ip          INET,
    user_agent         TEXT,
    occurred_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT audit_logs_id_prefix CHECK (id LIKE 'aud\_%' ESCAPE '\')
);
CREATE INDEX audit_logs_org_occurred_idx ON kestro.audit_logs (organization_id, occurred_at DESC);
CREATE INDEX audit_logs_resource_idx ON kestro.audit_logs (resource_type, resource_id, occurred_at DESC)
    WHERE resource_id IS NOT NULL;
CREATE INDEX audit_logs_actor_idx ON kestro.audit_logs (actor_principal_id, occurred_at DESC);

-- The trail must hold even against maintenance connections, so the refusal lives in the database.
CREATE OR REPLACE FUNCTION kestro.audit_logs_no_mutate() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    RAISE EXCEPTION 'audit_logs is append-only';
END;
$fn$;
CREATE TRIGGER audit_logs_no_update BEFORE UPDATE OR DELETE ON kestro.audit_logs
    FOR EACH ROW EXECUTE FUNCTION kestro.audit_logs_no_mutate();

-- What the guardrails and authentication detected or refused.
CREATE TABLE kestro.security_events (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    request_id      TEXT,
    api_key_id      TEXT        REFERENCES kestro.api_keys (id) ON DELETE SET NULL,
    user_id         TEXT        REFERENCES kestro.users (id) ON DELETE SET NULL,
    event_kind      TEXT        NOT NULL,
    severity        TEXT        NOT NULL DEFAULT 'info'
                                CHECK (severity IN ('info', 'low', 'medium', 'high', 'critical')),
    decision        TEXT        NOT NULL CHECK (decision IN ('allow', 'log', 'redact', 'block')),
    rule_id         TEXT,
    metadata        JSONB       NOT NULL DEFAULT '{}',
    occurred_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT security_events_id_prefix CHECK (id LIKE 'sec\_%' ESCAPE '\')
);
CREATE INDEX security_events_org_occurred_idx ON kestro.security_events (organization_id, occurred_at DESC);
CREATE INDEX security_events_severity_idx ON kestro.security_events (severity, occurred_at DESC);
CREATE INDEX security_events_request_idx ON kestro.security_events (request_id)
    WHERE request_id IS NOT NULL;
