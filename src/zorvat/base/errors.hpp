// Typed errors of the core. The bindings raise the Python exception of the same
// kind, so callers see TypeError, ValueError, OSError ... exactly as they expect.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Exception types cross shared-library boundaries (thrown in the core or a
// module, caught in the binding support), so their type info must be visible.
#if defined(_WIN32)
#define ZORVAT_EXC
#else
#define ZORVAT_EXC __attribute__((visibility("default")))
#endif

namespace zorvat {

struct ZORVAT_EXC Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The file whose content caused the error, when a reader knows it: command
    // entries name it in their one-line error; the message stays the host's.
    std::optional<std::string> source_file;
};

struct ZORVAT_EXC TypeError : Error { using Error::Error; };
struct ZORVAT_EXC ValueError : Error { using Error::Error; };
// bytes.decode() failing, as the host's UnicodeDecodeError (a ValueError): the
// codec, the bytes, the faulty range [start, end) and the reason.
struct ZORVAT_EXC UnicodeDecodeError : ValueError {
    UnicodeDecodeError(const std::string& message, std::string encoding_, std::string object_, std::size_t start_,
                       std::size_t end_, std::string reason_)
        : ValueError(message), encoding(std::move(encoding_)), object(std::move(object_)), start(start_), end(end_),
          reason(std::move(reason_)) {}
    std::string encoding;
    std::string object;
    std::size_t start;
    std::size_t end;
    std::string reason;
};
struct ZORVAT_EXC IndexError : Error { using Error::Error; };
// int() of an infinite float and other out-of-range conversions, as the host raises them.
struct ZORVAT_EXC OverflowError : Error { using Error::Error; };
struct ZORVAT_EXC RuntimeError : Error { using Error::Error; };
// The message of a KeyError is the missing key's text; Python shows its repr.
struct ZORVAT_EXC KeyError : Error { using Error::Error; };
struct ZORVAT_EXC YamlError : Error { using Error::Error; };
// The database file, when known, travels beside the message so that a command
// can name it without changing what the message says.
struct ZORVAT_EXC StoreError : Error {
    using Error::Error;
    StoreError(const std::string& message, std::optional<std::string> file)
        : Error(message), filename(std::move(file)) {}
    std::optional<std::string> filename;
};

// OSError with errno and file name, like the host's.
struct ZORVAT_EXC OSError : Error {
    // An empty file name is still a file name (Python shows it as ''); only
    // a missing one is left out of the message.
    OSError(int err, std::string message, std::optional<std::string> filename = std::nullopt)
        : Error(message), errnum(err), strerror(std::move(message)), filename(std::move(filename)) {}
    int errnum;
    std::string strerror;
    std::optional<std::string> filename;
};

// Raised by a command's core function to end the command with an exit status
// (only command entries use it; library code returns or raises the errors above).
struct ZORVAT_EXC ExitStatus {
    int code;
};

// A command's own failure: its entry writes "<prog>: error: " and the message as
// one line on standard error and ends with `status` (1, or 2 for a usage error).
// Every command reports its errors in this one form (docs/DECISIONS.md, C20).
struct ZORVAT_EXC CommandError : Error {
    explicit CommandError(const std::string& message, int status_ = 1) : Error(message), status(status_) {}
    int status;
};

// Runs `read`, which reads or parses the content of `file`; an error in that
// content (not one of opening or reading the file) names the file for the
// command's error line, the message staying the host's.
template <typename Read>
auto naming_file(const std::string& file, Read&& read) {
    try {
        return read();
    } catch (OSError&) {
        throw;
    } catch (Error& e) {
        if (!e.source_file) e.source_file = file;
        throw;
    }
}

// The TypeError of an argument of the wrong kind, in one wording for the core
// and the bindings: "Argument 'path' has incorrect type (expected str, got int)".
// `got` is the kind's name as type(x).__name__ gives it.
TypeError arg_type_error(std::string_view name, std::string_view expected, std::string_view got);

// The error as the host prints its repr: "ValueError('bad path')",
// "FileNotFoundError(2, 'No such file or directory')" (an OSError takes the
// subclass its errno gives, as the host's constructor picks it), "MemoryError()".
std::string error_repr(const std::exception_ptr& error);

}  // namespace zorvat
