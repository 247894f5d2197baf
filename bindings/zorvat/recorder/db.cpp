// zorvat.recorder.db: the recordings store. Connections, the connection block,
// and the read and write operations every module uses; records come back as plain dicts.
#include "support/support.hpp"
#include "support/value_cast.hpp"

#include "zorvat/recorder/store.hpp"

#include <nanobind/stl/shared_ptr.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;
using namespace zorvat;
using namespace zorvat::bind;
using recorder::Connection;

namespace {

using ConnPtr = std::shared_ptr<Connection>;

ConnPtr conn_arg(nb::handle h, const char* name = "conn") {
    ConnPtr c;
    // A failed cast and an empty pointer both raise the same type error naming the argument, so
    // callers never see a null connection.
    if (!nb::try_cast<ConnPtr>(h, c) || !c) raise_arg_type(name, "Connection", h);
    return c;
}

// Values of the stored fields: any value with a Python form.

template <class T>
nb::object records_to_py(const std::vector<T>& rows) {
    nb::list out;
    // Each record's to_value() is converted in vector order, so the list keeps the order the store
    // returned.
    for (const auto& r : rows) out.append(to_py(r.to_value()));
    return out;
}

// ---- calls read in flat form ----------------------------------------------------

nb::object checked(PyObject* o) {
    // A null result from a C API call means a Python error is already set, and it is rethrown as
    // python_error. Otherwise the new reference is taken over and released when the returned
    // object dies.
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// Text as a str, exactly as the Value conversion makes it (lone surrogates pass).
PyObject* decode(const char* p, std::size_t n) {
    // The length is passed explicitly, so the text need not end in a NUL and embedded NULs are
    // kept.
    return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogatepass");
}

// Short texts that repeat from row to row (dict keys, methods, hosts, content
// types) share one str object: fewer allocations, and their hashes are kept.
class StrCache {
public:
    explicit StrCache(std::size_t max_len) : max_len_(max_len), slots_(kSlots) {}
    ~StrCache() {
        // Each slot owns one reference to its str, and the destructor releases it.
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }
    StrCache(const StrCache&) = delete;
    StrCache& operator=(const StrCache&) = delete;

    // A new reference, or null with the error set.
    PyObject* get(const char* p, std::size_t n) {
        // Texts longer than max_len_ bypass the cache and are decoded fresh each time.
        if (n > max_len_) return decode(p, n);
        std::size_t h = short_hash(p, n);
        // kSlots is a power of two, so masking with kSlots - 1 picks a slot from the low bits. For
        // example, hash 0x1403 lands in slot 3.
        Slot& s = slots_[h & (kSlots - 1)];
        // A hit needs the same hash, size and bytes. The bytes are compared because two different
        // texts can share a slot, and even a full hash.
        if (s.obj && s.hash == h && s.size == n && std::memcmp(s.data, p, n) == 0) {
            // The caller receives its own reference, and the slot keeps the one it already holds.
            Py_INCREF(s.obj);
            return s.obj;
        }
        PyObject* o = decode(p, n);
        // A decoding failure leaves the slot as it was and returns null with the error set.
        if (!o) return nullptr;
        // The slot's previous string is released and replaced: the newest text wins the slot. The
        // extra reference taken next is the slot's, and the one returned is the caller's.
        Py_XDECREF(s.obj);
        Py_INCREF(o);
        // Only the pointer into the arena is stored, not a copy of the bytes.
        s = Slot{p, n, h, o};
        return o;
    }

private:
    static constexpr std::size_t kSlots = 1024;

    // Enough to spread short texts over the slots; a clash only costs a miss.
    static std::size_t short_hash(const char* p, std::size_t n) {
        std::uint64_t a = 0, b = 0;
        // Texts of 8 bytes or more mix their first and last 8 bytes, read through memcpy rather
        // than an unaligned load.
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else {
            // A shorter text fills only the low bytes of `a`, and b stays zero. Mixing in n then
            // still separates texts whose loaded bytes agree but whose lengths differ.
            std::memcpy(&a, p, n);
        }
        std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ (n * 0x165667B19E3779F9ULL);
        // The high bits are folded down so the low bits that choose the slot depend on the whole
        // product.
        return static_cast<std::size_t>(h ^ (h >> 29) ^ (h >> 47));
    }

    struct Slot {
        const char* data = nullptr;   // in the arena, which outlives the cache
        std::size_t size = 0, hash = 0;
        PyObject* obj = nullptr;
    };
    std::size_t max_len_;
    std::vector<Slot> slots_;
};

// The dict keys of a recorded call, made once; a template dict with them in
// order, which each row copies (a copy of a dict is cheaper than filling one).
const nb::object& call_template() {
    // The template is built on first use and then shared. It is allocated with new and never
    // deleted, so no Python reference is dropped during static destruction.
    static const nb::object* tmpl = [] {
        auto* d = new nb::object(checked(PyDict_New()));
        for (const char* k : recorder::kCallKeys) {
            // Interned keys are the same str objects that call_keys holds, so setting a key on a
            // copy finds the existing entry by identity.
            nb::object key = checked(PyUnicode_InternFromString(k));
            // Every key starts out mapped to None, in kCallKeys order.
            if (PyDict_SetItem(d->ptr(), key.ptr(), Py_None) < 0) throw nb::python_error();
        }
        return d;
    }();
    return *tmpl;
}

const std::array<nb::object, recorder::kCallKeys.size()>& call_keys() {
    // The same interned keys are kept in an array indexed like kCallKeys, so row() sets column i
    // without building a key.
    static const auto* keys = [] {
        auto* out = new std::array<nb::object, recorder::kCallKeys.size()>();
        for (std::size_t i = 0; i < out->size(); ++i)
            (*out)[i] = checked(PyUnicode_InternFromString(recorder::kCallKeys[i]));
        return out;
    }();
    return *keys;
}

// Builds the rows' Python objects. Works on new references (null: error set)
// in the inner loops, where wrapper objects would cost as much as the work.
class FlatToPy {
public:
    explicit FlatToPy(const recorder::FlatCalls& f) : f_(f), keys_(64), texts_(64), strings_(16) {}
    ~FlatToPy() {
        for (Frame& fr : stack_) {
            Py_XDECREF(fr.container);
            Py_XDECREF(fr.key);
        }
    }
    FlatToPy(const FlatToPy&) = delete;
    FlatToPy& operator=(const FlatToPy&) = delete;

    nb::object row(std::size_t r) {
        constexpr std::size_t n = recorder::kCallKeys.size();
        // Copying the template yields a dict that already has every key in kCallKeys order. The
        // sets below only replace values, so that order holds in every row.
        nb::object d = checked(PyDict_Copy(call_template().ptr()));
        const auto& keys = call_keys();
        // Cells are stored row-major, n per row. With 20 keys, for example, row 3 starts at cell
        // 60.
        const recorder::FlatCell* cells = f_.cells.data() + r * n;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* v = cell(cells[i]);
            if (!v) throw nb::python_error();
            // cell() returns a new reference and PyDict_SetItem takes its own. v is therefore
            // released before the error check, whether or not the set succeeded.
            int rc = PyDict_SetItem(d.ptr(), keys[i].ptr(), v);
            Py_DECREF(v);
            if (rc < 0) throw nb::python_error();
        }
        return d;
    }

    nb::object rows() {
        // The rows hold no reference cycles: the collector has nothing to
        // find in them, and running it while they grow costs a third of the time.
        struct NoCollection {
            // PyGC_Disable reports the previous state, and collection is re-enabled only if it was
            // on. A caller who had switched it off keeps it off. The destructor also runs when
            // row() throws.
            int was_enabled = PyGC_Disable();
            ~NoCollection() {
                if (was_enabled) PyGC_Enable();
            }
        } no_collection;
        std::size_t n = f_.rows();
        // The list starts with empty slots, and PyList_SET_ITEM steals the reference that row()
        // releases into each slot.
        nb::object out = checked(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t r = 0; r < n; ++r)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row(r).release().ptr());
        return out;
    }

private:
    using Cell = recorder::FlatCell;
    using Node = recorder::jsoncol::Node;

