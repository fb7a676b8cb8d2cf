-- The caller's own end-user id, so feedback and usage can be read per end user.
ALTER TABLE kestro.request_logs
    ADD COLUMN end_user_id TEXT
        CHECK (end_user_id IS NULL OR char_length(end_user_id) BETWEEN 1 AND 128);
CREATE INDEX request_logs_org_end_user_started_idx
    ON kestro.request_logs (organization_id, end_user_id, started_at DESC)
    WHERE end_user_id IS NOT NULL;

-- End-user feedback on a request, one row per request and API key. request_id is the correlation
-- id the client saw, kept as plain text.
CREATE TABLE kestro.request_feedback (
    id               TEXT        PRIMARY KEY,
    organization_id  TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    request_id       TEXT        NOT NULL,
    api_key_id       TEXT        NOT NULL REFERENCES kestro.api_keys (id) ON DELETE CASCADE,
    end_user_id      TEXT        CHECK (end_user_id IS NULL OR char_length(end_user_id) BETWEEN 1 AND 128),
    score            TEXT        NOT NULL
                                 CHECK (score IN ('thumbs_up', 'thumbs_down', 'rating_1', 'rating_2',
                                                  'rating_3', 'rating_4', 'rating_5')),
    comment_redacted TEXT        CHECK (comment_redacted IS NULL OR char_length(comment_redacted) <= 500),
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT request_feedback_id_prefix CHECK (id LIKE 'fbk\_%' ESCAPE '\')
);
CREATE UNIQUE INDEX request_feedback_request_api_key_uidx
    ON kestro.request_feedback (request_id, api_key_id);
CREATE INDEX request_feedback_org_created_idx
    ON kestro.request_feedback (organization_id, created_at DESC);
CREATE INDEX request_feedback_end_user_idx
    ON kestro.request_feedback (organization_id, end_user_id, created_at DESC)
    WHERE end_user_id IS NOT NULL;
CREATE TRIGGER request_feedback_set_updated_at BEFORE UPDATE ON kestro.request_feedback
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
