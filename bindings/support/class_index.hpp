// The class index (gildrow's Gildrow) as a core call reads it, under the rule of
// support/records.hpp: an index the core built or loaded is read in place (its
// native maps never change once made); an index whose maps the host owns (read
// or set from Python) is read through lookups that take the GIL and copy the
// records of the one name asked for.
#pragma once

#include "support/records.hpp"
#include "support/support.hpp"

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>

namespace zorvat::bind {

namespace class_index_detail {

inline PyObject* key(const char* name) {
    return PyUnicode_InternFromString(name);  // interned: the same object each time
}
inline PyObject* by_simple_key() {
    static PyObject* k = key("by_simple");
    return k;
}
inline PyObject* by_fqn_key() {
    static PyObject* k = key("by_fqn");
    return k;
}
inline PyObject* imports_key() {
    static PyObject* k = key("imports");
    return k;
}

// snapshot<ClassRecord> without copying the struct's imports that the record's
// own list replaces: the lookups of a call make many of these.
inline gildrow::ClassRecordPtr record_snapshot(nb::handle h) {
    const gildrow::ClassRecord& src = nb::cast<const gildrow::ClassRecord&>(h);
    nb::object imports = records_detail::owned_value(h, imports_key());
    if (!imports.is_valid()) return std::make_shared<gildrow::ClassRecord>(src);
    auto out = std::make_shared<gildrow::ClassRecord>();
    out->simple_name = src.simple_name;
    out->fqn = src.fqn;
    out->file = src.file;
    out->kind = src.kind;
    out->package = src.package;
    out->parent_simple = src.parent_simple;
    out->imports = field_from_py<std::vector<std::string>>(imports, "imports");
    return out;
}

// What Gildrow::find decides by, and all it reads of a candidate: its FQN and package.
inline gildrow::ClassRecordPtr candidate_snapshot(nb::handle h) {
    const gildrow::ClassRecord& src = nb::cast<const gildrow::ClassRecord&>(h);
    auto out = std::make_shared<gildrow::ClassRecord>();
    out->fqn = src.fqn;
    out->package = src.package;
    return out;
}

}  // namespace class_index_detail

// True when the host owns the index's maps (they are Python objects now).
inline bool host_owns_index(nb::handle index) {
    return records_detail::owned_value(index, class_index_detail::by_simple_key()).is_valid() ||
           records_detail::owned_value(index, class_index_detail::by_fqn_key()).is_valid();
}

// The records of one name of a by_simple dict, copied (GIL held). `candidates`,
// when given, receives the record objects in the same order, and the copies
// are for Gildrow::find: FQN and package alone.
inline std::shared_ptr<const gildrow::RecordList> host_records(nb::handle by_simple, std::string_view name,
                                                               std::vector<nb::object>* candidates = nullptr) {
    if (!PyDict_Check(by_simple.ptr())) raise_arg_type("by_simple", "dict", by_simple);
    nb::str k = py_text(name);
    PyObject* list = PyDict_GetItemWithError(by_simple.ptr(), k.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    nb::object keep = nb::borrow(list);
    if (!PyList_Check(list) && !PyTuple_Check(list)) raise_arg_type("by_simple", "list", list);
    auto out = std::make_shared<gildrow::RecordList>();
    out->reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(list)));
    // By position: copying a record runs no Python code.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(list); ++i) {
        nb::handle e = PySequence_Fast_GET_ITEM(list, i);
        if (!nb::isinstance<gildrow::ClassRecord>(e)) raise_arg_type("by_simple", "ClassRecord", e);
        if (candidates) {
            out->push_back(class_index_detail::candidate_snapshot(e));
            candidates->push_back(nb::borrow(e));
        } else {
            out->push_back(class_index_detail::record_snapshot(e));
        }
    }
    return out;
}