    struct Frame {
        PyObject* container;   // owned
        PyObject* key;         // owned; null until the dict's next key is read
        // `left` counts the items still to place, and `index` is the next list slot to fill.
        std::uint32_t left, index;
        bool dict;
    };

    // Every text offset in cells and nodes is relative to the start of the arena.
    const char* at(std::size_t offset) const { return f_.arena.data() + offset; }

    static PyObject* none() { Py_INCREF(Py_None); return Py_None; }

    // Every branch returns a new reference, or null with the error set. Value cells index
    // f_.values rather than the arena.
    PyObject* cell(const Cell& c) {
        switch (c.kind) {
            case Cell::Kind::Null: return none();
            case Cell::Kind::Int: return PyLong_FromLongLong(c.i);
            case Cell::Kind::Float: return PyFloat_FromDouble(c.d);
            case Cell::Kind::Text: return texts_.get(at(c.offset), c.size);
            // Blob cells become bytes without any decoding.
            case Cell::Kind::Blob: return PyBytes_FromStringAndSize(at(c.offset), static_cast<Py_ssize_t>(c.size));
            case Cell::Kind::Nodes: return nodes(c.offset);
            case Cell::Kind::Value: return to_py(f_.values[c.offset]).release().ptr();
        }
        // This is reached only for a kind the switch does not list.
        return none();
    }

