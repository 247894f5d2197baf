// The class index of a Java back end: every file's first type declaration and
// the types nested one level inside it, found by simple name with import-aware
// disambiguation, and its cache file "gildrow/1".
#pragma once

#include "zorvat/analyzer/backend_enrich/ostrel.hpp"
#include "zorvat/after_fork.hpp"
#include "zorvat/base/fs.hpp"
#include "zorvat/base/ordered_map.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::gildrow {

// One type declaration. Texts are UTF-8.
struct ClassRecord {
    std::string simple_name;
    std::string fqn;
    std::string file;     // relative to the resolved repository root, platform form
    std::string kind;     // "class", "interface", "enum" or "@interface"
    std::string package;  // "" when the file declares none
    std::vector<std::string> imports;
    std::optional<std::string> parent_simple;  // enclosing top-level type of a nested one
    bool operator==(const ClassRecord&) const = default;
};
// Records are shared: the same record stands in by_simple and by_fqn, as one
// object does in a Python index. A native index never changes once made.
using ClassRecordPtr = std::shared_ptr<ClassRecord>;
using RecordList = std::vector<ClassRecordPtr>;
// Element-wise equality of the records (not of the pointers).
bool records_equal(const RecordList& a, const RecordList& b);

struct FindResult {
    ClassRecordPtr record;                // null: no record
    std::optional<std::string> warning;   // only when several stayed undecided
};

// What a reader of an index keeps for the pass the index serves (what DTO
// resolution has parsed of the sources), so that nothing lives at module level.
class ReaderCache {
public:
    virtual ~ReaderCache() = default;
};

// The index's slot for its readers' caches: one entry per kind of reader, made
// on first use, owned by the index object and dropped with it. A copy of an
// index starts with an empty slot of its own; a new index moved from another
// (the build's result handed to the host) takes its entries. Assignment keeps
// the target's entries: a call may be reading them.
class ReaderCacheSlot {
public:
    ReaderCacheSlot() : state_(new State(fork_generation())) {}
    ~ReaderCacheSlot() { delete state_.load(std::memory_order_relaxed); }
    ReaderCacheSlot(const ReaderCacheSlot&) : ReaderCacheSlot() {}
    ReaderCacheSlot(ReaderCacheSlot&& other) : ReaderCacheSlot() {
        State& from = other.current();
        std::lock_guard lock(from.mu);
        state_.load(std::memory_order_relaxed)->entries = std::move(from.entries);
        from.entries.clear();
    }
    ReaderCacheSlot& operator=(const ReaderCacheSlot&) noexcept { return *this; }
    ReaderCacheSlot& operator=(ReaderCacheSlot&&) noexcept { return *this; }

    // The entry of type T (a ReaderCache); safe to call from any thread.
    template <class T>
    T& get() const {
        State& s = current();
        std::lock_guard lock(s.mu);
        for (const auto& e : s.entries)
            if (auto* t = dynamic_cast<T*>(e.get())) return *t;
        s.entries.push_back(std::make_unique<T>());
        return static_cast<T&>(*s.entries.back());
    }

private:
    struct State {
        explicit State(std::uint64_t g) : generation(g) {}
        const std::uint64_t generation;  // fork_generation() when it was made
        std::mutex mu;
        std::vector<std::unique_ptr<ReaderCache>> entries;
    };

    // An index kept across a fork may have had its lock, or a cache's own,
    // held by a thread the child does not have: the child's first use swaps
    // in an empty state and abandons the old one, never touching it.
    State& current() const {
        const std::uint64_t g = fork_generation();
        State* s = state_.load(std::memory_order_acquire);
        while (s->generation != g) {
            auto fresh = std::make_unique<State>(g);
            if (state_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                return *fresh.release();
        }
        return *s;
    }

    mutable std::atomic<State*> state_;
};

// Where an index's readers get records when its maps are not the truth: an
// index whose records the host owns answers each lookup with an immutable copy
// of the records of that name, made for that lookup.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    // The records of a simple name in scan order; null when the index has none.
    virtual std::shared_ptr<const RecordList> records(std::string_view simple_name) const = 0;
    // What find chooses among: the records of a simple name, which may lack
    // their imports (find decides by FQN and package alone).
    virtual std::shared_ptr<const RecordList> candidates(std::string_view simple_name) const {
        return records(simple_name);
    }
    // The whole record of candidates(simple_name)[i].
    virtual ClassRecordPtr complete(std::string_view simple_name, std::size_t i) const {
        return candidates(simple_name)->at(i);
    }
};

