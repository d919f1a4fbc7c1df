/*
 * Tests the logger from the filter through rendering and capture to the file and standard output
 * sinks. Filter and format tests call the code directly; the others go through install(), whose
 * state is shared by the whole process, so they put back an empty configuration when they end, in
 * a fixture's TearDown or by a last call. Where whole lines are compared, a fixed clock makes the
 * time stamp predictable. The file tests seed or write records of exact sizes in a directory of
 * their own and read the file back.
 */
#include "foundation/log/log.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if __has_include("foundation/secret/secret_bytes_impl.hpp")
#include "foundation/secret/secret_bytes.hpp"
// Set only where the secret buffer headers exist, so that this test also builds without them; the
// two assertions on those types depend on it.
#define QM_HAVE_SECRET_BYTES 1
#endif
#include "foundation/uuid/uuid.hpp"

namespace foundation::log {
namespace {

using ::testing::ElementsAre;

// 2026-03-01T14:05:09.750Z
std::chrono::system_clock::time_point fixed_time() {
    using namespace std::chrono;
    // The 750 milliseconds show that a line cuts the time to whole seconds: it must print 09, not
    // 10.
    return sys_days{year{2026} / March / 1} + hours{14} + minutes{5} + seconds{9} + milliseconds{750};
}

TEST(LogFilter, LevelsApplyToModuleTrees) {
    // The entries for foundation::http and foundation::http::h2 overlap, so a target below h2
    // matches both and the longer prefix has to decide.
    const Filter filter(Level::Debug, {
                                          {"shell", Level::Debug},
                                          {"quillmere_core", Level::Debug},
                                          {"foundation::http", Level::Warn},
                                          {"foundation::http::h2", Level::Error},
                                          {"sqlite", Level::Warn},
                                          {"noisy::module", Level::Trace},
                                      });
    struct Case {
        std::string_view target;
        Level level;
        bool enabled;
    };
    // "foundation::http:" is just one character longer than its entry, too short to hold "::", so
    // it gets the default. The empty target is covered by no entry either.
    const Case cases[] = {
        {"shell", Level::Debug, true},
        {"shell::commands", Level::Debug, true},
        {"shell::commands", Level::Trace, false},
        {"quillmere_core::adapters::sqlite_local_index", Level::Debug, true},
        {"foundation::http", Level::Info, false},
        {"foundation::http", Level::Warn, true},
        {"foundation::http::connection", Level::Info, false},  // below the entry: covered
        {"foundation::http::h2", Level::Warn, false},          // the more specific entry wins
        {"foundation::http::h2::frames", Level::Error, true},
        {"foundation::httpx", Level::Debug, true},  // a name prefix is not a module below
        {"foundation::http:", Level::Debug, true},
        {"foundation", Level::Debug, true},  // above an entry: the default
        {"sqlite", Level::Info, false},
        {"sqlite::pool", Level::Error, true},
        {"noisy::module::inner", Level::Trace, true},  // trace only where configured
        {"other", Level::Trace, false},
        {"other", Level::Debug, true},
        {"", Level::Debug, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.enabled(c.target, c.level), c.enabled) << c.target << " at " << level_text(c.level);
    }
}

TEST(LogFilter, OrderOfEntriesDoesNotMatter) {
    // "a::b::c" matches both entries; the longer one must win whether it is met first or last.
    const Filter a(Level::Info, {{"a", Level::Error}, {"a::b", Level::Debug}});
    const Filter b(Level::Info, {{"a::b", Level::Debug}, {"a", Level::Error}});
    for (const auto* t : {"a", "a::b", "a::b::c", "a::c", "z"})
        EXPECT_EQ(a.level_for(t), b.level_for(t)) << t;
    // Fixed expectations as well, since two filters that were wrong in the same way would still
    // agree with each other.
    EXPECT_EQ(a.level_for("a::b::c"), Level::Debug);
    EXPECT_EQ(a.level_for("a::c"), Level::Error);
    EXPECT_EQ(a.level_for("z"), Level::Info);
}

TEST(LogFormat, LineHasUtcDateTimeTargetLevelThenMessage) {
    Record r{.time = fixed_time(), .target = "shell::commands", .level = Level::Info, .message = "Started"};
    EXPECT_EQ(format_line(r), "[2026-03-01][14:05:09][shell::commands][INFO] Started");
    r.level = Level::Warn;
    // Midnight on a one-digit month and day checks the zero padding of each part.
    r.time = std::chrono::sys_days{std::chrono::year{2024} / 1 / 9};
    EXPECT_EQ(format_line(r), "[2024-01-09][00:00:00][shell::commands][WARN] Started");
    EXPECT_EQ(level_text(Level::Error), "ERROR");
    EXPECT_EQ(level_text(Level::Debug), "DEBUG");
    EXPECT_EQ(level_text(Level::Trace), "TRACE");
}

TEST(LogFormat, FieldsFollowTheMessageAsNameValue) {
    struct Case {
        Fields fields;
        std::string rendered;
    };
    // bool and char are arithmetic types too, so field_text must catch them before the numbers:
    // otherwise true would print as 1 and 'x' as 120. The UTF-8 bytes 0xc3 0xa9 lie above 0x7f and
    // need neither quotes nor escapes.
    const Case cases[] = {
        {{}, "Chunk stored"},
        {{{"hash", "ab12"}, {"size", 4096}}, "Chunk stored hash=ab12 size=4096"},
        {{{"ok", true}, {"n", -3}, {"c", 'x'}}, "Chunk stored ok=true n=-3 c=x"},
        {{{"path", "/home/a b/c"}}, R"(Chunk stored path="/home/a b/c")"},
        {{{"empty", ""}}, R"(Chunk stored empty="")"},
        {{{"q", R"(say "hi"\now)"}}, R"(Chunk stored q="say \"hi\"\\now")"},
        {{{"eq", "a=b"}}, R"(Chunk stored eq="a=b")"},
        {{{"nl", "line1\nline2\x01"}}, R"(Chunk stored nl="line1\nline2\x01")"},
        {{{"utf8", "caf\xc3\xa9"}}, "Chunk stored utf8=caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const Record r{.target = "t", .level = Level::Debug, .message = "Chunk stored", .fields = c.fields};
        EXPECT_EQ(render_message(r), c.rendered);
    }
    // The line break becomes a backslash and an n, without quotes, which keeps the record on one
    // line.
    const Record control{.target = "t", .level = Level::Debug, .message = "two\nlines"};
    EXPECT_EQ(render_message(control), "two\\nlines");
}

TEST(LogFormat, FieldValuesFromCommonTypes) {
    const Uuid id(Uuid::Bytes{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0x45, 0x67, 0x89,
                              0xab, 0xcd, 0xef});
    const std::string s = "text";
    const std::string_view sv = "view";
    // The last value is the largest 64-bit unsigned number; it would come out wrong if it passed
    // through a signed type or a double.
    const Fields fields{{"id", id},
                        {"s", s},
                        {"sv", sv},
                        {"p", std::filesystem::path("/a/b")},
                        {"u", std::uint64_t{18446744073709551615ull}}};
    // A Field holds text only, so fields built from an id, a path and a number equal those built
    // from the matching strings.
    EXPECT_THAT(fields,
                ElementsAre(Field("id", "12345678-9abc-4def-8123-456789abcdef"), Field("s", "text"),
                            Field("sv", "view"), Field("p", "/a/b"), Field("u", "18446744073709551615")));
}

// Key material cannot become a field value by accident: a byte buffer with no text form is refused.
struct OpaqueKey {
    // Neither text, number, enum nor path, and without to_string(), so it does not meet FieldValue
    // even though data() exposes its bytes.
    std::array<std::uint8_t, 32> bytes{};
    const std::uint8_t* data() const { return bytes.data(); }
};
// The requires clause on Field's constructor makes the trait false. Without it the trait would be
// true, and the error would appear only once field_text was compiled.
static_assert(!std::is_constructible_v<Field, std::string_view, OpaqueKey>);
static_assert(!std::is_constructible_v<Field, std::string_view, std::vector<std::uint8_t>>);
// The positive case: a constraint that refused everything would pass the assertions above but fail
// here.
static_assert(std::is_constructible_v<Field, std::string_view, Uuid>);
#ifdef QM_HAVE_SECRET_BYTES
static_assert(!std::is_constructible_v<Field, std::string_view, SecretBytes>);
static_assert(!std::is_constructible_v<Field, std::string_view, SecretArray<32>>);
#endif

class LogCapture : public ::testing::Test {
  protected:
    // A fresh sink for each test, so indexes such as records[0] count from that test's first
    // event.
    void SetUp() override { sink = install_capture(); }
    // With no sinks, event() returns before it builds a record, so nothing a later test logs
    // reaches this sink.
    void TearDown() override { install(Config{}, {}); }
    std::shared_ptr<CaptureSink> sink;
};

TEST_F(LogCapture, RecordsTargetLevelMessageAndFields) {
    debug("quillmere_core::x", "Chunk stored", {{"hash", "ab"}, {"size", 4}});
    warn("shell::commands", "Slow");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "quillmere_core::x");
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].message, "Chunk stored");
    EXPECT_EQ(records[0].field("hash"), "ab");
    // Values are stored as text, so the number 4 is compared as "4".
    EXPECT_EQ(records[0].field("size"), "4");
    EXPECT_EQ(records[0].field("missing"), std::nullopt);
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_THAT(sink->with_message("Slow"), ::testing::SizeIs(1));
}