    PyObject* scalar(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Null: return none();
            // Booleans come back as the shared singletons with a reference added.
            case Node::Kind::False: Py_INCREF(Py_False); return Py_False;
            case Node::Kind::True: Py_INCREF(Py_True); return Py_True;
            case Node::Kind::Int: return PyLong_FromLongLong(n.i);
            case Node::Kind::Float: return PyFloat_FromDouble(n.d);
            case Node::Kind::Str: return strings_.get(at(n.offset), n.size);
            case Node::Kind::BigInt: {
                // Integers kept as decimal text are parsed here. The copy into a std::string
                // supplies the terminating NUL that PyLong_FromString needs, as for
                // "18446744073709551616".
                std::string text(at(n.offset), n.size);
                return PyLong_FromString(text.c_str(), nullptr, 10);
            }
            // Kinds without a scalar form here, such as List and Dict, fall back to None.
            default: return none();
        }
    }

    // Drops the containers under construction; null, for the error already set.
    PyObject* fail() {
        // Every open container and any pending key is released. Values already placed inside those
        // containers are freed with them.
        for (Frame& fr : stack_) {
            Py_XDECREF(fr.container);
            Py_XDECREF(fr.key);
        }
        stack_.clear();
        return nullptr;
    }

    // The value whose nodes start at `first`, built without recursion; a new
    // reference, or null with the error set.
    PyObject* nodes(std::size_t first) {
        // Nodes come in pre-order. A container node carries its item count and is followed by its
        // items, and a dict's items alternate a key node and a value node. For example,
        // {"a":[1,2]} is Dict(1), "a", List(2), Int 1, Int 2.
        stack_.clear();
        const Node* p = f_.nodes.data() + first;
        for (;;) {
            const Node& n = *p++;
            // When the innermost open container is a dict awaiting a key, this node's text is
            // taken as the key through keys_, whatever its kind. The node after it is the value.
            if (!stack_.empty() && stack_.back().dict && !stack_.back().key) {
                stack_.back().key = keys_.get(at(n.offset), n.size);
                if (!stack_.back().key) return fail();
                continue;
            }
            PyObject* v;
            if (n.kind == Node::Kind::List) {
                v = PyList_New(static_cast<Py_ssize_t>(n.size));
                // A non-empty container becomes a frame that the following nodes fill. An empty
                // one is complete at once and is placed below like a scalar.
                if (v && n.size) {
                    stack_.push_back(Frame{v, nullptr, n.size, 0, false});
                    continue;
                }
            } else if (n.kind == Node::Kind::Dict) {
                v = PyDict_New();
                if (v && n.size) {
                    stack_.push_back(Frame{v, nullptr, n.size, 0, true});
                    continue;
                }
            } else {
                v = scalar(n);
            }
            if (!v) return fail();
            // Place the value; a container that is full is itself placed in turn.
            for (;;) {
                // With no container open, the value just built is the whole result.
                if (stack_.empty()) return v;
                Frame& f = stack_.back();
                if (f.dict) {
                    // PyDict_SetItem adds its own references, so the value and the consumed key
                    // are released here. Clearing the key makes the next node be read as a key
                    // again.
                    int rc = PyDict_SetItem(f.container, f.key, v);
                    Py_DECREF(v);
                    Py_CLEAR(f.key);
                    if (rc < 0) return fail();
                } else {
                    // PyList_SET_ITEM steals v into the preallocated slot.
                    PyList_SET_ITEM(f.container, static_cast<Py_ssize_t>(f.index++), v);
                }
                // When this was the container's last item, the container itself is placed in its
                // parent. In {"a":[1,2]}, placing 2 completes the list, which goes under "a"; that
                // completes the dict, which is returned.
                if (--f.left > 0) break;
                v = f.container;
                stack_.pop_back();
            }
        }
    }

    const recorder::FlatCalls& f_;
    // Dict keys, cell texts and string nodes get separate caches, each holding one str per slot
    // for the life of this object.
    StrCache keys_, texts_, strings_;
    std::vector<Frame> stack_;
};

