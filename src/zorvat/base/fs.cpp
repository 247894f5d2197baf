#include "zorvat/base/fs.hpp"
#include "zorvat/base/cancel.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/exit_gate.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zorvat::fs {

namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void raise_os_error(int err, const stdfs::path& where) {
    if (err == 0) err = EIO;
    throw OSError(err, std::generic_category().message(err), pathtext::from_fs(where));
}

[[noreturn]] void raise_os_error(const std::error_code& ec, const stdfs::path& where) {
    const auto cond = ec.default_error_condition();
    raise_os_error(cond.category() == std::generic_category() ? cond.value() : ec.value(), where);
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;
constexpr std::size_t kHostDigits = 8;
// A copy whose writer cannot be asked whether it is alive (another host, an
// older name without its writer, Windows) is stale only when it is this old:
// far beyond what any write of one file takes.
constexpr std::chrono::hours kStaleAge{6};

// This host as a writer's pid means it: host name, boot and pid namespace
// (containers that share a folder have pids of their own). Hashed to 8 digits.
std::uint32_t host_tag() {
    static const std::uint32_t tag = [] {
        std::string id;
#ifdef _WIN32
        if (const char* name = std::getenv("COMPUTERNAME")) id = name;
#else
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) id = name;
#endif
        std::ifstream boot("/proc/sys/kernel/random/boot_id");
        std::string line;
        // Appended piece by piece: g++ 12 at -O3 warns falsely on "\n" + a temporary.
        if (boot && std::getline(boot, line)) id.append(1, '\n').append(line);
        std::error_code ec;
        const stdfs::path ns = stdfs::read_symlink("/proc/self/ns/pid", ec);
        if (!ec) id.append(1, '\n').append(ns.string());
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : id) h = (h ^ c) * 16777619u;
        return h;
    }();
    return tag;
}

std::int64_t current_pid() {
#ifdef _WIN32
    return static_cast<std::int64_t>(::_getpid());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

// Whether the process `pid` of this host is surely gone (false when unsure).
bool process_gone(std::int64_t pid) {
#ifdef _WIN32
    (void)pid;
    return false;  // told by age only
#else
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
#endif
}

// ".tmp-<writer's pid>-<host tag>-<16 random hex digits>": the name tells
// which writer may still be filling it.
std::string temp_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t r = rng();
    return fmt::format("{}{}-{:08x}-{:016x}", kTempMark, current_pid(), host_tag(), r);
}

bool all_hex(std::basic_string_view<stdfs::path::value_type> s) {
    using Char = stdfs::path::value_type;
    return std::all_of(s.begin(), s.end(), [](Char c) {
        return (c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f'));
    });
}

// A temporary copy of `path` that some writer made: the file's own name, the
// mark, and either the writer's pid, host tag and 16 hex digits, or (as older
// writers named it) the 16 hex digits alone.
struct TempName {
    std::int64_t pid = 0;  // 0: not known
    std::uint32_t host = 0;
};
std::optional<TempName> temp_of(const stdfs::path& candidate, const stdfs::path& path) {
    // Native strings: no conversion of names that the narrow encoding cannot hold.
    using Char = stdfs::path::value_type;
    using View = std::basic_string_view<Char>;
    const stdfs::path::string_type name = candidate.filename().native();
    stdfs::path::string_type prefix = path.filename().native();
    for (char c : kTempMark) prefix.push_back(static_cast<Char>(c));
    if (name.size() < prefix.size() + kTempDigits || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    View rest = View(name).substr(prefix.size());
    if (rest.size() == kTempDigits) return all_hex(rest) ? std::optional<TempName>(TempName{}) : std::nullopt;
    // <pid>-<host>-<random>
    const std::size_t dash = rest.find(Char('-'));
    if (dash == View::npos || dash == 0 || dash > 10 || rest.size() != dash + 1 + kHostDigits + 1 + kTempDigits ||
        rest[dash + 1 + kHostDigits] != Char('-'))
        return std::nullopt;
    TempName t;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < Char('0') || rest[i] > Char('9')) return std::nullopt;
        t.pid = t.pid * 10 + (rest[i] - Char('0'));
    }
    const View host = rest.substr(dash + 1, kHostDigits), random = rest.substr(dash + 2 + kHostDigits);
    if (!all_hex(host) || !all_hex(random)) return std::nullopt;
    for (Char c : host) t.host = t.host * 16 + static_cast<std::uint32_t>(c <= Char('9') ? c - Char('0') : c - Char('a') + 10);
    return t;
}