TEST_F(LogCapture, EventsCarryTheActiveSpansOutermostFirst) {
    {
        // The nested blocks end the spans at set points: chunk before the second event, job before
        // the third.
        Span job("quillmere_core::applications::backup", "backup_file", {{"job_id", 7}});
        {
            Span chunk("quillmere_core::applications::backup", "store_chunk");
            info("t", "Chunk stored", {{"size", 4}});
        }
        info("t", "File done", {{"job_id", 8}});
    }
    info("t", "Outside");

    // A local copy of the sink's records; the references taken below point into it and need it to
    // stay alive.
    const auto captured = sink->captured();
    ASSERT_EQ(captured.size(), 3u);
    const Record& inner = captured[0].record;
    ASSERT_EQ(inner.spans.size(), 2u);
    EXPECT_EQ(inner.spans[0]->name, "backup_file");
    EXPECT_EQ(inner.spans[1]->name, "store_chunk");
    // field() looks at the event alone, while field_in_scope() goes on to store_chunk, which has
    // no fields, and then finds 7 in backup_file.
    EXPECT_EQ(inner.field("job_id"), std::nullopt);
    EXPECT_EQ(inner.field_in_scope("job_id"), "7");
    // Only the end is compared, because install_capture() sets no clock and the line starts with
    // the real time.
    EXPECT_THAT(captured[0].line,
                ::testing::EndsWith("[t][INFO] Chunk stored size=4 in backup_file{job_id=7}:store_chunk"));

    const Record& after = captured[1].record;
    ASSERT_EQ(after.spans.size(), 1u);
    EXPECT_EQ(after.field_in_scope("job_id"), "8");  // the event's own field shadows the span's
    EXPECT_THAT(captured[1].line, ::testing::EndsWith("File done job_id=8 in backup_file{job_id=7}"));

    EXPECT_TRUE(captured[2].record.spans.empty());
    EXPECT_THAT(captured[2].line, ::testing::EndsWith("[t][INFO] Outside"));
}