struct Gildrow {
    OrderedMap<RecordList> by_simple;     // simple name -> records in scan order
    OrderedMap<ClassRecordPtr> by_fqn;    // FQN -> first record added under it
    // Not fields of the index (not compared, saved or shown):
    ReaderCacheSlot reader_caches;
    // Set on a view of an index the host owns: find and records ask it, and the
    // readers' caches are those of `shared_caches` (the index's own slot).
    std::shared_ptr<const RecordSource> source;
    const ReaderCacheSlot* shared_caches = nullptr;
    const ReaderCacheSlot& caches() const { return shared_caches ? *shared_caches : reader_caches; }

    // hint_imports: the mentioning file's imports (null: none); hint_package:
    // its package ("" is no hint).
    FindResult find(std::string_view simple_name,
                    const std::vector<std::string>* hint_imports = nullptr,
                    std::string_view hint_package = {}) const;
    // The records of a simple name in scan order; null when the index has none.
    std::shared_ptr<const RecordList> records(std::string_view simple_name) const;
    // Field-wise equality; the maps compare as dicts (order aside).
    bool operator==(const Gildrow& other) const;
};

void _add(Gildrow& index, ClassRecordPtr record);

// (package, imports) of a comment-stripped source text.
std::pair<std::string, std::vector<std::string>> parse_package_and_imports(ostrel::TextView text);

// (kind, simple name, body open, body close) of one type declaration.
struct TypeDeclSpan {
    ostrel::Text kind;
    ostrel::Text name;
    std::size_t body_open;
    std::size_t body_close;
    bool operator==(const TypeDeclSpan&) const = default;
};
std::vector<TypeDeclSpan> _iter_type_decls(ostrel::TextView text);

// What the build found in one file: its stamp when read, its first type
// declaration and the types declared one level inside that one's body
// (positions in the comment-stripped text).
struct FileDeclarations {
    fs::FileStamp stamp;
    std::optional<ostrel::ClassDecl> first;
    std::vector<TypeDeclSpan> nested;
};
// Kept by the build in the index's reader caches for the readers of the same
// pass: a reader that reads a file again and finds its stamp unchanged takes
// its declarations from here instead of searching the text again. Filled while
// the index is built, read only afterwards (any thread).
class BuildDeclarations : public ReaderCache {
public:
    std::unordered_map<std::string, std::shared_ptr<const FileDeclarations>> files;  // by path text
};
// Sets `first` and `nested` of a comment-stripped text (not the stamp).
void find_declarations(ostrel::TextView text, FileDeclarations& out);
// What _iter_type_decls gives: the first declaration's span, then the nested ones.
std::vector<TypeDeclSpan> type_decls_of(const FileDeclarations& found);
// Types declared at brace depth 0 of a type body, positions in `body`. Linear:
// each declaration match is found once and reused by the positions before it.
std::vector<TypeDeclSpan> _scan_nested(ostrel::TextView body);

struct BuildOptions {
    // Worker threads for reading, decoding and scanning files (0: a choice
    // from the machine's cores; 1: all in the calling thread). The records
    // come out in walk order whatever the count.
    unsigned threads = 0;
    // Called now and then from the calling thread; may throw to abandon the build.
    std::function<void()> check_interrupt;
    // Told (module root, why) of each module root that is absolute or leads
    // outside the repository: it is not walked.
    ostrel::JavaFileWalker::RefusedRoot on_refused_root;
};
// module_roots: nullopt or empty scans the whole repository.
Gildrow build_gildrow(const std::filesystem::path& backend_repo,
                      const std::optional<std::vector<std::string>>& module_roots = std::nullopt,
                      const BuildOptions& options = {});

// ---- cache file ------------------------------------------------------------------
inline constexpr std::string_view CACHE_SCHEMA = "gildrow/1";
// The file's JSON text (two-space indent, non-ASCII as itself, final newline).
std::string dump_index(const Gildrow& index);
void save_index(const Gildrow& index, const std::filesystem::path& cache_path);
// nullopt: no usable cache (missing, unreadable, invalid JSON, other schema).
// Raises for content of the wrong shape and bytes that are not UTF-8.
std::optional<Gildrow> load_index(const std::filesystem::path& cache_path);

}  // namespace zorvat::gildrow