// Copies may hold what the file holds (a password) and are never read: the
// next successful write of the same file removes those whose writer is gone
// (killed between making and renaming its copy). A copy of a writer that may
// still be alive is its own, about to be renamed: removing it made that
// writer's rename fail. Best effort.
void remove_stale_temps(const stdfs::path& path, stdfs::file_time_type began) {
    std::error_code ec;
    const stdfs::path dir = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    std::vector<stdfs::path> stale;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<TempName> temp = temp_of(it->path(), path);
        if (!temp || !it->is_regular_file(ec)) continue;
        std::error_code tec;
        const stdfs::file_time_type written = stdfs::last_write_time(it->path(), tec);
        if (tec || written > began) continue;  // being written right now
        const bool gone = temp->pid != 0 && temp->host == host_tag() && process_gone(temp->pid);
        if (gone || began - written > kStaleAge) stale.push_back(it->path());
    }
    for (const stdfs::path& p : stale) stdfs::remove(p, ec);
}

// ---- this process's copies ------------------------------------------------------
// A copy being filled when the process ends (a thread writing a report while
// the program calls sys.exit) is removed with the process, not left for the
// next write of that name: the copies in progress are listed, and
// remove_own_temps takes them away at the end. From then on no writer makes
// or renames a copy: it stops where it is, as the process is ending under it.
// A copy is made (and renamed) with the list's lock held, so the removal sees
// every copy that exists or none that is still to come: a copy made between
// the removal and the process's last instant was left behind empty (E36).

struct OwnTemps {
    std::mutex mu;
    std::vector<stdfs::path> paths;
    bool ended = false;
};

// Never destroyed (a writer may still be at work as the process exits). A
// forked child starts a list of its own (forget_own_temps_after_fork).
std::atomic<OwnTemps*> g_own_temps{new OwnTemps()};

// One copy of this process, listed from before it is made until it is
// renamed or removed (by its writer, before this object ends).
class OwnTemp {
public:
    explicit OwnTemp(stdfs::path temp) : temp_(std::move(temp)), list_(*g_own_temps.load()) {
        std::lock_guard<std::mutex> lock(list_.mu);
        if (list_.ended) exit_gate::park();
        list_.paths.push_back(temp_);
    }
    ~OwnTemp() { forget(); }
    OwnTemp(const OwnTemp&) = delete;
    OwnTemp& operator=(const OwnTemp&) = delete;

    // Makes the copy (`open` creates the file) with the list's lock held:
    // once the list was taken away no copy is made any more. Creating a file
    // is short; writers of other files wait only for that moment.
    template <class Open>
    void make(Open&& open) {
        std::lock_guard<std::mutex> lock(list_.mu);
        if (list_.ended) exit_gate::park();
        open();
    }
    // Renames the copy over `path`, unless the process ended (its copy is gone then).
    void rename_to(const stdfs::path& path, std::error_code& ec) {
        {
            std::lock_guard<std::mutex> lock(list_.mu);
            if (list_.ended) exit_gate::park();
            stdfs::rename(temp_, path, ec);
        }
        if (ec) return;
        forget();
        // The output is in place: the command's outcome stands (C60).
        cancel::note_committed();
    }

private:
    void forget() {
        if (done_) return;
        done_ = true;
        std::lock_guard<std::mutex> lock(list_.mu);
        auto it = std::find(list_.paths.begin(), list_.paths.end(), temp_);
        if (it != list_.paths.end()) list_.paths.erase(it);
    }
    stdfs::path temp_;
    OwnTemps& list_;
    bool done_ = false;
};

std::atomic<bool> g_own_temps_claimed{false};

