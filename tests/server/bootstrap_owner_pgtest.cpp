// The first-owner bootstrap against a freshly migrated database: what it writes, what it leaves
// alone, the password file, concurrent starts and each failure's message.

#include "server/bootstrap_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/password/argon2_password_hasher.hpp"
#include "server/embedded_migrations.hpp"
#include "server/migrate.hpp"
#include "support/log_capture.hpp"
#include "support/silent_listener.hpp"
#include "support/test_env.hpp"

namespace kestro::server {
namespace bootstrap_owner_pgtest {
namespace {

namespace asio = boost::asio;
namespace pg = infra::pg;
using Result = std::expected<void, StartupError>;

// Reads all three table sizes in one round trip. COUNT(*) includes soft-deleted rows, so a user
// with deleted_at set still counts, which is why tests still see {1, 1, 1} after soft-deleting.
constexpr pg::Statement kCounts{
    .name = "",
    .sql =
        "SELECT (SELECT COUNT(*) FROM kestro.organizations), (SELECT COUNT(*) FROM kestro.users),"
        " (SELECT COUNT(*) FROM kestro.organization_members)"};

// Each field starts at -1, so a failed count query, which yields Counts{} from read_counts, never
// equals a real expectation such as {1, 1, 1}.
struct Counts {
  std::int64_t organizations = -1;
  std::int64_t users = -1;
  std::int64_t members = -1;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows are read inside coroutines: a row cannot leave through a future.
asio::awaitable<Counts> read_counts(pg::Pool& pool) {
  // A failed query returns all -1 counts instead of throwing, so the caller's comparison fails and
  // prints the numbers.
  auto row = co_await pool.query_one(kCounts);
  if (!row) co_return Counts{};
  co_return Counts{*row->get<std::int64_t>(0), *row->get<std::int64_t>(1),
                   *row->get<std::int64_t>(2)};
}

// Returns the first column of the single row as text. A query or conversion error comes back
// wrapped in angle brackets, so an EXPECT_EQ on it fails while printing the cause.
asio::awaitable<std::string> read_text(pg::Pool& pool, std::string sql) {
  auto row = co_await pool.query_one(pg::Statement{.name = "", .sql = sql});
  if (!row) co_return "<" + row.error().describe() + ">";
  auto value = row->get<std::string>(0);
  if (!value) co_return "<" + value.error().describe() + ">";
  co_return std::string(*value);
}

// The failure's description, or "" on success.
asio::awaitable<std::string> execute(pg::Pool& pool, std::string sql) {
  auto done = co_await pool.execute(pg::Statement{.name = "", .sql = sql});
  if (!done) co_return done.error().describe();
  co_return "";
}

// Runs an io_context on three threads for the pools' coroutines while the test thread blocks on
// futures through run(). Each test gets its own temporary directory for password files.
class BootstrapOwner : public testing::Test {
 protected:
  BootstrapOwner() : guard_(asio::make_work_guard(ioc_)) {
    // Started before any pool exists; the work guard keeps run() from returning while the
    // io_context has nothing queued.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
    char tmpl[] = "/tmp/kestro-owner.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl and creates the directory; the name is copied into dir_
    // before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
  }
  ~BootstrapOwner() override {
    // Pools close first, while the threads still run their handlers. Only then does dropping the
    // guard let run() return so the joins finish, and the directory is removed last.
    for (auto& p : pools_) p.close();
    pools_.clear();
    guard_.reset();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  pg::Pool& pool_for(const std::string& url) {
    pg::PoolOptions options;
    options.url = url;
    // A deque keeps earlier returned references valid when later pools are added; the concurrency
    // test holds one pool while opening another.
    pools_.emplace_back(ioc_.get_executor(), options);
    return pools_.back();
  }
  // A scratch database with every migration applied.
  pg::Pool& migrated_pool() {
    pg::Pool& pool = pool_for(testing_support::create_scratch_database());
    // EXPECT rather than ASSERT because the function returns a reference. The error chain is
    // streamed only when the check fails, so error() is not read on success.
    auto migrated = run(migrate_on_start(pool, true, 60, embedded_migrations()));
    EXPECT_TRUE(migrated) << migrated.error().chain().front();
    return pool;
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // The coroutine runs on the fixture's threads, and get() blocks the test thread until it
    // finishes, rethrowing any exception. The test thread is not one of the runners, so it cannot
    // starve the work it waits for.
    return asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
  }
  BootstrapOwnerSettings settings(std::optional<std::string> email, std::string file = "pw") {
    // The slug is always "kestro" and the password path sits in the test's directory, so separate
    // calls can pick separate files by name.
    return {std::move(email), "kestro", dir_ + "/" + file, 30};
  }
  Result bootstrap(pg::Pool& pool, BootstrapOwnerSettings s) {
    return run(bootstrap_first_owner(pool, std::move(s), hasher_, cpu_));
  }
  Counts counts(pg::Pool& pool) { return run(read_counts(pool)); }
  std::string text_of(pg::Pool& pool, std::string sql) { return run(read_text(pool, sql)); }
  // Setup statements must succeed; a failure prints the SQL next to the error description.
  void exec(pg::Pool& pool, std::string sql) {
    const std::string failure = run(execute(pool, sql));
    EXPECT_EQ(failure, "") << sql;
  }

  // Cheap parameters: these tests are about rows and files, not about hashing cost.
  const infra::Argon2PasswordHasher hasher_{infra::Argon2Params{256, 1, 1}};
  runtime::CpuPool cpu_{2};
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::deque<pg::Pool> pools_;
  std::string dir_;
};

TEST_F(BootstrapOwner, CreatesOneOrganizationOwnerAndMembershipAndWritesThePasswordOnce) {
  pg::Pool& pool = migrated_pool();
  testing_support::LogCapture logs;
  ASSERT_TRUE(bootstrap(pool, settings("Owner@Example.com")));

  EXPECT_EQ(counts(pool), (Counts{1, 1, 1}));
  EXPECT_EQ(text_of(pool, "SELECT name || '|' || slug FROM kestro.organizations"),
            "Kestro AI|kestro");
  // The e-mail keeps its capitals and also becomes the display name.
  EXPECT_EQ(text_of(pool, "SELECT email || '|' || display_name || '|' || status FROM kestro.users"),
            "Owner@Example.com|Owner@Example.com|active");
  // The join checks that the membership points at the user within the user's own organization.
  EXPECT_EQ(text_of(pool,
                    "SELECT m.role FROM kestro.organization_members m JOIN kestro.users u "
                    "ON u.id = m.user_id AND u.organization_id = m.organization_id"),
            "owner");

  const std::string path = dir_ + "/pw";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner's read and write bits; masking with 0777 drops the file-type bits before
  // comparing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = read_file(path);
  // Exactly 32 password characters and one newline, and the characters are only letters, digits,
  // '-' and '_'.
  ASSERT_EQ(content.size(), 33u);
  EXPECT_EQ(content.back(), '\n');
  const std::string password = content.substr(0, 32);
  EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << password;

  // The stored hash is the password's, and the console's hasher verifies it.
  const std::string stored = text_of(pool, "SELECT password_hash FROM kestro.users");
  EXPECT_EQ(infra::Argon2PasswordHasher(infra::kPasswordArgon2Params).verify(password, stored),
            true);

  // Every captured event is scanned, so the password appears in no message and no field value. The
  // announcement carries the e-mail and the file path instead.
  bool announced = false;
  for (const auto& e : logs.events()) {
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find(password), std::string::npos) << "password in field " << name;
    }
    EXPECT_EQ(e.message.find(password), std::string::npos);
    if (e.message == "owner creado — rotar password en el primer login (ADR-0044)") {
      announced = true;
      EXPECT_EQ(e.level, "INFO");
      EXPECT_EQ(e.target, "kestro_server::bootstrap_owner");
      EXPECT_EQ(e.fields, (std::map<std::string, std::string>{{"event", "owner_bootstrap"},
                                                              {"email", "Owner@Example.com"},
                                                              {"password_file", path}}));
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(BootstrapOwner, LaterStartsFindALiveUserAndWriteNothing) {
  pg::Pool& pool = migrated_pool();
  ASSERT_TRUE(bootstrap(pool, settings("owner@example.com", "first")));
  testing_support::LogCapture logs;
  // A different e-mail and file: had the second start written anything, the counts would rise or
  // "second" would exist.
  ASSERT_TRUE(bootstrap(pool, settings("other@example.com", "second")));
  EXPECT_EQ(counts(pool), (Counts{1, 1, 1}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/second"));
  const auto events = logs.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.level == "DEBUG" && e.message == "usuarios existentes — bootstrap omitido";
  }));
}

TEST_F(BootstrapOwner, SoftDeletedUsersDoNotCount) {
  pg::Pool& pool = migrated_pool();
  ASSERT_TRUE(bootstrap(pool, settings("first@example.com", "first")));
  // The slug is moved away first, because the second start uses the same slug "kestro", and a
  // taken slug makes the organization insert fail.
  exec(pool, "UPDATE kestro.organizations SET slug = 'old-org'");
  exec(pool, "UPDATE kestro.users SET deleted_at = now()");
  ASSERT_TRUE(bootstrap(pool, settings("second@example.com", "second")));
  // Both generations stay, the soft-deleted one included, since the counts include deleted rows.
  EXPECT_EQ(counts(pool), (Counts{2, 2, 2}));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/second"));
}

// Each replica would have its own working directory, so each gets its own file path.
TEST_F(BootstrapOwner, ConcurrentStartsOnAnEmptyDatabaseCreateOneOwner) {
  pg::Pool& pool = migrated_pool();
  // A second pool on the same database, as a second replica would have.
  pg::Pool& other = pool_for(pool.options().url);
  // Both coroutines are spawned before either future is awaited, so they run at once on the
  // fixture's threads through separate pools.
  auto a = asio::co_spawn(
      ioc_, bootstrap_first_owner(pool, settings("a@example.com", "a"), hasher_, cpu_),
      asio::use_future);
  auto b = asio::co_spawn(
      ioc_, bootstrap_first_owner(other, settings("b@example.com", "b"), hasher_, cpu_),
      asio::use_future);
  Result ra = a.get();
  Result rb = b.get();
  EXPECT_TRUE(ra) << ra.error().chain().front();
  EXPECT_TRUE(rb) << rb.error().chain().front();
  EXPECT_EQ(counts(pool), (Counts{1, 1, 1}));
  // Exactly one file exists: the two booleans differing rules out both and neither.
  EXPECT_NE(std::filesystem::exists(dir_ + "/a"), std::filesystem::exists(dir_ + "/b"));
}

TEST_F(BootstrapOwner, WithoutAnOwnerEmailOnlyWarnsAndNeverTouchesTheDatabase) {
  testing_support::SilentListener silent;  // any query would hang here
  pg::Pool& pool =
      pool_for("postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/x");
  testing_support::LogCapture logs;
  // nullopt, not an empty string: an empty e-mail is a validation error, while an absent one only
  // warns and succeeds.
  ASSERT_TRUE(bootstrap(pool, settings(std::nullopt)));
  const auto events = logs.events();
  // Exactly one event, the warning, and nothing else is logged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].target, "kestro_server::bootstrap_owner");
  EXPECT_EQ(events[0].message,
            "KESTRO_OWNER_EMAIL no configurada; instancia sin usuarios (ADR-0044)");
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"event", "owner_bootstrap"},
                                                                  {"status", "pendiente"}}));
}

TEST_F(BootstrapOwner, ReportsEachFailureWithItsStepAndLeavesNoRowsOrFile) {
  pg::Pool& pool = migrated_pool();
  ASSERT_TRUE(bootstrap(pool, settings("first@example.com", "first")));
  // Users exist: validation still comes first.
  Result blank = bootstrap(pool, settings(""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().chain(), std::vector<std::string>{"KESTRO_OWNER_EMAIL vacío"});
  auto bad_slug = settings("x@example.com");
  // An upper-case first letter fails the slug rule even though users exist.
  bad_slug.org_slug = "Bad";
  Result slug = bootstrap(pool, bad_slug);
  ASSERT_FALSE(slug);
  EXPECT_EQ(slug.error().chain(),
            std::vector<std::string>{"KESTRO_ORG_SLUG debe empezar con letra minúscula o dígito"});

  // No live user, but the organization's slug is taken: the insert fails, nothing stays.
  exec(pool, "UPDATE kestro.users SET deleted_at = now()");
  Result taken = bootstrap(pool, settings("second@example.com", "second"));
  ASSERT_FALSE(taken);
  // Two links: the step name, then the database error, whose wording is not checked.
  ASSERT_EQ(taken.error().chain().size(), 2u);
  EXPECT_EQ(taken.error().chain()[0], "bootstrap: crear organización");
  // Still {1, 1, 1}: nothing from the failed attempt stays behind.
  EXPECT_EQ(counts(pool), (Counts{1, 1, 1}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/second"));

  // A password file already there is never overwritten, and the owner is not created.
  exec(pool, "UPDATE kestro.organizations SET slug = 'old-org'");
  const std::string existing = dir_ + "/existing";
  // Written before the bootstrap, so creating the password file fails with the system's "File
  // exists" text.
  std::ofstream(existing) << "keep me";
  Result file = bootstrap(pool, settings("third@example.com", "existing"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().chain(), (std::vector<std::string>{"bootstrap: guardar password del owner",
                                                            existing + ": File exists"}));
  EXPECT_EQ(read_file(existing), "keep me");
  // The file failure also leaves no new rows, even though the slug is free again.
  EXPECT_EQ(counts(pool), (Counts{1, 1, 1}));
}

TEST_F(BootstrapOwner, ADatabaseWithoutTheSchemaFailsAtTheCount) {
  // A scratch database with no migrations, so the kestro tables do not exist.
  pg::Pool& pool = pool_for(testing_support::create_scratch_database());
  Result r = bootstrap(pool, settings("owner@example.com"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().chain().size(), 2u);
  // The failure is reported under the counting step, with the database error as the second link.
  EXPECT_EQ(r.error().chain()[0], "bootstrap: contar usuarios");
}

}  // namespace
}  // namespace bootstrap_owner_pgtest
}  // namespace kestro::server