TEST_F(LogCapture, SpanContextCarriesIntoAnotherThread) {
    Span job("t", "backup_job", {{"job_id", 3}, {"name", "my docs"}});
    const SpanContext context = current_context();
    std::thread worker([&] {
        // Logged before the scope exists: a new thread starts with an empty span stack of its own
        // and inherits nothing.
        info("t", "Bare");
        // Declared before inner, so inner is destroyed first, while the adopted stack is still in
        // place.
        ContextScope scope(context);
        Span inner("t", "upload");
        info("t", "Carried");
    });
    // Both events must be captured before the sink is read, and the worker uses context by
    // reference.
    worker.join();
    EXPECT_EQ(current_context().size(), 1u);  // the worker's spans never touch this thread's stack

    const auto bare = sink->with_message("Bare");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare[0].spans.empty());
    const auto carried = sink->captured().back();
    EXPECT_EQ(carried.record.field_in_scope("job_id"), "3");
    EXPECT_THAT(carried.line,
                ::testing::EndsWith(R"(Carried in backup_job{job_id=3 name="my docs"}:upload)"));
}

TEST_F(LogCapture, ContextScopeRestoresThePreviousStack) {
    Span outer("t", "outer");
    {
        // An empty context hides outer, so inside is alone on the stack: size 1, not 2.
        ContextScope scope(SpanContext{});
        EXPECT_TRUE(current_context().empty());
        Span inside("t", "inside");
        EXPECT_EQ(current_context().size(), 1u);
    }
    // An ASSERT, because the next line indexes the vector.
    ASSERT_EQ(current_context().size(), 1u);
    EXPECT_EQ(current_context()[0]->name, "outer");
}

