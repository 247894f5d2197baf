/*
 * Turns a caught exception into the text the host shows as its repr, and builds the one wording
 * used for wrongly typed arguments. error_repr rethrows the stored exception and picks the first
 * matching catch clause; OSError and std::system_error take a subclass name chosen from their
 * errno by os_error_kind.
 */
#include "zorvat/base/errors.hpp"

#include "zorvat/base/value.hpp"

#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>

namespace zorvat {

namespace {

// The OSError subclass the host's constructor chooses for an errno.
std::string_view os_error_kind(int err) {
    // Any errno not listed falls back to plain "OSError"; ENOENT, for example, gives
    // "FileNotFoundError".
    switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EALREADY:
        case EINPROGRESS: return "BlockingIOError";
        case ECHILD: return "ChildProcessError";
        case EPIPE:
#ifdef ESHUTDOWN
        case ESHUTDOWN:
#endif
            return "BrokenPipeError";
        case ECONNABORTED: return "ConnectionAbortedError";
        case ECONNREFUSED: return "ConnectionRefusedError";
        case ECONNRESET: return "ConnectionResetError";
        case EEXIST: return "FileExistsError";
        case ENOENT: return "FileNotFoundError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case EINTR: return "InterruptedError";
        case EACCES:
        case EPERM: return "PermissionError";
        case ESRCH: return "ProcessLookupError";
        case ETIMEDOUT: return "TimeoutError";
        default: return "OSError";
    }
}

// Builds "Kind(<str_repr of message>)", e.g. "ValueError('bad path')".
std::string one_arg(std::string_view kind, const char* message) {
    return std::string(kind) + "(" + str_repr(message) + ")";
}

}  // namespace

std::string error_repr(const std::exception_ptr& error) {
    try {
        // Rethrowing lets the catch clauses sort by type. The order matters: a UnicodeDecodeError
        // has no clause of its own, so it matches the ValueError clause, and CommandError and
        // RuntimeError reach the std::exception clause.
        std::rethrow_exception(error);
    } catch (const OSError& e) {
        return std::string(os_error_kind(e.errnum)) + "(" + std::to_string(e.errnum) + ", " + str_repr(e.strerror) + ")";
    } catch (const TypeError& e) {
        return one_arg("TypeError", e.what());
    } catch (const ValueError& e) {
        return one_arg("ValueError", e.what());
    } catch (const IndexError& e) {
        return one_arg("IndexError", e.what());
    } catch (const OverflowError& e) {
        return one_arg("OverflowError", e.what());
    } catch (const KeyError& e) {
        // A KeyError's argument is the key itself, a text here.
        return one_arg("KeyError", e.what());
    } catch (const YamlError& e) {
        return one_arg("YamlError", e.what());
    } catch (const StoreError& e) {
        return one_arg("StoreError", e.what());
    } catch (const std::system_error& e) {
        // std::filesystem errors: the OSError the host would raise for the same errno.
        const int err = e.code().default_error_condition().value();
        return std::string(os_error_kind(err)) + "(" + std::to_string(err) + ", " +
               str_repr(e.code().default_error_condition().message()) + ")";
    } catch (const std::bad_alloc&) {
        // Must come before std::exception, which std::bad_alloc derives from.
        return "MemoryError()";
    } catch (const std::exception& e) {
        return one_arg("RuntimeError", e.what());
    } catch (...) {
        // Reached by anything not derived from std::exception, such as ExitStatus.
        return "RuntimeError()";
    }
}

TypeError arg_type_error(std::string_view name, std::string_view expected, std::string_view got) {
    std::string msg = "Argument '";
    msg.append(name).append("' has incorrect type (expected ").append(expected).append(", got ").append(got).append(")");
    return TypeError(msg);
}

}  // namespace zorvat
