// Files on disk: directory creation and whole-file replacement. Every file the
// system writes goes through write_text_atomic / write_bytes_atomic, so a kill,
// a full disk or a size limit never leaves a truncated or half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvat::fs {

// Mode of a file that does not exist yet; an existing target keeps its own.
enum class NewFileMode {
    Default,    // what the process's umask gives a new file
    OwnerOnly,  // read and write for the owner only: files that hold credentials
};

// A FIFO, socket or device: something that exists and is neither a regular
// file nor a directory. Such a file is never read whole (a FIFO blocks) nor
// replaced (renaming over /dev/null destroys the device).
bool is_special(const std::filesystem::file_status& status);

// os.makedirs(path, exist_ok=True), with OSError as the host reports it
// ("File exists" when a non-directory has that name).
void make_dirs(const std::filesystem::path& path);

// Replaces `path` whole or not at all: a temporary file in the same directory,
// given its final mode before the first byte is written, filled, flushed and
// renamed over the target; removed on any failure. A symbolic link is written
// through (a dangling one creates its target); a device or FIFO is written
// into, never replaced. Temporary copies of the same
// file that a killed writer left behind are removed after the write; a copy
// whose writer may still be alive is left to it. OSError naming `path` on
// failure.
void write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                        NewFileMode new_mode = NewFileMode::Default);
// The same for UTF-8 text, with "\n" written as the platform's line end.
void write_text_atomic(const std::filesystem::path& path, std::string_view text,
                       NewFileMode new_mode = NewFileMode::Default);

// The same replacement for a file written piece by piece, so a large file is
// never held whole in memory: write() appends to the temporary file, commit()
// renames it over the target; destroyed without commit(), the temporary file
// is removed and the target is untouched. A device or FIFO target is written
// into directly, as by write_text_atomic. Text mode ("\n" as the platform's
// line end). OSError naming `path` on failure.
class AtomicTextWriter {
public:
    explicit AtomicTextWriter(const std::filesystem::path& path, NewFileMode new_mode = NewFileMode::Default);
    ~AtomicTextWriter();
    AtomicTextWriter(const AtomicTextWriter&) = delete;
    AtomicTextWriter& operator=(const AtomicTextWriter&) = delete;

    void write(std::string_view text);
    void commit();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The temporary copies that writers of this process are filling are removed
// when the process ends: remove_own_temps removes them, and from then on a
// writer that would make or rename one stops for good (the process is ending
// under it). Called once, by whoever claim_own_temps_removal answers true
// first, when the host ends (after its last code ran).
bool claim_own_temps_removal() noexcept;
void remove_own_temps() noexcept;
// In a forked child (from reset_after_fork): a list of its own, empty.
void forget_own_temps_after_fork() noexcept;

// What a cached reading of a file was made from: its modification time and its
// size, so an edit that keeps the time (cp -p, rsync -t) is still seen when the
// size moves. One stat where the platform allows.
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
// Sets `ec` when the file cannot be looked at.
FileStamp file_stamp(const std::filesystem::path& path, std::error_code& ec);

// The whole file's bytes. OSError naming `path` as the host's open()/read()
// report it (ENOENT, EACCES, EISDIR for a directory, ...).
std::string read_bytes(const std::filesystem::path& path);
// The same, and `stamp` of the file as it was opened, before the read (so a
// change during the read shows in a later stamp).
std::string read_bytes(const std::filesystem::path& path, FileStamp& stamp);
// open(path, encoding="utf-8" or "utf-8-sig").read(): strict UTF-8 (ValueError
// with the codec's message), universal newlines (CR LF and CR become "\n"),
// with `strip_bom` one leading byte-order mark taken off.
std::string read_text(const std::filesystem::path& path, bool strip_bom = false);

// The file a path finally names once symbolic links are followed (the path
// itself when it is not a link); a dangling link gives the missing target.
std::filesystem::path resolve_links(const std::filesystem::path& path);

}  // namespace zorvat::fs
