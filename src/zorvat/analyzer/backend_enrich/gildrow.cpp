// The class index of a Java back end (skeleton; filled in step by step).
#include "zorvat/analyzer/backend_enrich/gildrow.hpp"

namespace zorvat::gildrow {

bool records_equal(const RecordList& a, const RecordList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(a[i] && b[i] && *a[i] == *b[i])) return false;
    return true;
}

FindResult Gildrow::find(std::string_view, const std::vector<std::string>*, std::string_view) const { return {}; }

bool Gildrow::operator==(const Gildrow& other) const {
    if (by_simple.size() != other.by_simple.size() || by_fqn.size() != other.by_fqn.size()) return false;
    for (const auto& e : by_simple) {
        const RecordList* o = other.by_simple.find(e.key);
        if (!o || !records_equal(*e.value, *o)) return false;
    }
    for (const auto& e : by_fqn) {
        const ClassRecordPtr* o = other.by_fqn.find(e.key);
        if (!o || !records_equal({*e.value}, {*o})) return false;
    }
    return true;
}

void _add(Gildrow& index, ClassRecordPtr record) {
    index.by_simple[record->simple_name].push_back(record);
    if (!index.by_fqn.contains(record->fqn)) index.by_fqn.insert_or_assign(record->fqn, record);
}

std::pair<std::string, std::vector<std::string>> parse_package_and_imports(ostrel::TextView) { return {}; }
std::vector<TypeDeclSpan> _iter_type_decls(ostrel::TextView) { return {}; }
std::vector<TypeDeclSpan> _scan_nested(ostrel::TextView) { return {}; }
Gildrow build_gildrow(const std::filesystem::path&, const std::optional<std::vector<std::string>>&, const BuildOptions&) { return {}; }
std::string dump_index(const Gildrow&) { return {}; }
void save_index(const Gildrow&, const std::filesystem::path&) {}
std::optional<Gildrow> load_index(const std::filesystem::path&) { return std::nullopt; }

}  // namespace zorvat::gildrow
