-- Stored conversations. created_by_principal is the user ("usr_") or API key ("key_") that made
-- the conversation; reading decrypted content is authorised against it.
CREATE TABLE kestro.conversations (
    id                   TEXT        PRIMARY KEY,
    organization_id      TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    created_by_principal TEXT        NOT NULL,
    title                TEXT        NOT NULL,
    status               TEXT        NOT NULL DEFAULT 'active'
                                     CHECK (status IN ('active', 'archived', 'deleted')),
    metadata             JSONB       NOT NULL DEFAULT '{}',
    archived_at          TIMESTAMPTZ,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at           TIMESTAMPTZ,
    CONSTRAINT conversations_id_prefix CHECK (id LIKE 'conv\_%' ESCAPE '\')
);
CREATE INDEX conversations_org_status_idx ON kestro.conversations (organization_id, status)
    WHERE deleted_at IS NULL;
CREATE INDEX conversations_principal_idx ON kestro.conversations (created_by_principal)
    WHERE deleted_at IS NULL;
CREATE TRIGGER conversations_set_updated_at BEFORE UPDATE ON kestro.conversations
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Messages; content_envelope is sealed under "conversation_messages" and written as unpadded
-- URL-safe base64. The application assigns sequence; the unique index stops two racing writers.
CREATE TABLE kestro.conversation_messages (
    id                   TEXT        PRIMARY KEY,
    conversation_id      TEXT        NOT NULL REFERENCES kestro.conversations (id) ON DELETE CASCADE,
    organization_id      TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    request_id           TEXT,
    sequence             BIGINT      NOT NULL CHECK (sequence >= 0),
    role                 TEXT        NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
    crypto_purpose       TEXT        NOT NULL DEFAULT 'conversation_messages'
                                     CHECK (crypto_purpose = 'conversation_messages'),
    content_envelope     TEXT        NOT NULL,
    tokens_input         INTEGER     CHECK (tokens_input IS NULL OR tokens_input >= 0),
    tokens_output        INTEGER     CHECK (tokens_output IS NULL OR tokens_output >= 0),
    model_id             TEXT        REFERENCES kestro.models (id) ON DELETE SET NULL,
    is_partial           BOOLEAN     NOT NULL DEFAULT false,
    created_by_principal TEXT        NOT NULL,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT conversation_messages_id_prefix CHECK (id LIKE 'msg\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX conversation_messages_seq_uidx
    ON kestro.conversation_messages (conversation_id, sequence);
CREATE INDEX conversation_messages_request_idx ON kestro.conversation_messages (request_id)
    WHERE request_id IS NOT NULL;
CREATE INDEX conversation_messages_created_idx ON kestro.conversation_messages (created_at);