// Rows of a free query, handed out as dicts in column order.
struct Cursor {
    recorder::QueryResult result;
    // pos is the index of the next row fetchone hands out.
    std::size_t pos = 0;

    nb::object row(std::size_t i) const {
        nb::dict d;
        const auto& values = result.rows[i];
        for (std::size_t c = 0; c < values.size(); ++c)
            d[nb::str(result.columns[c].c_str(), result.columns[c].size())] = to_py(values[c]);
        return d;
    }
    nb::object fetchone() {
        // None is returned only after the last row, because every row is a dict. __next__ relies
        // on this to stop.
        if (pos >= result.rows.size()) return nb::none();
        return row(pos++);
    }
    nb::list fetchall() {
        nb::list out;
        while (pos < result.rows.size()) out.append(row(pos++));
        return out;
    }
};

// The object get_connection returns: entering opens the connection, leaving
// commits (normal end) or rolls back (error), and always closes it.
struct ConnectionBlock {
    std::string path;
    // conn is set only between enter and exit.
    ConnPtr conn;

    ConnPtr enter() {
        // A block can be open only once at a time, and entering it again while open raises.
        if (conn) throw RuntimeError("the connection block is already open");
        {
            // The lock is released while the database is opened.
            zorvat::bind::gil_release release;
            conn = Connection::open_existing(path);
        }
        return conn;
    }
    bool exit(nb::handle exc_type, nb::handle, nb::handle) {
        // Moving the connection out leaves conn empty, so the same block can be entered again
        // after it ends.
        ConnPtr c = std::move(conn);
        conn.reset();
        // Leaving a block that was never entered does nothing.
        if (!c) return false;
        zorvat::bind::gil_release release;
        // A connection already closed inside the block is left alone.
        if (c->closed()) return false;
        if (exc_type.is_none()) {
            try {
                c->commit();
            } catch (...) {
                // When the commit fails, the connection is still closed before the error leaves
                // __exit__.
                c->close();
                throw;
            }
        } else {
            try {
                c->rollback();
            } catch (const std::exception&) {
                // The error that left the block is the one to report.
            }
        }
        c->close();
        // Returning false never suppresses the exception that ended the block.
        return false;
    }
};

}  // namespace

