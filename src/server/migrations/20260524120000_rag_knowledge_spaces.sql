-- Retrieval: knowledge spaces, their documents, the chunks indexed in the vector store and the
-- embedding jobs that index them.

CREATE TABLE kestro.knowledge_spaces (
    id                 TEXT        NOT NULL,
    organization_id    TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    name               TEXT        NOT NULL CHECK (char_length(name) BETWEEN 1 AND 200),
    description        TEXT,
    embedding_model_id TEXT        REFERENCES kestro.models (id) ON DELETE RESTRICT,
    vector_collection  TEXT        NOT NULL CHECK (char_length(vector_collection) BETWEEN 1 AND 200),
    chunk_strategy     JSONB       NOT NULL
                                   DEFAULT '{"type":"recursive","chunk_size":1000,"overlap":150}',
    status             TEXT        NOT NULL DEFAULT 'active',
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at         TIMESTAMPTZ,
    CONSTRAINT knowledge_spaces_pkey PRIMARY KEY (id),
    CONSTRAINT knowledge_spaces_id_prefix CHECK (id LIKE 'ks\_%' ESCAPE '\'),
    CONSTRAINT knowledge_spaces_chunk_strategy_object CHECK (jsonb_typeof(chunk_strategy) = 'object'),
    CONSTRAINT knowledge_spaces_status_check CHECK (status IN ('active', 'disabled'))
);
CREATE UNIQUE INDEX knowledge_spaces_org_name_uidx ON kestro.knowledge_spaces (organization_id, lower(name))
    WHERE deleted_at IS NULL;
-- Collections are shared by the whole vector store, so their names are unique across organizations.
CREATE UNIQUE INDEX knowledge_spaces_collection_uidx ON kestro.knowledge_spaces (vector_collection)
    WHERE deleted_at IS NULL;
CREATE INDEX knowledge_spaces_org_idx ON kestro.knowledge_spaces (organization_id)
    WHERE deleted_at IS NULL;
CREATE TRIGGER knowledge_spaces_set_updated_at BEFORE UPDATE ON kestro.knowledge_spaces
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
COMMENT ON COLUMN kestro.knowledge_spaces.vector_collection IS
    'Nombre de la colección Qdrant asociada. Inmutable post-creación.';
COMMENT ON COLUMN kestro.knowledge_spaces.chunk_strategy IS
    'Parámetros de chunking (type, chunk_size, overlap). Default recursive 1000/150.';

CREATE TABLE kestro.documents (
    id                 TEXT        NOT NULL,
    organization_id    TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    knowledge_space_id TEXT        NOT NULL REFERENCES kestro.knowledge_spaces (id) ON DELETE RESTRICT,
    title              TEXT        NOT NULL CHECK (char_length(title) BETWEEN 1 AND 500),
    source_uri         TEXT,
    storage_uri        TEXT        NOT NULL,
    mime_type          TEXT        NOT NULL,
    size_bytes         BIGINT      NOT NULL CHECK (size_bytes >= 0),
    content_sha256     TEXT        NOT NULL,
    status             TEXT        NOT NULL DEFAULT 'uploaded',
    error_message      TEXT,
    metadata           JSONB       NOT NULL DEFAULT '{}',
    indexed_at         TIMESTAMPTZ,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at         TIMESTAMPTZ,
    CONSTRAINT documents_pkey PRIMARY KEY (id),
    CONSTRAINT documents_id_prefix CHECK (id LIKE 'doc\_%' ESCAPE '\'),
    CONSTRAINT documents_status_check
        CHECK (status IN ('uploaded', 'extracting', 'chunking', 'embedding', 'indexing', 'ready',
                          'error', 'quarantined', 'deleted')),
    CONSTRAINT documents_metadata_object CHECK (jsonb_typeof(metadata) = 'object')
);
CREATE INDEX documents_ks_status_idx ON kestro.documents (knowledge_space_id, status)
    WHERE deleted_at IS NULL;
CREATE INDEX documents_org_idx ON kestro.documents (organization_id) WHERE deleted_at IS NULL;
-- One live document per content digest within a space.
CREATE UNIQUE INDEX documents_ks_sha_uidx ON kestro.documents (knowledge_space_id, content_sha256)
    WHERE deleted_at IS NULL;
CREATE TRIGGER documents_set_updated_at BEFORE UPDATE ON kestro.documents
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();
COMMENT ON COLUMN kestro.documents.storage_uri IS
    'URI de almacenamiento del binario (local path, S3, etc.). Opaco para la DB.';
COMMENT ON COLUMN kestro.documents.content_sha256 IS
    'SHA-256 del contenido crudo; permite deduplicación por Knowledge Space.';
COMMENT ON COLUMN kestro.documents.status IS
    'Estado en el pipeline: uploaded→extracting→chunking→embedding→indexing→ready | error | quarantined | deleted.';

CREATE TABLE kestro.document_chunks (
    id                 TEXT        NOT NULL,
    organization_id    TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE RESTRICT,
    document_id        TEXT        NOT NULL REFERENCES kestro.documents (id) ON DELETE CASCADE,
    knowledge_space_id TEXT        NOT NULL REFERENCES kestro.knowledge_spaces (id) ON DELETE RESTRICT,
    chunk_index        INTEGER     NOT NULL CHECK (chunk_index >= 0),
    content            TEXT        NOT NULL,
    token_count        INTEGER     NOT NULL CHECK (token_count >= 0),
    vector_point_id    TEXT,
    metadata           JSONB       NOT NULL DEFAULT '{}',
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT document_chunks_pkey PRIMARY KEY (id),
    CONSTRAINT document_chunks_id_prefix CHECK (id LIKE 'chk\_%' ESCAPE '\'),
    CONSTRAINT document_chunks_metadata_object CHECK (jsonb_typeof(metadata) = 'object')
);
CREATE UNIQUE INDEX document_chunks_doc_index_uidx ON kestro.document_chunks (document_id, chunk_index);
CREATE INDEX document_chunks_ks_idx ON kestro.document_chunks (knowledge_space_id);
CREATE INDEX document_chunks_org_idx ON kestro.document_chunks (organization_id);
COMMENT ON COLUMN kestro.document_chunks.vector_point_id IS
    'ID del punto en la colección Qdrant. NULL hasta que el pipeline de embeddings indexe el chunk.';

CREATE TABLE kestro.embedding_jobs (
    id              TEXT        NOT NULL,
    organization_id TEXT        NOT NULL REFERENCES kestro.organizations (id) ON DELETE CASCADE,
    document_id     TEXT        NOT NULL REFERENCES kestro.documents (id) ON DELETE CASCADE,
    status          TEXT        NOT NULL DEFAULT 'pending',
    attempts        INTEGER     NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    last_error      TEXT,
    started_at      TIMESTAMPTZ,
    finished_at     TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT embedding_jobs_pkey PRIMARY KEY (id),
    CONSTRAINT embedding_jobs_id_prefix CHECK (id LIKE 'job\_%' ESCAPE '\'),
    CONSTRAINT embedding_jobs_status_check
        CHECK (status IN ('pending', 'running', 'succeeded', 'failed', 'cancelled'))
);
CREATE INDEX embedding_jobs_status_idx ON kestro.embedding_jobs (status, created_at);
CREATE INDEX embedding_jobs_doc_idx ON kestro.embedding_jobs (document_id);
CREATE INDEX embedding_jobs_org_idx ON kestro.embedding_jobs (organization_id);
CREATE TRIGGER embedding_jobs_set_updated_at BEFORE UPDATE ON kestro.embedding_jobs
    FOR EACH ROW EXECUTE FUNCTION kestro.set_updated_at();

-- Budgets could already name a knowledge space; now the table exists, hold them to it.
ALTER TABLE kestro.budgets ADD CONSTRAINT budgets_scope_kn_space_fk
    FOREIGN KEY (scope_kn_space_id) REFERENCES kestro.knowledge_spaces (id) ON DELETE CASCADE;
CREATE INDEX budgets_kn_space_idx ON kestro.budgets (scope_kn_space_id)
    WHERE scope_kn_space_id IS NOT NULL AND deleted_at IS NULL;

-- The quarantined document behind a security event.
ALTER TABLE kestro.security_events
    ADD COLUMN document_id TEXT REFERENCES kestro.documents (id) ON DELETE SET NULL;
