-- Deleting a space or a document changes its row first; its vector points, chunk rows and stored
-- bytes are removed afterwards, and retried until they are gone. The mark says they are gone.
-- Rows deleted before this column existed start unmarked, so their leftovers are swept once.
ALTER TABLE kestro.knowledge_spaces ADD COLUMN cleaned_up_at TIMESTAMPTZ;
ALTER TABLE kestro.documents ADD COLUMN cleaned_up_at TIMESTAMPTZ;

-- What the sweep still has to do, by id.
CREATE INDEX knowledge_spaces_cleanup_pending_idx ON kestro.knowledge_spaces (id)
    WHERE deleted_at IS NOT NULL AND cleaned_up_at IS NULL;
CREATE INDEX documents_cleanup_pending_idx ON kestro.documents (id)
    WHERE deleted_at IS NOT NULL AND cleaned_up_at IS NULL;