namespace {

// The Cursor and Connection classes and the connection block.
void bind_classes(nb::module_& m) {
    nb::class_<Cursor>(m, "Cursor")
        .def("fetchone", &Cursor::fetchone)
        .def("fetchall", &Cursor::fetchall)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__",
             [](Cursor& c) {
                 nb::object r = c.fetchone();
                 if (r.is_none()) throw nb::stop_iteration();
                 return r;
             })
        .def_prop_ro("rowcount", [](const Cursor& c) { return c.result.rowcount; })
        .def_prop_ro("lastrowid", [](const Cursor& c) -> nb::object {
            // lastrowid is None when the statement yields no row id.
            if (!c.result.lastrowid) return nb::none();
            return nb::int_(*c.result.lastrowid);
        });

    nb::class_<Connection>(m, "Connection")
        .def(
            "execute",
            [](Connection& self, nb::handle sql, nb::handle params) {
                std::string text = arg_str(sql, "sql");
                // None parameters become an empty list, the same as the () default.
                Value p = params.is_none() ? Value(List{}) : from_py(params);
                Cursor c;
                {
                    zorvat::bind::gil_release release;
                    // The statement runs without the lock. The Cursor holds the whole result, so
                    // fetching later needs no database access.
                    c.result = self.execute(text, p);
                }
                return c;
            },
            "sql"_a.none(), "params"_a.none() = nb::tuple(),
            nb::sig("def execute(self, sql: str, params: list | tuple | dict | None = ()) -> Cursor"),
            "Runs one SQL statement with its parameters.")
        .def("commit",
             [](Connection& self) {
                 // Commit, rollback, close and both properties each release the lock for the
                 // duration of the store call.
                 zorvat::bind::gil_release release;
                 self.commit();
             })
        .def("rollback",
             [](Connection& self) {
                 zorvat::bind::gil_release release;
                 self.rollback();
             })
        .def("close",
             [](Connection& self) {
                 zorvat::bind::gil_release release;
                 self.close();
             })
        .def_prop_ro("in_transaction",
                     [](Connection& self) {
                         zorvat::bind::gil_release release;
                         return self.in_transaction();
                     })
        .def_prop_ro("closed", [](Connection& self) {
            zorvat::bind::gil_release release;
            return self.closed();
        });

