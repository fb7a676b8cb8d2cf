-- Base of the schema: the extension, the application's schema and a marker that this ran.
-- Every object is named with its schema, so nothing here depends on the session's search_path.

CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;

CREATE SCHEMA IF NOT EXISTS kestro;

-- Marker of the base migration; no application code reads it.
CREATE TABLE kestro._kestro_bootstrap (
    id          SMALLINT    PRIMARY KEY CHECK (id = 1),
    -- pg_catalog's own function (PostgreSQL 13+), found whichever schema holds pgcrypto.
    instance_id UUID        NOT NULL DEFAULT pg_catalog.gen_random_uuid(),
    applied_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    notes       TEXT        NOT NULL DEFAULT 'Fase 0 bootstrap'
);

INSERT INTO kestro._kestro_bootstrap (id) VALUES (1);