// The final mode of a temporary copy, before any byte is written: an existing
// file keeps its own, a new credentials file is never readable by others, not
// even briefly.
void give_final_mode(const stdfs::path& temp, const stdfs::path& path, NewFileMode new_mode, std::error_code& ec) {
    const stdfs::file_status old = stdfs::status(path, ec);
    if (!ec && stdfs::exists(old)) {
        stdfs::permissions(temp, old.permissions(), ec);
    } else if (new_mode == NewFileMode::OwnerOnly) {
        stdfs::permissions(temp, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
    } else {
        ec.clear();
    }
}

void write_atomic(const stdfs::path& given, std::string_view data, bool text, NewFileMode new_mode) {
    const stdfs::file_time_type began = stdfs::file_time_type::clock::now();
    std::error_code ec;
    const stdfs::path path = resolve_links(given);
    // An existing directory of that name: fail the way opening it would.
    if (stdfs::is_directory(path, ec)) raise_os_error(EISDIR, given);
    // A device, FIFO or socket (`-o /dev/null`) is written into, as a shell
    // redirection does: renaming a file over it would destroy the device node.
    const stdfs::file_status target = stdfs::status(path, ec);
    if (!ec && is_special(target)) {
        errno = 0;
        std::ofstream out(path, text ? std::ios::out : std::ios::out | std::ios::binary);
        if (!out) raise_os_error(errno ? errno : EIO, given);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) raise_os_error(errno ? errno : EIO, given);
        return;
    }
    ec.clear();

    stdfs::path temp = path;
    temp += temp_suffix();
    OwnTemp own(temp);
    auto fail = [&](int err) {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
        raise_os_error(err, given);
    };
    {
        std::ofstream out;
        int open_errno = 0;
        own.make([&] {
            errno = 0;
            out.open(temp, text ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::trunc | std::ios::binary);
            open_errno = errno;
        });
        if (!out) fail(open_errno);
        give_final_mode(temp, path, new_mode, ec);
        if (ec) fail(ec.value());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) fail(errno);
        out.close();
        if (out.fail()) fail(errno);
    }
    own.rename_to(path, ec);
    if (ec) {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
        raise_os_error(ec, given);
    }
    remove_stale_temps(path, began);
}

}  // namespace

bool claim_own_temps_removal() noexcept { return !g_own_temps_claimed.exchange(true); }

void forget_own_temps_after_fork() noexcept {
    // The parent's copies are the parent's to finish or remove, and its list's
    // lock may have been held by a thread the child does not have: the old
    // list is abandoned, never destroyed.
    g_own_temps.store(new OwnTemps());
}

void remove_own_temps() noexcept {
    OwnTemps& list = *g_own_temps.load();
    std::lock_guard<std::mutex> lock(list.mu);
    list.ended = true;
    for (const stdfs::path& p : list.paths) {
        std::error_code ignored;
        stdfs::remove(p, ignored);
    }
    list.paths.clear();
}

bool is_special(const stdfs::file_status& status) {
    return stdfs::exists(status) && !stdfs::is_regular_file(status) && !stdfs::is_directory(status);
}

void make_dirs(const stdfs::path& path) {
    std::error_code ec;
    if (path.empty()) raise_os_error(ENOENT, path);
    if (stdfs::is_directory(path, ec)) return;
    // Something else of that name: the host says "File exists".
    if (stdfs::exists(stdfs::symlink_status(path, ec))) raise_os_error(EEXIST, path);
    stdfs::create_directories(path, ec);
    if (ec) raise_os_error(ec, path);
}

stdfs::path resolve_links(const stdfs::path& given) {
    stdfs::path path = given;
    std::error_code ec;
    // Bounded like the system's own link resolution (ELOOP after 40 hops).
    for (int hops = 0; hops < 40 && stdfs::is_symlink(path, ec); ++hops) {
        const stdfs::path target = stdfs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

#ifndef _WIN32
namespace {

FileStamp stamp_of(const struct stat& sb) {
    FileStamp st;
    st.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    st.size = static_cast<std::uintmax_t>(sb.st_size);
    return st;
}

}  // namespace
#endif

FileStamp file_stamp(const stdfs::path& path, std::error_code& ec) {
    FileStamp st;
#ifdef _WIN32
    const auto mtime = stdfs::last_write_time(path, ec);
    if (ec) return st;
    st.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    st.size = stdfs::file_size(path, ec);
#else
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) {
        ec.assign(errno, std::generic_category());
        return st;
    }
    ec.clear();
    st = stamp_of(sb);
#endif
    return st;
}

std::string read_bytes(const stdfs::path& path, FileStamp& stamp) {
#ifdef _WIN32
    std::error_code ec;
    stamp = file_stamp(path, ec);
    // Opening a directory succeeds with iostreams; the host refuses it.
    if (stdfs::is_directory(path, ec)) raise_os_error(EISDIR, path);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) raise_os_error(errno ? errno : ENOENT, path);
    std::string out;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) out.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(out.data(), size)) {
        // The file shrank or cannot be read whole: fall back to a plain read.
        in.clear();
        in.seekg(0, std::ios::beg);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) raise_os_error(errno, path);
    }
    return out;
