#include "zorvat/base/fs.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/pathtext.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

std::string temp_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s(kTempMark);
    std::uint64_t r = rng();
    for (std::size_t i = 0; i < kTempDigits; ++i, r >>= 4) s.push_back(digits[r & 15]);
    return s;
}

// A temporary copy of `path` that a writer killed between creating and
// renaming it left behind: the file's own name, the mark and 16 hex digits.
bool is_temp_of(const stdfs::path& candidate, const stdfs::path& path) {
    // Native strings: no conversion of names that the narrow encoding cannot hold.
    using Char = stdfs::path::value_type;
    const stdfs::path::string_type name = candidate.filename().native();
    stdfs::path::string_type prefix = path.filename().native();
    for (char c : kTempMark) prefix.push_back(static_cast<Char>(c));
    if (name.size() != prefix.size() + kTempDigits || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](Char c) {
        return (c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f'));
    });
}

// Such copies may hold what the file holds (a password) and are never read:
// the next successful write of the same file removes them. Only copies last
// written before this write began: a writer of the same file that is busy
// right now keeps its copy. Best effort.
void remove_stale_temps(const stdfs::path& path, stdfs::file_time_type began) {
    std::error_code ec;
    const stdfs::path dir = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    std::vector<stdfs::path> stale;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temp_of(it->path(), path) || !it->is_regular_file(ec)) continue;
        std::error_code tec;
        const stdfs::file_time_type written = stdfs::last_write_time(it->path(), tec);
        if (!tec && written <= began) stale.push_back(it->path());
    }
    for (const stdfs::path& p : stale) stdfs::remove(p, ec);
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
    auto fail = [&](int err) {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
        raise_os_error(err, given);
    };
    {
        errno = 0;
        std::ofstream out(temp, text ? std::ios::out | std::ios::trunc
                                     : std::ios::out | std::ios::trunc | std::ios::binary);
        if (!out) fail(errno);
        // The final mode before any byte is written: an existing file keeps its
        // own, a new credentials file is never readable by others, not even briefly.
        const stdfs::file_status old = stdfs::status(path, ec);
        if (!ec && stdfs::exists(old)) {
            stdfs::permissions(temp, old.permissions(), ec);
        } else if (new_mode == NewFileMode::OwnerOnly) {
            stdfs::permissions(temp, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
        } else {
            ec.clear();
        }
        if (ec) fail(ec.value());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) fail(errno);
        out.close();
        if (out.fail()) fail(errno);
    }
    stdfs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
        raise_os_error(ec, given);
    }
    remove_stale_temps(path, began);
}

}  // namespace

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

std::string read_bytes(const stdfs::path& path) {
    std::error_code ec;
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
}

std::string read_text(const stdfs::path& path, bool strip_bom) {
    const std::string raw = read_bytes(path);
    std::size_t i = 0;
    if (strip_bom && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    // "utf-8-sig" takes the mark off first: fault positions count from after it.
    text::check_utf8(std::string_view(raw).substr(i));
    std::string out;
    out.reserve(raw.size() - i);
    for (; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            out.push_back(raw[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return out;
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
    errno = 0;
    s.out.open(s.temp, std::ios::out | std::ios::trunc);
    if (!s.out) raise_os_error(errno ? errno : EIO, given);
    // The final mode before any byte is written, as write_text_atomic gives it.
    const stdfs::file_status old = stdfs::status(s.path, ec);
    if (!ec && stdfs::exists(old)) {
        stdfs::permissions(s.temp, old.permissions(), ec);
    } else if (new_mode == NewFileMode::OwnerOnly) {
        stdfs::permissions(s.temp, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
    } else {
        ec.clear();
    }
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
    stdfs::rename(s.temp, s.path, ec);
    if (ec) raise_os_error(ec, s.given);   // the destructor removes the temporary file
    s.done = true;
    remove_stale_temps(s.path, s.began);
}

}  // namespace zorvat::fs
