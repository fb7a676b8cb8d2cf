-- Endpoints that speak the chat-completions wire format, per organization.
CREATE TABLE kestro.providers (
    id              TEXT        PRIMARY KEY,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    name            TEXT        NOT NULL,
    kind            TEXT        NOT NULL CHECK (kind IN ('openai_compatible')),
    base_url        TEXT        NOT NULL,
    settings        JSONB       NOT NULL DEFAULT '{}',
    status          TEXT        NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at      TIMESTAMPTZ,
    CONSTRAINT providers_id_prefix CHECK (id LIKE 'prov\_%' ESCAPE '\')
);
-- A name is free again once its provider is soft-deleted.
CREATE UNIQUE INDEX providers_org_name_uidx ON kestro.providers (organization_id, lower(name))
    WHERE deleted_at IS NULL;
CREATE INDEX providers_org_idx ON kestro.providers (organization_id) WHERE deleted_at IS NULL;
CREATE TRIGGER providers_set_updated_at BEFORE UPDATE ON kestro.providers
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Bring-your-own-key credentials. secret_envelope is sealed under "byok_credentials"; bytes 1 to 4
-- carry the key version that rekeying reads. last_error never holds secrets or provider payloads.
CREATE TABLE kestro.provider_credentials (
    id                TEXT        PRIMARY KEY,
    organization_id   TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    provider_id       TEXT        NOT NULL REFERENCES kestro.providers (id) ON DELETE RESTRICT,
    label             TEXT        NOT NULL,
    crypto_purpose    TEXT        NOT NULL DEFAULT 'byok_credentials'
                                  CHECK (crypto_purpose = 'byok_credentials'),
    secret_envelope   BYTEA       NOT NULL,
    status            TEXT        NOT NULL DEFAULT 'active'
                                  CHECK (status IN ('active', 'invalid', 'disabled', 'expired')),
    last_validated_at TIMESTAMPTZ,
    last_error        TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at        TIMESTAMPTZ,
    CONSTRAINT provider_credentials_id_prefix CHECK (id LIKE 'cred\_%' ESCAPE '\')
);
CREATE INDEX provider_credentials_provider_idx ON kestro.provider_credentials (provider_id)
    WHERE deleted_at IS NULL;
CREATE INDEX provider_credentials_org_idx ON kestro.provider_credentials (organization_id)
    WHERE deleted_at IS NULL;
CREATE TRIGGER provider_credentials_set_updated_at BEFORE UPDATE ON kestro.provider_credentials
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