TEST(Log, InstalledFilterDropsRecordsAndTraceIsOffByDefault) {
    auto sink = std::make_shared<CaptureSink>();
    // The lowest level here is Debug, so the trace call stops at the floor, while the info call
    // passes it and is turned away by the Warn entry.
    install(Config{Filter(Level::Debug, {{"foundation::http", Level::Warn}}), {}}, {sink});
    trace("shell", "t");
    debug("shell", "d");
    info("foundation::http::client", "i");
    error("foundation::http::client", "e");
    EXPECT_FALSE(enabled("shell", Level::Trace));
    EXPECT_TRUE(enabled("shell", Level::Debug));
    std::vector<std::string> messages;
    for (const auto& r : sink->records()) messages.push_back(r.message);
    EXPECT_THAT(messages, ElementsAre("d", "e"));
    install(Config{}, {});
}

// A call below every level returns early; a target set below the default must still be written, and
// a later install with higher levels turns it off again.
TEST(Log, ATargetBelowTheDefaultLevelIsWrittenUntilALaterInstallRaisesIt) {
    auto sink = std::make_shared<CaptureSink>();
    // The one Trace entry pulls the floor down to Trace, although the default is Error. The debug
    // call for core::backup therefore passes the floor and is dropped by the filter.
    install(Config{Filter(Level::Error, {{"core::restore", Level::Trace}}), {}}, {sink});
    trace("core::restore::file", "kept");
    debug("core::backup", "dropped");
    EXPECT_TRUE(enabled("core::restore", Level::Trace));
    // The same sink is installed again, so it still holds "kept" and would show "dropped too" if
    // that got through.
    install(Config{Filter(Level::Warn), {}}, {sink});
    trace("core::restore::file", "dropped too");
    EXPECT_FALSE(enabled("core::restore", Level::Trace));
    std::vector<std::string> messages;
    for (const auto& r : sink->records()) messages.push_back(r.message);
    EXPECT_THAT(messages, ElementsAre("kept"));
    install(Config{}, {});
}

TEST(Log, NothingIsWrittenBeforeInstallAndInjectedClockIsUsed) {
    // Replaces whatever an earlier test installed, so the next event meets a state without sinks.
    install(Config{}, {});
    info("t", "dropped");  // no sinks: must not crash
    auto sink = std::make_shared<CaptureSink>();
    install(Config{Filter(), [] { return fixed_time(); }}, {sink});
    info("shell::commands", "Hello", {{"a", 1}});
    ASSERT_EQ(sink->captured().size(), 1u);
    EXPECT_EQ(sink->captured()[0].line, "[2026-03-01][14:05:09][shell::commands][INFO] Hello a=1");
    install(Config{}, {});
}