    nb::class_<ConnectionBlock>(m, "_ConnectionBlock")
        .def("__enter__", &ConnectionBlock::enter)
        .def("__exit__", &ConnectionBlock::exit, "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none());
}

// Opening the database.
void bind_connections(nb::module_& m) {
    m.def(
        "resolve_db_path", [](nb::handle db_path) { return recorder::resolve_db_path(arg_path(db_path, "db_path")); },
        "db_path"_a.none(),
        nb::sig("def resolve_db_path(db_path: str | os.PathLike) -> str"),
        "The database path as the store opens it.");

    m.def(
        "get_connection",
        [](nb::handle db_path) { return ConnectionBlock{arg_path(db_path, "db_path"), nullptr}; }, "db_path"_a.none(),
        nb::sig("def get_connection(db_path: str | os.PathLike) -> _ConnectionBlock"),
        "A `with` block that opens the recordings database and closes it at the end.");

    // The signature text is built once, with the repr of the default path. The string is never
    // freed, so the c_str pointer handed to nb::sig stays valid.
    static const std::string& init_db_sig = *new std::string(
        "def init_db(db_path: str | os.PathLike = " + str_repr(recorder::DEFAULT_DB_PATH) + ") -> Connection");
    m.def(
        "init_db",
        [](nb::handle db_path) {
            // The path is converted while the lock is held, and init_db then runs without it.
            std::string path = arg_path(db_path, "db_path");
            zorvat::bind::gil_release release;
            return recorder::init_db(path);
        },
        "db_path"_a = recorder::DEFAULT_DB_PATH,
        nb::sig(init_db_sig.c_str()));
}

// Sessions, calls and outcomes written.
void bind_writes(nb::module_& m) {
    m.def(
        "create_session",
        [](nb::handle conn, nb::handle name, nb::handle role) {
            ConnPtr c = conn_arg(conn);
            // Arguments are converted before gil_release, because from_py and the argument checks
            // need the lock.
            Value n = arg_opt_str_value(name, "name");
            Value r = arg_opt_str_value(role, "role");
            zorvat::bind::gil_release release;
            return recorder::create_session(*c, n, r);
        },
        "conn"_a.none(), "name"_a.none(), nb::kw_only(), "role"_a = nb::none(),
        nb::sig("def create_session(conn: Connection, name: str, *, role: str | None = None) -> int"),
        "Adds a session; returns its id.");

    m.def(
        "insert_api_call",
        [](nb::handle conn, nb::handle session_id, nb::handle seq, nb::handle method, nb::handle scheme,
           nb::handle host, nb::handle path, nb::handle query_params, nb::handle request_content_type,
           nb::handle request_headers, nb::handle request_body, nb::handle request_body_text, nb::handle status_code,
           nb::handle response_body, nb::handle response_body_text, nb::handle response_headers,
           nb::handle content_type, nb::handle duration_ms, nb::handle test_id, nb::handle actor, nb::handle commit) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            std::int64_t sq = arg_int(seq, "seq");
            // These fields are converted with from_py and no type checks here, unlike session_id
            // and seq, which must be ints.
            recorder::CallFields f{from_py(method),          from_py(scheme),
                                   from_py(host),            from_py(path),
                                   from_py(query_params),    from_py(request_content_type),
                                   from_py(request_headers), from_py(request_body),
                                   from_py(request_body_text), from_py(status_code),
                                   from_py(response_body),   from_py(response_body_text),
                                   from_py(response_headers), from_py(content_type),
                                   from_py(duration_ms),     from_py(test_id),
                                   from_py(actor)};
            // commit defaults to false here, so a call is only committed when asked or when the
            // connection block ends.
            bool do_commit = arg_bool(commit, "commit");
            zorvat::bind::gil_release release;
            return recorder::insert_api_call(*c, sid, sq, f, do_commit);
        },
        "conn"_a.none(), "session_id"_a.none(), "seq"_a.none(), nb::kw_only(), "method"_a = nb::none(), "scheme"_a = nb::none(),
        "host"_a = nb::none(), "path"_a = nb::none(), "query_params"_a = nb::none(),
        "request_content_type"_a = nb::none(), "request_headers"_a = nb::none(), "request_body"_a = nb::none(),
        "request_body_text"_a = nb::none(), "status_code"_a = nb::none(), "response_body"_a = nb::none(),
        "response_body_text"_a = nb::none(), "response_headers"_a = nb::none(), "content_type"_a = nb::none(),
        "duration_ms"_a = nb::none(), "test_id"_a = nb::none(), "actor"_a = nb::none(), "commit"_a = false,
        nb::sig("def insert_api_call(conn: Connection, session_id: int, seq: int, *, method: str | None = None, scheme: str | None = None, host: str | None = None, path: str | None = None, query_params: dict | None = None, request_content_type: str | None = None, request_headers: dict | None = None, request_body: object = None, request_body_text: str | None = None, status_code: int | None = None, response_body: object = None, response_body_text: str | None = None, response_headers: dict | None = None, content_type: str | None = None, duration_ms: int | None = None, test_id: str | None = None, actor: str | None = None, commit: bool = False) -> int"),
        "Stores one recorded call of a session; returns its id.");