// Lookups in an index the host owns, asked from a core call that runs with the
// GIL released: the first lookup of a name takes the GIL and copies the records
// of that name as the index's by_simple holds them then; the call keeps that
// copy for the name (its snapshot), so a name it asks again costs no GIL.
// A lookup's candidates are copied as far as it reads them (FQN and package),
// and only the one it picks is copied whole: names shared by many types are
// common (Add, Update, Item).
// Made and destroyed with the GIL held (by IndexArg, for one call): it keeps
// the candidates' record objects.
class HostRecordSource : public gildrow::RecordSource {
public:
    explicit HostRecordSource(nb::handle index) : index_(index.ptr()) {}  // the call holds the index
    ~HostRecordSource() override {
        // Normally the GIL is held here; the guard keeps the references safe if not.
        std::unique_ptr<zorvat::bind::gil_acquire> gil;
        if (!PyGILState_Check()) gil = std::make_unique<zorvat::bind::gil_acquire>();
        candidates_.clear();
    }
    std::shared_ptr<const gildrow::RecordList> records(std::string_view simple_name) const override {
        const std::string name(simple_name);
        {
            std::lock_guard lock(mu_);
            if (auto it = seen_.find(name); it != seen_.end()) return it->second;
        }
        std::shared_ptr<const gildrow::RecordList> list;
        {
            zorvat::bind::gil_acquire gil;
            list = host_records(by_simple(), simple_name);
        }
        std::lock_guard lock(mu_);
        return seen_.emplace(name, std::move(list)).first->second;
    }
    std::shared_ptr<const gildrow::RecordList> candidates(std::string_view simple_name) const override {
        return candidates_of(std::string(simple_name)).list;
    }
    gildrow::ClassRecordPtr complete(std::string_view simple_name, std::size_t i) const override {
        const std::string name(simple_name);
        const Candidates& c = candidates_of(name);
        std::string key = name;
        key.append(1, '\0').append(std::to_string(i));
        {
            std::lock_guard lock(mu_);
            if (auto it = complete_.find(key); it != complete_.end()) return it->second;
        }
        gildrow::ClassRecordPtr record;
        {
            zorvat::bind::gil_acquire gil;
            record = class_index_detail::record_snapshot(c.objects.at(i));
        }
        std::lock_guard lock(mu_);
        return complete_.emplace(std::move(key), std::move(record)).first->second;
    }

private:
    struct Candidates {
        std::shared_ptr<const gildrow::RecordList> list;
        std::vector<nb::object> objects;  // the record objects, in the list's order
    };
    nb::object by_simple() const {
        // The host's dict itself when it has one; the attribute makes it otherwise.
        nb::object own = records_detail::owned_value(nb::handle(index_), class_index_detail::by_simple_key());
        return own.is_valid() ? own : nb::getattr(nb::handle(index_), "by_simple");
    }
    const Candidates& candidates_of(const std::string& name) const {
        {
            std::lock_guard lock(mu_);
            if (auto it = candidates_.find(name); it != candidates_.end()) return it->second;
        }
        Candidates c;
        {
            zorvat::bind::gil_acquire gil;
            try {
                c.list = host_records(by_simple(), name, &c.objects);
            } catch (...) {
                c.objects.clear();  // with the GIL
                throw;
            }
        }
        // Never touched again without the GIL but in the destructor: a copy
        // that lost the race is dropped with the GIL held.
        std::unique_lock lock(mu_);
        auto [it, added] = candidates_.try_emplace(name, std::move(c));
        if (!added) {
            lock.unlock();
            zorvat::bind::gil_acquire gil;
            c = Candidates{};
        }
        return it->second;
    }

    PyObject* index_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, std::shared_ptr<const gildrow::RecordList>> seen_;
    // std::unordered_map keeps its elements in place: references to them stay valid.
    mutable std::unordered_map<std::string, Candidates> candidates_;
    mutable std::unordered_map<std::string, gildrow::ClassRecordPtr> complete_;
};

// A Gildrow argument as the core call reads it; made with the GIL held, used
// with it released, alive for the call.
class IndexArg {
public:
    IndexArg(nb::handle h, const char* name) {
        if (!nb::isinstance<gildrow::Gildrow>(h)) raise_arg_type(name, "Gildrow", h);
        const gildrow::Gildrow& own = nb::cast<const gildrow::Gildrow&>(h);
        if (!host_owns_index(h)) {
            native_ = &own;
            return;
        }
        view_.source = std::make_shared<HostRecordSource>(h);
        view_.shared_caches = &own.reader_caches;
    }
    IndexArg(const IndexArg&) = delete;
    IndexArg& operator=(const IndexArg&) = delete;
    const gildrow::Gildrow& get() const { return native_ ? *native_ : view_; }
    operator const gildrow::Gildrow&() const { return get(); }

private:
    const gildrow::Gildrow* native_ = nullptr;
    gildrow::Gildrow view_;
};

}  // namespace zorvat::bind
