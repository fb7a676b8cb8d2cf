-- Where a model or provider came from: the curated catalog (and which version) or a custom entry.
-- Rows that existed before read 'custom'. Guarded so a database that already has a column keeps it.
ALTER TABLE kestro.models
    ADD COLUMN IF NOT EXISTS source TEXT NOT NULL DEFAULT 'custom'
        CHECK (source IN ('curated', 'custom')),
    ADD COLUMN IF NOT EXISTS curated_version TEXT,
    ADD COLUMN IF NOT EXISTS available_if_credentialed BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS deprecation_date TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS retirement_date TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS retirement_reason TEXT;

ALTER TABLE kestro.providers
    ADD COLUMN IF NOT EXISTS source TEXT NOT NULL DEFAULT 'custom'
        CHECK (source IN ('curated', 'custom')),
    ADD COLUMN IF NOT EXISTS curated_version TEXT;