    m.def(
        "update_session_base_url",
        [](nb::handle conn, nb::handle session_id, nb::handle base_url) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            Value url = arg_opt_str_value(base_url, "base_url");
            zorvat::bind::gil_release release;
            recorder::update_session_base_url(*c, sid, url);
        },
        "conn"_a.none(), "session_id"_a.none(), "base_url"_a.none(),
        nb::sig("def update_session_base_url(conn: Connection, session_id: int, base_url: str | None) -> None"),
        "Sets a session's base URL.");

    m.def(
        "insert_test_outcome",
        [](nb::handle conn, nb::handle session_id, nb::handle test_id, nb::handle outcome, nb::handle when_phase,
           nb::handle duration_ms, nb::handle longrepr, nb::handle commit) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            Value t = arg_opt_str_value(test_id, "test_id"), o = arg_opt_str_value(outcome, "outcome"),
                  w = arg_opt_str_value(when_phase, "when_phase"), l = arg_opt_str_value(longrepr, "longrepr");
            Value d = from_py(duration_ms);
            // None or any number is accepted, so a float passes despite the int in the signature.
            if (!d.is_none() && !d.is_number()) raise_arg_type("duration_ms", "int", duration_ms);
            // commit defaults to true here, unlike insert_api_call.
            bool do_commit = arg_bool(commit, "commit");
            zorvat::bind::gil_release release;
            return recorder::insert_test_outcome(*c, sid, t, o, w, d, l, do_commit);
        },
        "conn"_a.none(), "session_id"_a.none(), nb::kw_only(), "test_id"_a.none(), "outcome"_a.none(), "when_phase"_a.none(),
        "duration_ms"_a = nb::none(), "longrepr"_a = nb::none(), "commit"_a = true,
        nb::sig("def insert_test_outcome(conn: Connection, session_id: int, *, test_id: str, outcome: str, when_phase: str, duration_ms: int | None = None, longrepr: str | None = None, commit: bool = True) -> int"),
        "Stores the outcome of one test phase; returns its id.");
}

// Sessions, calls, outcomes and links read.
void bind_reads(nb::module_& m) {
    m.def(
        "hobbart",
        [](nb::handle conn) {
            // The rows come from list_sessions and are turned into dicts after the lock is back.
            ConnPtr c = conn_arg(conn);
            std::vector<recorder::SessionSummary> rows;
            {
                zorvat::bind::gil_release release;
                rows = recorder::list_sessions(*c);
            }
            return records_to_py(rows);
        },
        "conn"_a.none(),
        nb::sig("def hobbart(conn: Connection) -> list[dict]"),
        "Every session with its call count, newest first.");

    m.def(
        "list_run_sessions",
        [](nb::handle conn) {
            ConnPtr c = conn_arg(conn);
            std::vector<recorder::SessionRow> rows;
            {
                zorvat::bind::gil_release release;
                rows = recorder::list_run_sessions(*c);
            }
            return records_to_py(rows);
        },
        "conn"_a.none(),
        nb::sig("def list_run_sessions(conn: Connection) -> list[dict]"),
        "The test-run sessions (run-*), newest first.");

    m.def(
        "get_session",
        [](nb::handle conn, nb::handle session_id) -> nb::object {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            std::optional<recorder::SessionRow> row;
            {
                zorvat::bind::gil_release release;
                row = recorder::get_session(*c, sid);
            }
            return row ? to_py(row->to_value()) : nb::none();
        },
        "conn"_a.none(), "session_id"_a.none(),
        nb::sig("def get_session(conn: Connection, session_id: int) -> dict | None"),
        "One session, or None.");

    m.def(
        "get_api_calls",
        [](nb::handle conn, nb::handle session_id) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            recorder::FlatCalls rows;
            {
                zorvat::bind::gil_release release;
                // The flat rows are read without the lock, and the Python dicts are built
                // afterwards with it held.
                rows = recorder::get_api_calls_flat(*c, sid);
            }
            // FlatToPy keeps a reference to rows, which lives until this return completes.
            return FlatToPy(rows).rows();
        },
        "conn"_a.none(), "session_id"_a.none(),
        nb::sig("def get_api_calls(conn: Connection, session_id: int) -> list[dict]"),
        "A session's calls in recording order.");

    m.def(
        "get_api_call",
        [](nb::handle conn, nb::handle call_id) -> nb::object {
            ConnPtr c = conn_arg(conn);
            std::int64_t id = arg_int(call_id, "call_id");
            recorder::FlatCalls row;
            {
                zorvat::bind::gil_release release;
                row = recorder::get_api_call_flat(*c, id);
            }
            // Only the first row is built when one was found; otherwise the result is None.
            return row.rows() ? FlatToPy(row).row(0) : nb::none();
        },
        "conn"_a.none(), "call_id"_a.none(),
        nb::sig("def get_api_call(conn: Connection, call_id: int) -> dict | None"),
        "One call, or None.");

    m.def(
        "get_test_outcomes",
        [](nb::handle conn, nb::handle session_id) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            std::vector<recorder::TestOutcomeRow> rows;
            {
                zorvat::bind::gil_release release;
                rows = recorder::get_test_outcomes(*c, sid);
            }
            return records_to_py(rows);
        },
        "conn"_a.none(), "session_id"_a.none(),
        nb::sig("def get_test_outcomes(conn: Connection, session_id: int) -> list[dict]"),
        "A session's test outcomes in order.");

    m.def(
        "get_links_for_call",
        [](nb::handle conn, nb::handle call_id) {
            ConnPtr c = conn_arg(conn);
            std::int64_t id = arg_int(call_id, "call_id");
            std::vector<recorder::ParamLink> rows;
            {
                zorvat::bind::gil_release release;
                rows = recorder::get_links_for_call(*c, id);
            }
            return records_to_py(rows);
        },
        "conn"_a.none(), "call_id"_a.none(),
        nb::sig("def get_links_for_call(conn: Connection, call_id: int) -> list[dict]"),
        "The stored parameter links whose target is the call.");
}

