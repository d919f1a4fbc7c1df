/*
 * Runs the walker over small trees built on disk and compares what it returns with the expected
 * entries and errors. Most tests go through walk_all(), which turns a walk into "path:type"
 * strings relative to the root. Since the system decides the order of names in a folder, lists are
 * compared without regard to order, and order is checked only where the walker promises it. The
 * last tests cover the metadata read and the warmers, which visit folders alongside a walk.
 */
#include "foundation/fs/walk.hpp"
#include "foundation/fs/warm_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace foundation::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A temporary folder that lives as long as the test; the helpers take paths relative to it.
class TempTree {
  public:
    TempTree() {
        std::string tmpl = (stdfs::temp_directory_path() / "qm-walk-XXXXXX").string();
        // mkdtemp fills in the X's in place, so it needs a writable string. It makes the folder
        // with mode 0700, and the wider mode set next lets the unprivileged child process of a
        // later test in.
        root_ = ::mkdtemp(tmpl.data());
        ::chmod(root_.c_str(), 0755);
    }
    // A folder gets its mode back before the iterator steps into it, so one set to mode 0 can be
    // listed and removed. Links are left out because chmod follows them: a link to "/" would
    // otherwise change a folder outside the tree.
    ~TempTree() {
        std::error_code ec;
        // Undo any mode a test took away so the tree can be removed.
        for (auto it = stdfs::recursive_directory_iterator(
                 root_, stdfs::directory_options::skip_permission_denied, ec);
             it != stdfs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }
    // Makes the missing parent folders too, so "a/deep/two" alone creates three levels. The stream
    // is closed at the end of its statement, so the content is on disk when the path is returned.
    stdfs::path file(const std::string& rel, const std::string& content = "x") const {
        stdfs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << content;
        return root_ / rel;
    }
    stdfs::path dir(const std::string& rel) const {
        stdfs::create_directories(root_ / rel);
        return root_ / rel;
    }
    // The target is stored as given; a relative one is resolved from the folder that holds the
    // link, not from the root of the tree.
    void link(const std::string& target, const std::string& rel) const {
        stdfs::create_symlink(target, root_ / rel);
    }

  private:
    stdfs::path root_;
};

struct Seen {
    std::vector<std::string> entries;  // "rel:type" in walk order
    std::vector<WalkError> errors;
};

char type_char(FileType t) {
    switch (t) {
        case FileType::Regular:
            return 'f';
        case FileType::Directory:
            return 'd';
        case FileType::Symlink:
            return 'l';
        case FileType::Other:
            return 'o';
    }
    return '?';
}

// Works on the text of the paths alone, so names below a root that is itself a link stay relative
// to that link.
std::string rel(const stdfs::path& root, const stdfs::path& p) {
    return p == root ? "." : p.lexically_relative(root).string();
}

Seen walk_all(const stdfs::path& root, WalkOptions options = {}, const std::set<std::string>& prune = {}) {
    Seen s;
    Walker w(root, options);
    while (auto item = w.next()) {
        if (!item->has_value()) {
            s.errors.push_back(item->error());
            continue;
        }
        const std::string r = rel(root, (*item)->path);
        s.entries.push_back(r + ":" + type_char((*item)->type));
        // Must come before the next call to next(), which would enter the folder.
        if (prune.contains(r)) w.prune();
    }
    return s;
}

TEST(Walker, PreOrderFoldersBeforeTheirContentsAndPrunedFoldersNotEntered) {
    TempTree t;
    t.file("a/one");
    t.file("a/deep/two");
    t.file("b/three");
    t.file("top");
    const auto all = walk_all(t.root());
    EXPECT_TRUE(all.errors.empty());
    EXPECT_THAT(all.entries, UnorderedElementsAre(".:d", "a:d", "a/one:f", "a/deep:d", "a/deep/two:f", "b:d",
                                                  "b/three:f", "top:f"));
    // A missing entry gives the position past the end; the comparison of the full list above has
    // already shown that none is missing.
    auto pos = [&](const std::string& e) {
        return std::find(all.entries.begin(), all.entries.end(), e) - all.entries.begin();
    };
    EXPECT_EQ(pos(".:d"), 0);
    EXPECT_LT(pos("a:d"), pos("a/deep:d"));
    EXPECT_LT(pos("a/deep:d"), pos("a/deep/two:f"));
    // Depth first: everything of a comes before or after everything of b, never interleaved.
    const bool a_first = pos("a:d") < pos("b:d");
    // The order of a and b is up to the system, so each entry below a is only required to lie on
    // the same side of b as a itself.
    for (const auto* e : {"a/one:f", "a/deep:d", "a/deep/two:f"})
        EXPECT_EQ(pos(e) < pos("b:d"), a_first) << e;

    // The pruned folder is still reported; only its contents are missing.
    const auto pruned = walk_all(t.root(), {}, {"a"});
    EXPECT_THAT(pruned.entries, UnorderedElementsAre(".:d", "a:d", "b:d", "b/three:f", "top:f"));
}

TEST(Walker, LinksAreEntriesOfTheirOwnUnlessFollowed) {
    TempTree t;
    t.file("real/inner", "12345");
    t.file("f", "abc");
    t.link("real", "to_dir");
    t.link("f", "to_file");

    const auto plain = walk_all(t.root());
    EXPECT_TRUE(plain.errors.empty());
    EXPECT_THAT(plain.entries,
                UnorderedElementsAre(".:d", "real:d", "real/inner:f", "f:f", "to_dir:l", "to_file:l"));

    // The same folder turns up twice, as real and as to_dir. That is no loop, because neither lies
    // inside the other.
    const auto followed = walk_all(t.root(), {.follow_links = true});
    EXPECT_TRUE(followed.errors.empty());
    EXPECT_THAT(followed.entries, UnorderedElementsAre(".:d", "real:d", "real/inner:f", "f:f", "to_dir:d",
                                                       "to_dir/inner:f", "to_file:f"));
    Walker w(t.root(), {.follow_links = true});
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        const std::string r = rel(t.root(), (*item)->path);
        // The flag stays true though the type is now the target's. It belongs to the link alone:
        // to_dir/inner, reached through a link, does not have it.
        EXPECT_EQ((*item)->path_is_symlink, r == "to_dir" || r == "to_file") << r;
    }
}

