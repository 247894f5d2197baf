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
// Without `with_imports` the copy has none: for Gildrow::find, which decides by
// the candidates' FQNs and packages alone.
inline gildrow::ClassRecordPtr record_snapshot(nb::handle h, bool with_imports = true) {
    const gildrow::ClassRecord& src = nb::cast<const gildrow::ClassRecord&>(h);
    nb::object imports = with_imports ? records_detail::owned_value(h, imports_key()) : nb::object();
    if (!imports.is_valid() && with_imports) return std::make_shared<gildrow::ClassRecord>(src);
    auto out = std::make_shared<gildrow::ClassRecord>();
    out->simple_name = src.simple_name;
    out->fqn = src.fqn;
    out->file = src.file;
    out->kind = src.kind;
    out->package = src.package;
    out->parent_simple = src.parent_simple;
    if (with_imports) out->imports = field_from_py<std::vector<std::string>>(imports, "imports");
    return out;
}

}  // namespace class_index_detail

// True when the host owns the index's maps (they are Python objects now).
inline bool host_owns_index(nb::handle index) {
    return records_detail::owned_value(index, class_index_detail::by_simple_key()).is_valid() ||
           records_detail::owned_value(index, class_index_detail::by_fqn_key()).is_valid();
}

// The records of one name of a by_simple dict, copied (GIL held). `candidates`,
// when given, receives the record objects in the same order (and the copies
// are for Gildrow::find: without imports).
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
    for (nb::handle e : keep) {
        if (!nb::isinstance<gildrow::ClassRecord>(e)) raise_arg_type("by_simple", "ClassRecord", e);
        out->push_back(class_index_detail::record_snapshot(e, candidates == nullptr));
        if (candidates) candidates->push_back(nb::borrow(e));
    }
    return out;
}

// Lookups in an index the host owns, asked from a core call that runs with the
// GIL released: the first lookup of a name takes the GIL and copies the records
// of that name as the index's by_simple holds them then; the call keeps that
// copy for the name (its snapshot), so a name it asks again costs no GIL.
class HostRecordSource : public gildrow::RecordSource {
public:
    explicit HostRecordSource(nb::handle index) : index_(index.ptr()) {}  // the call holds the index
    std::shared_ptr<const gildrow::RecordList> records(std::string_view simple_name) const override {
        const std::string name(simple_name);
        {
            std::lock_guard lock(mu_);
            if (auto it = seen_.find(name); it != seen_.end()) return it->second;
        }
        std::shared_ptr<const gildrow::RecordList> list;
        {
            zorvat::bind::gil_acquire gil;
            nb::object by_simple = nb::getattr(nb::handle(index_), "by_simple");
            list = host_records(by_simple, simple_name);
        }
        std::lock_guard lock(mu_);
        return seen_.emplace(name, std::move(list)).first->second;
    }

private:
    PyObject* index_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, std::shared_ptr<const gildrow::RecordList>> seen_;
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
