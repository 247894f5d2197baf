#include "zorvat/base/library_locks.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace zorvat {

#ifndef _WIN32
namespace {

// The calls into libraries whose locks a fork must not split (LibraryCall)
// share it; a fork takes it alone. Writer-preferring, so a fork beside threads
// that keep making such calls is not starved. Plain storage, never destroyed (C19).
pthread_rwlock_t g_library_calls;
// This thread's LibraryCalls under way: a nested one takes nothing more (a
// second read lock would wait behind a waiting fork for ever).
thread_local int t_library_calls = 0;

void init_library_calls() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
#ifdef __GLIBC__
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    pthread_rwlock_init(&g_library_calls, &attr);
    pthread_rwlockattr_destroy(&attr);
}

// SQLite's static mutexes, in an order no thread of SQLite takes two of them
// against: the shared-cache list and the random generator take the main
// mutex inside theirs, the page caches and the VFS's file list take the
// memory mutex inside theirs, and the memory mutex is taken last (SQLite
// takes no other inside it).
constexpr int kSqliteStatic[] = {
    SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_APP3, SQLITE_MUTEX_STATIC_OPEN,
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2,
    SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};
constexpr std::size_t kSqliteCount = sizeof(kSqliteStatic) / sizeof(kSqliteStatic[0]);
// Found once, when the handlers are installed (sqlite3_mutex_alloc of a static
// mutex sets up SQLite's mutexes, and allocates nothing).
sqlite3_mutex* g_sqlite[kSqliteCount] = {};

void before_fork() {
    pthread_rwlock_wrlock(&g_library_calls);
    for (sqlite3_mutex* m : g_sqlite) sqlite3_mutex_enter(m);  // a null one (no mutexes built in) is no-op
}

void after_fork_in_parent() {
    for (std::size_t i = kSqliteCount; i-- > 0;) sqlite3_mutex_leave(g_sqlite[i]);
    pthread_rwlock_unlock(&g_library_calls);
}

// The child's one thread has a new id: SQLite's plain mutexes are let go (no
// owner is checked), the rwlock, whose writer is known by id, is made afresh.
void after_fork_in_child() {
    for (std::size_t i = kSqliteCount; i-- > 0;) sqlite3_mutex_leave(g_sqlite[i]);
    init_library_calls();
    t_library_calls = 0;
}

}  // namespace

void install_fork_handlers() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        init_library_calls();
        for (std::size_t i = 0; i < kSqliteCount; ++i) g_sqlite[i] = sqlite3_mutex_alloc(kSqliteStatic[i]);
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    });
}

LibraryCall::LibraryCall() noexcept {
    install_fork_handlers();
    if (t_library_calls++ == 0) pthread_rwlock_rdlock(&g_library_calls);
}

LibraryCall::~LibraryCall() {
    if (--t_library_calls == 0) pthread_rwlock_unlock(&g_library_calls);
}
#else
void install_fork_handlers() noexcept {}
LibraryCall::LibraryCall() noexcept {}
LibraryCall::~LibraryCall() {}
#endif

}  // namespace zorvat