#else
    // One open and one fstat: source scans read thousands of files.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_os_error(errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat sb;
    if (::fstat(fd, &sb) != 0) raise_os_error(errno, path);
    // The host refuses a directory at open(); POSIX opens one read-only.
    if (S_ISDIR(sb.st_mode)) raise_os_error(EISDIR, path);
    stamp = stamp_of(sb);
    std::string out;
    // The size is a hint: a file that grows or shrinks meanwhile is read to its end.
    std::size_t cap = sb.st_size > 0 ? static_cast<std::size_t>(sb.st_size) + 1 : 8192;
    out.resize(cap);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, path);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return out;
#endif
}

std::string read_bytes(const stdfs::path& path) {
    FileStamp unused;
    return read_bytes(path, unused);
}

std::string read_text(const stdfs::path& path, bool strip_bom) {
    std::string bytes = read_bytes(path);
    std::size_t i = 0;
    if (strip_bom && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    // "utf-8-sig" takes the mark off first: fault positions count from after it.
    text::check_utf8(std::string_view(bytes).substr(i));
    // Line ends made "\n" in place (the text only shrinks): a large file is
    // never held twice.
    std::size_t out = 0;
    for (; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            bytes[out++] = bytes[i];
            continue;
        }
        bytes[out++] = '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    bytes.resize(out);
    return bytes;
}

void write_bytes_atomic(const stdfs::path& path, std::string_view bytes, NewFileMode new_mode) {
    write_atomic(path, bytes, false, new_mode);
}

void write_text_atomic(const stdfs::path& path, std::string_view text, NewFileMode new_mode) {
    write_atomic(path, text, true, new_mode);
}

// ---- AtomicTextWriter ---------------------------------------------------------------

struct AtomicTextWriter::State {
    stdfs::path given, path, temp;   // temp empty: writing into a special file
    stdfs::file_time_type began;
    std::optional<OwnTemp> own;      // the copy, listed as this process's (ends after `out`)
    std::ofstream out;
    bool done = false;
};

AtomicTextWriter::AtomicTextWriter(const stdfs::path& given, NewFileMode new_mode) : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.given = given;
    s.began = stdfs::file_time_type::clock::now();
    std::error_code ec;
    s.path = resolve_links(given);
    if (stdfs::is_directory(s.path, ec)) raise_os_error(EISDIR, given);
    const stdfs::file_status target = stdfs::status(s.path, ec);
    if (!ec && is_special(target)) {
        errno = 0;
        s.out.open(s.path, std::ios::out);
        if (!s.out) raise_os_error(errno ? errno : EIO, given);
        return;
    }
    s.temp = s.path;
    s.temp += temp_suffix();
    s.own.emplace(s.temp);
    int open_errno = 0;
    s.own->make([&] {
        errno = 0;
        s.out.open(s.temp, std::ios::out | std::ios::trunc);
        open_errno = errno;
    });
    if (!s.out) raise_os_error(open_errno ? open_errno : EIO, given);
    give_final_mode(s.temp, s.path, new_mode, ec);
    if (ec) {
        s.out.close();
        stdfs::remove(s.temp, ec);
        raise_os_error(ec, given);
    }
}

AtomicTextWriter::~AtomicTextWriter() {
    if (!s_ || s_->done || s_->temp.empty()) return;
    s_->out.close();
    std::error_code ignored;
    stdfs::remove(s_->temp, ignored);
}

void AtomicTextWriter::write(std::string_view text) {
    State& s = *s_;
    s.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!s.out) raise_os_error(errno ? errno : EIO, s.given);
}

void AtomicTextWriter::commit() {
    State& s = *s_;
    s.out.flush();
    if (!s.out) raise_os_error(errno ? errno : EIO, s.given);
    s.out.close();
    if (s.out.fail()) raise_os_error(errno ? errno : EIO, s.given);
    if (s.temp.empty()) {
        s.done = true;
        return;
    }
    std::error_code ec;
    s.own->rename_to(s.path, ec);
    if (ec) raise_os_error(ec, s.given);   // the destructor removes the temporary file
    s.done = true;
    remove_stale_temps(s.path, s.began);
}

}  // namespace zorvat::fs
