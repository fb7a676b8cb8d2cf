-- The onboarding steps an organization has completed; completed_at is set once all are done.
CREATE TABLE kestro.onboarding_state (
    organization_id TEXT        NOT NULL,
    completed_steps TEXT[]      NOT NULL DEFAULT '{}',
    completed_at    TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT onboarding_state_pkey PRIMARY KEY (organization_id),
    CONSTRAINT onboarding_state_org_fk FOREIGN KEY (organization_id)
        REFERENCES kestro.organizations (id) ON DELETE CASCADE
);
CREATE TRIGGER onboarding_state_set_updated_at BEFORE UPDATE ON kestro.onboarding_state
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