TEST(Walker, LoopOfLinksIsOneErrorAndTheWalkGoesOn) {
    TempTree t;
    t.file("a/b/file");
    t.link("..", "a/b/up");               // back to a
    t.link(t.root().string(), "a/root");  // back to the root
    t.file("z/after");
    const auto s = walk_all(t.root(), {.follow_links = true});
    // One error for each link: a/b/up leads to a and a/root to the root, and both folders are on
    // the current path when their link is met.
    ASSERT_EQ(s.errors.size(), 2u);
    for (const auto& e : s.errors) {
        EXPECT_TRUE(e.is_loop);
        ASSERT_TRUE(e.path);
        EXPECT_THAT(e.text, ::testing::HasSubstr("File system loop found: " + e.path->string()));
    }
    // z shows that the walk goes on after the loops, and neither link is listed as an entry.
    EXPECT_THAT(s.entries, UnorderedElementsAre(".:d", "a:d", "a/b:d", "a/b/file:f", "z:d", "z/after:f"));
}

// A link to a folder above the root would walk the root again and all beside it; one beside the root
// is still followed.
TEST(Walker, FoldersAboveTheRootAreOnThePathAndNeverEntered) {
    TempTree t;
    t.file("deep/src/a");
    t.file("deep/beside/b");
    t.dir("links");
    t.link("../deep/src", "links/alias");                     // the root, as the walk is given it
    t.link("..", "deep/src/up");                              // above the root as resolved
    t.link((t.root() / "links").string(), "deep/src/given");  // above the root as given
    t.link("/", "deep/src/top");
    t.link("../beside", "deep/src/side");
    // The walk starts at a link, so the path as given runs through links while the resolved one
    // runs through deep.
    const stdfs::path root = t.root() / "links/alias";

    const auto s = walk_all(root, {.follow_links = true});
    // side leads to deep/beside, which lies next to the resolved root and not above it, so it is
    // entered.
    EXPECT_THAT(s.entries, UnorderedElementsAre(".:d", "a:f", "side:d", "side/b:f"));
    std::vector<std::string> loops;
    for (const auto& e : s.errors) {
        EXPECT_TRUE(e.is_loop) << e.text;
        loops.push_back(rel(root, e.path.value_or("?")));
    }
    EXPECT_THAT(loops, UnorderedElementsAre("up", "given", "top"));
}

TEST(Walker, BrokenLinkIsAnErrorOnlyWhenFollowed) {
    TempTree t;
    t.link("nowhere", "dangling");
    t.file("ok");
    EXPECT_TRUE(walk_all(t.root()).errors.empty());
    const auto s = walk_all(t.root(), {.follow_links = true});
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].path, t.root() / "dangling");
    // Comparing with std::errc goes by the meaning of the error, which the system code ENOENT maps
    // to.
    EXPECT_EQ(s.errors[0].code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(s.errors[0].depth, 1u);
    EXPECT_THAT(s.entries, UnorderedElementsAre(".:d", "ok:f"));
}