// The file rule, at its boundaries. Each record is "[2026-03-01][14:05:09][t][INFO] " (32 bytes), the
// message and "\n".
class LogFile : public ::testing::Test {
  protected:
    // 12 for the date, 10 for the time, 3 for [t], 6 for [INFO] and 1 for the space.
    static constexpr std::size_t kPrefix = 32;

    void SetUp() override {
        // Process id and test name keep runs apart. The two levels below them do not exist yet, so
        // the sink has to create parents too.
        dir = std::filesystem::temp_directory_path() /
              ("qm_log_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "nested" / "logs";
        // Two levels up from logs is the per-test directory; this clears leftovers of an earlier
        // run with the same name.
        std::filesystem::remove_all(dir.parent_path().parent_path());
        path = dir / "QuillMere.log";
    }
    void TearDown() override {
        // Takes the sink out of the logger before its directory is removed.
        install(Config{}, {});
        std::filesystem::remove_all(dir.parent_path().parent_path());
    }

    // Leaves an existing file alone, so a test can call seed() first, or call this again to open
    // the same file anew.
    void start() {
        auto sink = file_sink(dir, "QuillMere.log");
        ASSERT_TRUE(sink.has_value()) << sink.error().message();
        install(Config{Filter(), [] { return fixed_time(); }}, {*sink});
    }
    // Writes a record whose line, with its "\n", is exactly `length` bytes.
    static void record_of(std::size_t length, char fill = 'x') {
        // Takes off the prefix and the line end: 20,000 gives 19,967 fill characters. The length
        // must be at least 33, as the subtraction is unsigned and would wrap.
        info("t", std::string(length - kPrefix - 1, fill));
    }
    std::string contents() const {
        // Opens the path afresh on each call, so it sees a file that was begun anew. The sink is
        // still open then, so the tests rely on each record being flushed as it is written.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void seed(std::size_t bytes) {
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before start() looks at its size. An earlier file is overwritten.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'o');
    }

    std::filesystem::path dir;
    std::filesystem::path path;
};

TEST_F(LogFile, CreatesTheDirectoryWithParentsAndAppendsLines) {
    start();
    info("t", "one");
    info("t", "two", {{"k", "v"}});
    EXPECT_EQ(contents(), "[2026-03-01][14:05:09][t][INFO] one\n[2026-03-01][14:05:09][t][INFO] two k=v\n");
}

TEST_F(LogFile, AppendsToAnExistingSmallFile) {
    // Also creates the directory, so this covers opening a sink where it already exists.
    seed(100);
    start();
    info("t", "next");
    EXPECT_EQ(contents(), std::string(100, 'o') + "[2026-03-01][14:05:09][t][INFO] next\n");
}

