/*
 * Exercises the helpers of tools.h group by group: exceptions that carry an errno, a replaceable
 * clock, path and time conversions, descriptor polling, user lookups, logging and the temporary
 * change of the effective user. Tables of inputs and expected results cover the pure functions.
 * The other tests work on state shared by the whole process, such as the clock source, TZ,
 * VOSTREL_NAS_ROOT, pLogFile and the group list, and put it back at their end because later tests
 * run in the same process. Tests that depend on having or lacking root rights skip themselves when
 * the process does not fit.
 */
#include "tools.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

#include "manual_clock.h"
#include "temp_dir.h"
#include "throwaway_user.h"

TEST(Throw, SystemErrorCarriesErrnoAndText) {
    struct {
        const char *msg, *what;
    } cases[] = {{"Open failed", "Open failed: No such file or directory"},
                 {"", "No such file or directory"}};  // the error's text once
    for (auto &c : cases) {
        try {
            // The text is the message, a colon and the system's error text; with an empty message
            // the separator goes too. ErrnoOf has to find the number through a plain
            // std::exception reference.
            ThrowSystem(ENOENT, c.msg);
            FAIL() << "no throw";
        } catch (const std::exception &e) {
            EXPECT_EQ(ErrnoOf(e), ENOENT);
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST(Throw, RuntimeErrorHasNoErrno) {
    try {
        ThrowRuntime("Out of list range.");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        // Zero is how ErrnoOf reports an exception that carries no error number.
        EXPECT_EQ(ErrnoOf(e), 0);
        EXPECT_STREQ(e.what(), "Out of list range.");
    }
}

TEST(Clock, ReplaceableSourceAndRestore) {
    {
        // The manual source is in force for this block only. The reads after the block run on the
        // normal clock again.
        ManualClock manual;
        const int64_t start = Now_Monotonic_Us();
        const int64_t wall = Now_Wall_Seconds();
        Sleep_Ms(10000);
        // Exact equality works because the manual clock moves by the requested wait and nothing
        // else: 10000 ms are 10000000 us and 10 s.
        EXPECT_EQ(Now_Monotonic_Us() - start, 10000000);
        EXPECT_EQ(Now_Wall_Seconds() - wall, 10);
        EXPECT_EQ(manual.Slept(), 10000000);
    }
    int64_t a = Now_Monotonic_Us();
    Sleep_Ms(2);
    // Only a lower bound here, since a real sleep may last longer than asked.
    EXPECT_GE(Now_Monotonic_Us() - a, 2000);
}

TEST(Clock, ScaledSourceKeepsEveryWaitWholeOnItsOwnClock) {
    ScaledClockSource fast(50);
    Set_Clock_Source(&fast);
    const int64_t mono = Now_Monotonic_Us();
    const int64_t wall = Now_Wall_Seconds();
    Sleep_Ms(2000);  // 40 ms of real time
    // At a factor of 50 a late wake-up is magnified too, so the clock may show far more than
    // 2000000 us, but never less.
    EXPECT_GE(Now_Monotonic_Us() - mono, 2000000);
    EXPECT_GE(Now_Wall_Seconds() - wall, 1);
    // The source is a local object, so it must be taken out before the test returns and the
    // pointer dangles.
    Set_Clock_Source(nullptr);
    // A factor below 1 is raised to 1.
    EXPECT_EQ(ScaledClockSource(0.2).Scale(), 1.0);
}

TEST(Clock, BackoffDoublesUpToItsCapAndResets) {
    Backoff b(5000, 60000);
    std::vector<int64_t> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(b.Next());
    // The first wait is the start value itself. After 40000 the doubled value would be 80000,
    // which is cut to the cap of 60000 and stays there.
    EXPECT_EQ(waits, (std::vector<int64_t>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
    b.Reset();
    EXPECT_EQ(b.Next(), 5000);
    Backoff c(1000, 30000);
    // The cap need not be on the doubling series: 16000 would become 32000 and is cut to 30000.
    for (int64_t expect : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) EXPECT_EQ(c.Next(), expect);
}

// ---- Paths ---------------------------------------------------------------

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

// One slash is taken off each side of the seam and one put in, so "a//" and "/b" give "a//b". One
// final slash of the second part goes as well: "b//" ends as "b/". An empty second part leaves the
// first unchanged.
TEST(Paths, JoinTable) {
    struct {
        const char *a, *b, *joined;
    } cases[] = {
        {"a", "b", "a/b"},   {"a/", "/b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
        {"/", "x", "/x"},    {"", "/", "/"},      {"a/", "", "a/"},   {"a//", "", "a//"},
        {"a", "b/", "a/b"},  {"", "", ""},        {"/", "/", "/"},    {"a//", "/b", "a//b"},
        {"/", "", "/"},      {"a/", "b//", "a/b/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Path_Join(c.a, c.b), c.joined) << "'" << c.a << "' + '" << c.b << "'";
    }
}

// Trailing slashes do not count, so "/a/b/" is split like "/a/b". A path without a slash lies in
// ".", and a path of slashes alone is the root for both functions.
TEST(Paths, BasenameAndDirnameTable) {
    struct {
        const char *path, *base, *dir;
    } cases[] = {
        {"/", "/", "/"},         {"/a", "a", "/"},   {"a", "a", "."},
        {"/a/b/", "b", "/a"},    {"", ".", "."},     {"/a/b/c.txt", "c.txt", "/a/b"},
        {"a/b", "b", "a"},       {"///", "/", "/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Basename(c.path), c.base) << c.path;
        EXPECT_EQ(Dirname(c.path), c.dir) << c.path;
    }
    // Cut to 4095 characters before the rules apply.
    std::string long_path = "/" + std::string(4094, 'x') + "/tail";
    // The path has 4100 characters: a slash, 4094 times x and "/tail". The first 4095 end exactly
    // before "/tail", so the long component becomes the last one.
    EXPECT_EQ(Basename(long_path), std::string(4094, 'x'));
}

TEST(Paths, RealpathResolvesAndFails) {
    TempDir tmp;
    // The temporary folder may itself lie behind a link, so the expected results are built from
    // its resolved path.
    std::string base = Realpath(tmp.path());
    ASSERT_EQ(mkdir((base + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink((base + "/d").c_str(), (base + "/link").c_str()), 0);
    struct {
        std::string in, out;
    } cases[] = {
        {base + "/d/../d/./", base + "/d"},
        {base + "/link", base + "/d"},
        {base + "//link/..", base},
    };
    for (const auto &c : cases) EXPECT_EQ(Realpath(c.in), c.out) << c.in;
    try {
        // The last component must exist too; a path that is merely well formed is not enough.
        Realpath(base + "/missing");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }
}

// ---- Times ---------------------------------------------------------------

TEST(Times, RoundTripTable) {
    // The rows include a time before the epoch, a leap day in a century year and both sides of the
    // signed 32-bit limit at 2147483647.
    struct {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1714979289, "2024-05-06T07:08:09Z"},
        {2147483647, "2038-01-19T03:14:07Z"},
        {2147483648LL, "2038-01-19T03:14:08Z"},
        {4102444800LL, "2100-01-01T00:00:00Z"},
        {4107542400LL, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
        {253402300799LL, "9999-12-31T23:59:59Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TimeToString(c.seconds), c.text);
        EXPECT_EQ(StringtoTime(c.text), c.seconds) << c.text;
    }
}

TEST(Times, IndependentOfLocalZone) {
    const char *old = getenv("TZ");
    // The value is copied because the pointer from getenv may no longer hold it once setenv has
    // replaced the variable.
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // If the text were read as New York time, the result would be 18000, five hours off.
    EXPECT_EQ(StringtoTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(TimeToString(1720000000), "2024-07-03T09:46:40Z");
    // A variable that was unset is removed again, not set to an empty text, which would be a
    // different state.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(Times, FractionsAndMalformedTexts) {
    const int64_t base = StringtoTime("2024-05-06T07:08:09Z");
    // All-zero fields mean day 0 of January 1900, which normalizes to the day before.
    const int64_t day_before_1900 = -2209075200LL;  // 1899-12-31, a zeroed record
    // Fields read before the parse stops are kept and the rest stay zero. With month 13 only the
    // year 2024 survives; month and day are zero, and day 0 of January 2024 is 2023-12-31.
    struct {
        const char *text;
        int64_t seconds;
    } cases[] = {
        {"2024-05-06T07:08:09.1234567Z", base},
        {"2024-05-06T07:08:09", base},           // no Z
        {"2024-05-06", base - 7 * 3600 - 8 * 60 - 9},  // date alone: midnight
        {"2024-05-06T07", base - 8 * 60 - 9},
        {"2024-13-06T07:08:09Z", StringtoTime("2023-12-31T00:00:00Z")},  // bad month
        {"", day_before_1900},
        {"garbage", day_before_1900},
        {"2038-01-19T03:14:08+01:00", 2147483648LL},  // offset ignored
    };
    for (const auto &c : cases) EXPECT_EQ(StringtoTime(c.text), c.seconds) << c.text;
}

// ---- Descriptors and users -----------------------------------------------

TEST(Descriptors, ReadableWithPollAnyNumber) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With a timeout of 0 the call only looks and does not wait; the pipe is still empty.
    EXPECT_FALSE(IS_FD_Readable(fds[0], 0));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(IS_FD_Readable(fds[0], 0));

    // A descriptor number beyond the 1024 of select; the soft limit is
    // raised for it when it is lower (1024 is a common default).
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const struct rlimit saved = lim;
    // The limit is one above the highest allowed number, so descriptor 1500 needs a limit of 1501.
    // The soft limit can be raised only up to the hard one.
    if (lim.rlim_cur <= 1500 && lim.rlim_max > 1500) {
        lim.rlim_cur = 1501;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // F_DUPFD returns the lowest free number from 1500 up. The copy shares the pipe, so the unread
    // byte makes it readable at once.
    int high = fcntl(fds[0], F_DUPFD, 1500);
    if (high >= 0) {
        EXPECT_TRUE(IS_FD_Readable(high, 10));
        close(high);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    close(fds[1]);
    close(fds[0]);
    try {
        IS_FD_Readable(fds[0], 0);  // closed now
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), EBADF);
    }
    // The skip comes last so that the checks not needing the high descriptor have already run.
    if (high < 0) GTEST_SKIP() << "the descriptor limit (" << saved.rlim_max << ") allows no descriptor 1500";
}

TEST(Users, CurrentUserIsEffectiveUser) {
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(Get_Current_User(), pw->pw_name);
}

TEST(Users, CurrentUserWithoutEntryCarriesErrno) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without an account";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes of the child: 0 when the exception carries an errno, 2 when it carries none,
        // 1 when nothing was thrown or the uid could not be used.
        int code = 1;
        if (seteuid(54321) == 0 && getpwuid(54321) == nullptr) {
            try {
                Get_Current_User();
            } catch (const std::exception &e) {
                code = ErrnoOf(e) != 0 ? 0 : 2;
            }
        }
        // The child must leave here, or it would carry on with the parent's remaining tests.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Users, HomePathFromTheShareLookup) {
    TempDir root;
    setenv("VOSTREL_NAS_ROOT", root.path().c_str(), 1);
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string user = pw->pw_name;
    // The variable moves the lookup into the temporary folder, where homes are expected under
    // volume1/homes.
    std::string home = root.path() + "/volume1/homes/" + user;
    std::filesystem::create_directories(home);
    EXPECT_EQ(Get_Home_Path(user), Realpath(home));

    // An unknown user: the lookup gives -ENOENT with errno 0.
    errno = EAGAIN;  // stale errno must not leak into the result
    try {
        Get_Home_Path("no_such_user_vostrel");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
        // The error text appears twice: once in brackets as part of the message, once appended as
        // for each system error.
        EXPECT_STREQ(e.what(),
                     "Get user home path fail.(No such file or directory): No such file or directory");
    }
    // A home share folder that does not exist fails in Realpath.
    std::filesystem::remove_all(home);
    try {
        Get_Home_Path(user);
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }
    unsetenv("VOSTREL_NAS_ROOT");
}


// ---- Logging -------------------------------------------------------------

TEST(Logging, LineFormatOnStderrAndFile) {
    TempDir tmp;
    std::string path = tmp / "log.txt";
    pLogFile = fopen(path.c_str(), "w+");
    ASSERT_NE(pLogFile, nullptr);
    testing::internal::CaptureStderr();
    Log_Print("hello %d\n", 42);
    // This must stay directly below the Log_Print call, because the expected line number is
    // counted back from here.
    int line = __LINE__ - 1;
    std::string err = testing::internal::GetCapturedStderr();
    fclose(pLogFile);
    pLogFile = nullptr;

    char head[64];
    snprintf(head, sizeof head, "[/tools_test.cpp:%4d]-[", line);
    for (const std::string &text : {err, ReadFileBytes(path)}) {
        // [/file:line]-[HH:MM:SS]:[tid]->\tmessage
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        std::string rest = text.substr(strlen(head));
        int hh, mm, ss, used = 0;
        unsigned long tid;
        // The position stored by %n is not counted in the result, so four conversions are the full
        // match.
        ASSERT_EQ(sscanf(rest.c_str(), "%2d:%2d:%2d]:[%lu]->%n", &hh, &mm, &ss, &tid, &used), 4)
            << text;
        // %2d would also accept a one-digit hour; the colon at index 2 proves it is padded.
        EXPECT_EQ(rest.substr(0, 9)[2], ':');
        EXPECT_EQ(tid, static_cast<unsigned long>(gettid()));
        EXPECT_EQ(rest.substr(static_cast<size_t>(used)), "\thello 42\n") << text;
    }
}

TEST(Logging, FileRestartsPastTheLimit) {
    // 50 MiB, 50 * 1024 * 1024. The test lowers the limit so that a few lines reach it.
    EXPECT_EQ(g_i64LogFileLimit, 52428800);
    TempDir tmp;
    std::string path = tmp / "log.txt";
    pLogFile = fopen(path.c_str(), "w+");
    ASSERT_NE(pLogFile, nullptr);
    const int64_t saved = g_i64LogFileLimit;
    g_i64LogFileLimit = 300;

    testing::internal::CaptureStderr();
    int n = 0;
    int64_t size = 0;
    while (size <= 300) {
        Log_Print("line %02d of the log\n", n++);
        size = static_cast<int64_t>(ReadFileBytes(path).size());
    }
    // The crossing line is whole at the end; the file is now rewound.
    std::string full = ReadFileBytes(path);
    char last[32];
    snprintf(last, sizeof last, "line %02d of the log\n", n - 1);
    EXPECT_EQ(full.substr(full.size() - strlen(last)), last);
    // Passing the limit moves the write position to the start and leaves the old content in place.
    EXPECT_EQ(ftello(pLogFile), 0);

    Log_Print("NEXT\n");
    testing::internal::GetCapturedStderr();
    std::string after = ReadFileBytes(path);
    // The NEXT line is shorter than the first line it overwrites, so the length stays and a rest
    // of the old line follows it.
    EXPECT_EQ(static_cast<int64_t>(after.size()), size);  // not truncated
    size_t first_end = after.find('\n');
    EXPECT_NE(after.substr(0, first_end + 1).find("->\tNEXT\n"), std::string::npos) << after;
    EXPECT_EQ(after.substr(after.size() - strlen(last)), last);

    g_i64LogFileLimit = saved;
    fclose(pLogFile);
    pLogFile = nullptr;
}

// ---- Acting as a user --------------------------------------------------------

namespace {

std::vector<gid_t> Groups() {
    // The first call only asks for the number of groups, the second fills them in. Sorting makes
    // two lists comparable whatever order the system returns.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

}  // namespace

// The switch once changed only the effective uid: root's groups stayed, and
// with them every root-group-readable file.
TEST(EffectiveUserSwitch, SwitchesGroupsGidAndUidAndRestoresThem) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    ThrowawayUser account("vsw");
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    ASSERT_NE(account.uid, static_cast<uid_t>(-1));
    const std::vector<gid_t> saved = Groups();
    std::vector<gid_t> rootGroups = {0, 4};  // root's own and one more, as a daemon may have
    ASSERT_EQ(setgroups(rootGroups.size(), rootGroups.data()), 0);
    const std::vector<gid_t> before = Groups();

    // Going in, n is the room in the list; coming out, the number of groups found. The call
    // returns -1 when the room is too small.
    int n = 64;
    std::vector<gid_t> expected(static_cast<size_t>(n));
    ASSERT_GE(getgrouplist(account.name.c_str(), account.gid, expected.data(), &n), 0);
    expected.resize(static_cast<size_t>(n));
    std::sort(expected.begin(), expected.end());
    {
        EffectiveUserSwitch as_user(account.uid);
        EXPECT_TRUE(as_user.Switched());
        EXPECT_EQ(geteuid(), account.uid);
        EXPECT_EQ(getegid(), account.gid);
        const std::vector<gid_t> inside = Groups();
        EXPECT_EQ(inside, expected);
        EXPECT_EQ(std::count(inside.begin(), inside.end(), 0u), 0) << "root's group kept";
        {
            EffectiveUserSwitch again(account.uid);  // nested, same user: nothing to do
            EXPECT_FALSE(again.Switched());
        }
        // The inner object switched nothing, so its end must not switch back to root while the
        // outer one is still active.
        EXPECT_EQ(geteuid(), account.uid);
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(Groups(), before);

    // An account that does not exist: refused, nothing switched.
    try {
        EffectiveUserSwitch nobody(static_cast<uid_t>(2147000001));
        ADD_FAILURE() << "switched to a uid without an account";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    // The comparison is with the list set by this test, not the one it started with, which is
    // restored last.
    EXPECT_EQ(Groups(), before);
    ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);
}

// Without the rights to switch, the switch fails instead of going on as the
// caller.
TEST(EffectiveUserSwitch, FailedSwitchThrowsAndKeepsTheCaller) {
    if (geteuid() == 0) GTEST_SKIP() << "root may switch to anybody; this needs an unprivileged process";
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == geteuid()) GTEST_SKIP() << "no other account \"nobody\"";
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const std::vector<gid_t> groups = Groups();
    try {
        EffectiveUserSwitch as_nobody(pw->pw_uid);
        ADD_FAILURE() << "switched without the rights to";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EPERM);
    }
    // All three identities are compared, so a switch that stopped halfway would show.
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(getegid(), gid);
    EXPECT_EQ(Groups(), groups);
}