TEST(Walker, MissingRootIsOneErrorAtDepthZero) {
    TempTree t;
    // No entry comes out for the root, and the loop in walk_all() ends after the single error.
    const auto s = walk_all(t.root() / "absent");
    EXPECT_TRUE(s.entries.empty());
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].depth, 0u);
    EXPECT_EQ(s.errors[0].code, std::errc::no_such_file_or_directory);
    EXPECT_THAT(s.errors[0].text, ::testing::HasSubstr((t.root() / "absent").string()));
}

TEST(Walker, RootThatIsALinkIsFollowed) {
    TempTree t;
    t.file("real/x");
    t.link("real", "alias");
    // follow_links is off here, yet the root is typed as a folder and entered.
    const auto s = walk_all(t.root() / "alias");
    EXPECT_THAT(s.entries, UnorderedElementsAre(".:d", "x:f"));
}

// Root reads every folder, so the unreadable case runs in a child process as "nobody".
TEST(Walker, UnreadableFolderIsAnErrorAndTheWalkGoesOn) {
    TempTree t;
    t.file("locked/hidden");
    t.file("open/seen");
    ::chmod((t.root() / "locked").c_str(), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, because after setuid the process may no longer change it. When the
        // tests do not run as root, the child keeps its user, whom mode 0 shuts out as well.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // The child reports through the pipe and leaves with _exit, which runs no destructors;
        // otherwise its copy of TempTree would delete the tree under the parent.
        const auto s = walk_all(t.root());
        std::string out;
        for (const auto& e : s.entries) out += "E " + e + "\n";
        for (const auto& e : s.errors)
            out += "X " + rel(t.root(), e.path.value_or("?")) + " " + std::to_string(e.depth) + " " +
                   (e.code == std::errc::permission_denied ? "denied" : e.code.message()) + "\n";
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reading ends at 0 bytes, which needs every write end closed, the parent's own included. It
    // comes before waitpid so that a child with a full pipe is not left waiting.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop privileges";
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < out.size();) {
        const auto j = out.find('\n', i);
        lines.push_back(out.substr(i, j - i));
        i = j + 1;
    }
    // The locked folder appears twice: as an entry, since its type is known from its parent, and
    // then as an error at depth 1 when the walk tries to read it.
    EXPECT_THAT(
        lines, UnorderedElementsAre("E .:d", "E locked:d", "E open:d", "E open/seen:f", "X locked 1 denied"));
}

TEST(ReadMetadata, KeepsNanosecondsAndSizeAndReadsThroughLinksOnlyWhenAsked) {
    TempTree t;
    const auto f = t.file("f", "hello");
    t.link("f", "l");
    // The first time is for access and the second for modification; they differ so that a mix-up
    // would show.
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'001, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

    auto m = read_metadata(t.root() / "l", true);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, FileType::Regular);
    EXPECT_EQ(m->size, 5u);
    ASSERT_TRUE(m->mtime);
    // 1,700,000,001 seconds times 10^9 plus 987,654,321 nanoseconds.
    EXPECT_EQ(m->mtime->time_since_epoch().count(), 1'700'000'001'987'654'321);

    auto own = read_metadata(t.root() / "l", false);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->type, FileType::Symlink);
    EXPECT_EQ(own->size, 1u);  // the link's text "f"

    EXPECT_EQ(read_metadata(t.root() / "none", true).error(), std::errc::no_such_file_or_directory);
}

// The warmers read every folder below the root once, except what the walk leaves out: a folder the
// caller skips, with all below it, and a link to a folder, which they never follow.
TEST(WarmAhead, ReadsEveryFolderOnceButSkippedOnesAndLinks) {
    TempTree t;
    t.file("a/b/c/f");
    t.file("a/b/g");
    t.dir("a/e");
    t.file("skip/inner/h");
    t.dir("x/y");
    t.link("a", "x/to_a");
    t.link("../..", "x/y/up");
    std::mutex mutex;
    // A multiset, so that a folder offered twice would show as a second element.
    std::multiset<std::string> offered;
    WarmAhead warm(t.root(), 3, [&](const stdfs::path& folder, const struct stat& st) {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        // The callback may run on several threads at once, so the set is filled under the lock.
        std::lock_guard lock(mutex);
        offered.insert(folder.lexically_relative(t.root()).string());
        // True means leave out what is below: skip itself is expected in the result, skip/inner is
        // not.
        return folder.filename() == "skip";
    });
    // The result is complete only once the warmers are done.
    warm.wait();
    std::lock_guard lock(mutex);
    // The root itself is not offered, and nothing appears under x/to_a or x/y/up, the two links.
    EXPECT_EQ(offered, (std::multiset<std::string>{"a", "a/b", "a/b/c", "a/e", "skip", "x", "x/y"}));
}

}  // namespace
}  // namespace foundation::fs
