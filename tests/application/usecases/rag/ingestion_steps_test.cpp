/*
 * Tests the two status-marking steps of ingestion against in-memory fake repositories that start
 * with one document and one embedding job in the same organization. Marking a document yields two
 * layers: the outer one fails only when the repository fails, and it carries an IngestionFailure
 * with the reason "rag_repo_failure"; the inner one is empty when no document matches in the given
 * organization. Marking a job reports success even when no job has the given id. The fakes'
 * fail_next makes only the following repository call fail, so each failure test arms it right
 * before the call it checks.
 */
#include "application/usecases/rag/ingestion_steps.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_embedding_job_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace ingestion_steps_test {
namespace {

using testing_support::FakeDocumentRepo;
using testing_support::FakeEmbeddingJobRepo;
using testing_support::run_blocking;

class IngestionSteps : public testing::Test {
 protected:
  IngestionSteps() {
    // The document starts out with an error message so that the first test can show that passing
    // nullopt as the message clears it instead of leaving it in place.
    documents.add(domain::Document{.id = document_id,
                                   .organization_id = org,
                                   .knowledge_space_id = domain::KnowledgeSpaceId::new_id(),
                                   .title = "t",
                                   .mime_type = "text/plain",
                                   .error_message = "document_text_empty"});
    // The job points at the seeded document in the same organization, so any mismatch in the tests
    // comes from the id passed in and not from the fixture.
    jobs.add(
        domain::EmbeddingJob{.id = job_id, .organization_id = org, .document_id = document_id});
  }

  // gtest builds a new fixture for each test, so each test gets fresh ids and fakes that hold only
  // these two seeded rows.
  const domain::OrgId org = domain::OrgId::new_id();
  const domain::DocumentId document_id = domain::DocumentId::new_id();
  const domain::EmbeddingJobId job_id = domain::EmbeddingJobId::new_id();
  FakeDocumentRepo documents;
  FakeEmbeddingJobRepo jobs;
};

TEST_F(IngestionSteps, MarkDocumentSetsStatusAndClearsTheMessage) {
  auto updated = run_blocking(mark_document_ingestion(
      documents, org, document_id, domain::DocumentStatus::Extracting, std::nullopt));
  ASSERT_TRUE(updated.has_value());
  // The first assertion checks that the repository call worked and the second that a document was
  // found; the updated document sits inside both layers.
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->status, domain::DocumentStatus::Extracting);
  EXPECT_EQ((*updated)->error_message, std::nullopt);
}

TEST_F(IngestionSteps, MarkDocumentOfAnotherOrganizationFindsNone) {
  // The document exists, but the lookup uses a freshly made organization id, so the step finds
  // nothing and still reports success rather than an error.
  auto updated =
      run_blocking(mark_document_ingestion(documents, domain::OrgId::new_id(), document_id,
                                           domain::DocumentStatus::Ready, std::nullopt));
  ASSERT_TRUE(updated.has_value());
  EXPECT_FALSE(updated->has_value());
}

TEST_F(IngestionSteps, MarkDocumentFailureIsARepoFailure) {
  // A backend repository error comes back as a backend KnowledgeDocError whose text has "fallo de
  // persistencia: " in front of the repository's message.
  documents.fail_next(RepositoryError::backend("io error"));
  auto updated = run_blocking(
      mark_document_ingestion(documents, org, document_id, domain::DocumentStatus::Error, "x"));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(),
            (IngestionFailure{KnowledgeDocError::backend("fallo de persistencia: io error"),
                              "rag_repo_failure"}));
}

TEST_F(IngestionSteps, MarkJobSucceedsAlsoForAMissingJob) {
  // This updates the seeded job, which is the only entry and so sits at index 0, and stores both
  // the new status and the error text.
  auto marked = run_blocking(mark_embedding_job_ingestion(
      jobs, org, job_id, domain::EmbeddingJobStatus::Failed, "EMBEDDING_FAILED"));
  EXPECT_TRUE(marked.has_value());
  EXPECT_EQ(jobs.jobs()[0].status, domain::EmbeddingJobStatus::Failed);
  EXPECT_EQ(jobs.jobs()[0].last_error, "EMBEDDING_FAILED");

  // This id was never added to the fake, yet the step still reports success, so a missing job is
  // not treated as a failure.
  auto missing =
      run_blocking(mark_embedding_job_ingestion(jobs, org, domain::EmbeddingJobId::new_id(),
                                                domain::EmbeddingJobStatus::Running, std::nullopt));
  EXPECT_TRUE(missing.has_value());
}

TEST_F(IngestionSteps, MarkJobFailureIsARepoFailure) {
  // A not_found from the repository maps to KnowledgeDocError::not_found, with no persistence
  // prefix, and keeps the same rag_repo_failure reason.
  jobs.fail_next(RepositoryError::not_found());
  auto marked = run_blocking(mark_embedding_job_ingestion(
      jobs, org, job_id, domain::EmbeddingJobStatus::Running, std::nullopt));
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error(), (IngestionFailure{KnowledgeDocError::not_found(), "rag_repo_failure"}));
}

}  // namespace
}  // namespace ingestion_steps_test
}  // namespace kestro::app