TEST_F(LogFile, ExistingFileAtOrOverTheLimitIsBegunAnewAtStart) {
    for (const std::size_t existing : {40'000u, 40'001u, 39'999u}) {
        seed(existing);
        start();
        if (existing >= 40'000) {
            // Accepts a missing file as well as an empty one, so the test does not fix when the
            // new file is created.
            EXPECT_FALSE(std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) << existing;
        } else {
            EXPECT_EQ(std::filesystem::file_size(path), existing);
        }
        // Lets go of this round's sink before the next one seeds the same path.
        install(Config{}, {});
    }
}

TEST_F(LogFile, RecordThatFillsExactlyToTheLimitIsAppended) {
    start();
    record_of(20'000, 'a');
    record_of(20'000, 'b');  // 40,000 exactly: fits
    EXPECT_EQ(std::filesystem::file_size(path), 40'000u);
    // 32 for the prefix, one letter and the line end make 34 bytes, which must not be added to the
    // full 40,000.
    record_of(kPrefix + 2, 'c');  // one more byte of anything does not
    const auto text = contents();
    EXPECT_EQ(text, "[2026-03-01][14:05:09][t][INFO] c\n");
}

TEST_F(LogFile, RecordOneByteOverBeginsANewFileWithThatRecord) {
    start();
    record_of(20'000, 'a');
    // 20,000 and 20,001 make 40,001, one byte past the limit.
    record_of(20'001, 'b');
    const auto text = contents();
    EXPECT_EQ(text.size(), 20'001u);
    // The prefix has no lower-case a, so finding one would mean that the first record survived.
    EXPECT_EQ(text.find('a'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFile, RecordLongerThanTheLimitIsWrittenWholeToAnEmptyFile) {
    start();
    // The file is still empty, so there is nothing to delete and the record goes in whole.
    record_of(50'000, 'h');
    EXPECT_EQ(std::filesystem::file_size(path), 50'000u);
    info("t", "after");  // the file is non-empty and over: begun anew
    EXPECT_EQ(contents(), "[2026-03-01][14:05:09][t][INFO] after\n");
}

TEST_F(LogFile, HugeRecordAfterOthersDropsThemFirst) {
    start();
    info("t", "small");
    // The first record took 38 bytes; this one is over the limit by itself, yet must still remove
    // the earlier one first.
    record_of(45'000, 'h');
    EXPECT_EQ(std::filesystem::file_size(path), 45'000u);
    EXPECT_EQ(contents().find("small"), std::string::npos);
}

TEST_F(LogFile, SeededFileCountsTowardsTheLimit) {
    // The size found at opening must count: a sink counting from zero would see just 40 and then
    // 74 bytes, and would not begin a new file.
    seed(39'960);
    start();
    record_of(40, 'a');  // 40,000 exactly
    EXPECT_EQ(std::filesystem::file_size(path), 40'000u);
    record_of(kPrefix + 2);
    EXPECT_EQ(std::filesystem::file_size(path), kPrefix + 2);
}

// The lines name the user's files: nobody else may read them, whatever the umask or an earlier file.
TEST_F(LogFile, IsReadableByItsOwnerAlone) {
    const auto mode = [&] {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    // A umask of 0 takes no permission away, so the mode seen is the one the sink sets itself. It
    // belongs to the whole process, hence the restore below.
    const mode_t umask_before = ::umask(0);
    start();
    info("t", "one");
    EXPECT_EQ(mode(), std::filesystem::perms(0600));
    // This record has 39,968 bytes and the first had 36, together 40,004, so the file is begun
    // anew.
    record_of(40'000 - kPrefix);  // begun again: the new file is made the same way
    EXPECT_EQ(mode(), std::filesystem::perms(0600));
    ::umask(umask_before);

    install(Config{}, {});
    // At 39,968 bytes the file is under the limit and is kept at the next start, so the sink has
    // to narrow the mode of an existing file.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    start();
    EXPECT_EQ(mode(), std::filesystem::perms(0600));
}

TEST_F(LogFile, DirectoryThatCannotBeCreatedIsAnError) {
    std::filesystem::create_directories(dir.parent_path());
    // A plain file in the directory's place makes creating anything below it fail whatever rights
    // the user has, which a permission bit would not do for root.
    std::ofstream(dir) << "a file where the directory should be";
    const auto sink = file_sink(dir / "sub", "QuillMere.log");
    EXPECT_FALSE(sink.has_value());
}

}  // namespace
}  // namespace foundation::log

namespace foundation::log {
namespace {

TEST(LogStdout, WritesOneLinePerRecord) {
    ::testing::internal::CaptureStdout();
    // Capturing has already begun, so the sink's whole output falls inside it.
    install(Config{Filter(), [] { return fixed_time(); }}, {stdout_sink()});
    info("shell::commands", "Hello", {{"who", "the world"}});
    install(Config{}, {});
    // The value holds a space and is therefore quoted; the comparison also covers the single line
    // end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[2026-03-01][14:05:09][shell::commands][INFO] Hello who=\"the world\"\n");
}

}  // namespace
}  // namespace foundation::log
