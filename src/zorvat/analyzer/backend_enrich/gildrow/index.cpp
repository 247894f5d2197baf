// The class index: its records and the lookup by simple name.
#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/value.hpp"

#include <set>

namespace zorvat::gildrow {

namespace stdfs = std::filesystem;
using ostrel::Text;
using ostrel::TextView;

// Lists are equal when their sizes match and each position either holds the same pointer (two
// nulls count as equal) or two non-null records that are equal field by field. Two indexes with
// separate but identical records therefore compare equal.
bool records_equal(const RecordList& a, const RecordList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
    }
    return true;
}

// Sizes are checked first. Then every key of this index must be found in the other with equal
// contents, so entry order plays no part. Each by_fqn entry is wrapped in a one-element list to
// reuse records_equal. The source and reader caches are not compared.
bool Gildrow::operator==(const Gildrow& other) const {
    if (by_simple.size() != other.by_simple.size() || by_fqn.size() != other.by_fqn.size()) return false;
    for (const auto& e : by_simple) {
        const RecordList* o = other.by_simple.find(e.key);
        if (!o || !records_equal(*e.value, *o)) return false;
    }
    for (const auto& e : by_fqn) {
        const ClassRecordPtr* o = other.by_fqn.find(e.key);
        if (!o || !records_equal(RecordList{*e.value}, RecordList{*o})) return false;
    }
    return true;
}

// ---- lookup ------------------------------------------------------------------------

std::shared_ptr<const RecordList> Gildrow::records(std::string_view simple_name) const {
    // A view over a host-owned index hands every lookup to its source.
    if (source) return source->records(simple_name);
    // The native maps do not change once made: a view, owning nothing.
    return std::shared_ptr<const RecordList>(std::shared_ptr<const RecordList>(), by_simple.find(simple_name));
}

namespace {

// The position of the candidate a lookup picks, and its warning when several
// stayed undecided.
std::pair<std::size_t, std::optional<std::string>> choose(std::string_view simple_name, const RecordList& candidates,
                                                          const std::vector<std::string>* hint_imports,
                                                          std::string_view hint_package) {
    // A single candidate wins at once, without reading hints or warning; find never passes an
    // empty list.
    if (candidates.size() == 1) return {0, std::nullopt};

    // Allocated once and never freed, so the reference stays valid for every call.
    static const std::vector<std::string>& kNoHints = *new std::vector<std::string>();
    const std::vector<std::string>& hints = hint_imports ? *hint_imports : kNoHints;
    // An exact import decides, in the importing file's order.
    for (const std::string& h : hints)
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i]->fqn == h) return {i, std::nullopt};

    // Each hint ending in ".*" adds its prefix; for example "a.b.dto.*" gives "a.b.dto". That
    // prefix must equal a candidate's package exactly, so a wildcard on a parent package does not
    // match its sub-packages.
    std::set<std::string_view> wildcards;
    for (const std::string& h : hints)
        if (h.size() >= 2 && h.compare(h.size() - 2, 2, ".*") == 0) wildcards.insert(std::string_view(h).substr(0, h.size() - 2));
    std::size_t only = 0, matches = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (wildcards.count(candidates[i]->package)) {
            if (++matches == 1) only = i;
        }
    // Wildcards decide only when exactly one candidate's package is wildcard-imported; none or
    // several fall through to the package hint.
    if (matches == 1) return {only, std::nullopt};

    // The same exactly-one rule is applied to the mentioning file's own package; `matches` is
    // reset so the wildcard count does not leak in.
    if (!hint_package.empty()) {
        matches = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i]->package == hint_package) {
                if (++matches == 1) only = i;
            }
        if (matches == 1) return {only, std::nullopt};
    }

    // Still undecided: the first candidate in scan order is returned with a warning. With five
    // candidates, the warning lists the first three FQNs followed by an ellipsis.
    std::string warning = "ambiguous class " + str_repr(simple_name) + ": " + std::to_string(candidates.size()) +
                          " candidates (";
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
        if (i) warning += ", ";
        warning += candidates[i]->fqn;
    }
    if (candidates.size() > 3) warning += "\u2026";
    warning += ")";
    return {0, std::move(warning)};
}

}  // namespace

FindResult Gildrow::find(std::string_view simple_name, const std::vector<std::string>* hint_imports,
                         std::string_view hint_package) const {
    // A source's candidates may lack their imports: only the one picked is read whole.
    const std::shared_ptr<const RecordList> list = source ? source->candidates(simple_name) : records(simple_name);
    // A name with no records gives a null record and no warning.
    if (!list || list->empty()) return {};
    auto [i, warning] = choose(simple_name, *list, hint_imports, hint_package);
    // With a source, `i` is a position in its candidate list, and complete is asked for the full
    // record at that same position.
    return {source ? source->complete(simple_name, i) : (*list)[i], std::move(warning)};
}

// Records are appended in call order, which becomes the scan order of by_simple. For a repeated
// FQN, by_fqn keeps the first record, and later ones appear only in by_simple.
void _add(Gildrow& index, ClassRecordPtr record) {
    index.by_simple[record->simple_name].push_back(record);
    // The key is copied out before the pointer is moved into the map in the same call.
    const std::string fqn = record->fqn;
    index.by_fqn.insert_if_absent(fqn, std::move(record));
}

}  // namespace zorvat::gildrow