// Parameter links replaced.
void bind_links(nb::module_& m) {
    m.def(
        "clear_param_links",
        [](nb::handle conn, nb::handle session_id) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            zorvat::bind::gil_release release;
            recorder::clear_param_links(*c, sid);
        },
        "conn"_a.none(), "session_id"_a.none(),
        nb::sig("def clear_param_links(conn: Connection, session_id: int) -> None"),
        "Removes a session's parameter links.");

    m.def(
        "insert_param_link",
        [](nb::handle conn, nb::handle session_id, nb::handle target_call_id, nb::handle source_call_id,
           nb::handle target_location, nb::handle target_field, nb::handle source_field, nb::handle matched_value,
           nb::handle confidence) {
            ConnPtr c = conn_arg(conn);
            std::int64_t sid = arg_int(session_id, "session_id");
            recorder::ParamLink l;
            // The link fields are taken as any Value without checks, and only session_id is
            // required to be an int.
            l.target_call_id = from_py(target_call_id);
            l.source_call_id = from_py(source_call_id);
            l.target_location = from_py(target_location);
            l.target_field = from_py(target_field);
            l.source_field = from_py(source_field);
            l.matched_value = from_py(matched_value);
            l.confidence = from_py(confidence);
            zorvat::bind::gil_release release;
            return recorder::insert_param_link(*c, sid, l);
        },
        "conn"_a.none(), "session_id"_a.none(), nb::kw_only(), "target_call_id"_a.none(), "source_call_id"_a.none(), "target_location"_a.none(),
        "target_field"_a.none(), "source_field"_a.none(), "matched_value"_a.none(), "confidence"_a.none(),
        nb::sig("def insert_param_link(conn: Connection, session_id: int, *, target_call_id: int, source_call_id: int, target_location: str, target_field: str, source_field: str, matched_value: object, confidence: float) -> int"),
        "Stores one parameter link; returns its id.");
}

}  // namespace

NB_MODULE(db, m) {
    const auto set_up = init_module(m);
    m.doc() = "The recordings store: sessions, recorded calls, test outcomes and parameter links.";
    // DEFAULT_DB_PATH is exported with the same value init_db uses as its default.
    m.attr("DEFAULT_DB_PATH") = recorder::DEFAULT_DB_PATH;
    bind_classes(m);
    bind_connections(m);
    bind_writes(m);
    bind_reads(m);
    bind_links(m);
}
