// The storage of the value index, shared by its building (value_index.cpp) and
// the matching (matching.cpp). Only src/zorvat/analyzer/frandle/ includes this header.
#pragma once

#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/common/rundell.hpp"

#include <deque>
#include <memory>
#include <unordered_map>

namespace zorvat::frandle {

// Texts the index keeps after the bodies they came from are gone (key texts,
// digits, member names), packed in large blocks: a few million short keys
// would otherwise cost a heap block each.
class TextArena {
public:
    std::string_view keep(std::string_view s) {
        if (s.empty()) return std::string_view("", 0);
        if (s.size() > kBlock / 8) {
            // A long text gets a block of its own, so the open block is not cut short.
            blocks_.push_back(std::make_unique<char[]>(s.size()));
            std::memcpy(blocks_.back().get(), s.data(), s.size());
            return {blocks_.back().get(), s.size()};
        }
        if (s.size() > left_) {
            blocks_.push_back(std::make_unique<char[]>(kBlock));
            next_ = blocks_.back().get();
            left_ = kBlock;
        }
        char* at = next_;
        std::memcpy(at, s.data(), s.size());
        next_ += s.size();
        left_ -= s.size();
        return {at, s.size()};
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// A list grown in fixed blocks: no room left over from doubling and no copy
// as it grows, and its front blocks can be let go while it is read in order
// (the occurrences waiting for finish() run to hundreds of thousands on a
// session of small calls, and are read once, while their final form is built).
template <class T>
class BlockList {
public:
    void push_back(const T& v) {
        if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
        blocks_[size_ / kBlock][size_ % kBlock] = v;
        ++size_;
    }
    T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    std::size_t size() const { return size_; }
    // Keeps the first n (n <= size()).
    void truncate(std::size_t n) {
        size_ = n;
        blocks_.resize((n + kBlock - 1) / kBlock);
    }
    // Frees the block that holds item i, once no item of it is wanted again.
    void release_block_of(std::size_t i) { blocks_[i / kBlock].reset(); }
    static constexpr bool last_of_block(std::size_t i) { return i % kBlock == kBlock - 1; }
    void clear() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        size_ = 0;
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 15;
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

struct ValueIndex::Impl {
    // Leaf paths as a tree of nodes, one per distinct path (a member name or
    // list position under a parent), so indexing builds no path text and a
    // path met in many calls is stored once; json_path() spells it on demand.
    enum : std::uint8_t { kTextEmpty = 1, kTextIsReq = 2, kReqDot = 4, kIndexNode = 8, kTextNode = 16 };
    struct PathNode {
        std::uint32_t parent;
        std::uint8_t flags;
        std::uint64_t item;  // member name id, list index, or given path text id (kTextNode)
    };
    // A leaf waiting for its slot (leaves are looked up a call at a time, so
    // the table cells can be fetched ahead of use).
    struct Item {
        Key key;
        std::uint64_t hash;
        const Value* leaf;
        std::uint32_t stamp;
        std::uint32_t path;
        StoredKey::Shown shown;
    };

    explicit Impl(bool keep) : keep_leaves(keep) {
        PathNode root{};
        root.parent = 0;
        root.flags = kTextEmpty;
        root.item = 0;
        nodes.push_back(root);
        table.assign(1024, 0);
    }

    const bool keep_leaves;  // leaves[] refers to every occurrence's leaf as recorded

    TextArena arena;
    std::deque<Value> owned;  // keys handed in, and keys of kinds without a text form, kept whole

    std::vector<PathNode> nodes;
    std::vector<std::string_view> names;  // member names, by id
    std::unordered_map<std::string_view, std::uint32_t> name_ids;
    std::unordered_map<std::uint64_t, std::uint32_t> children;  // (parent, name id or list index) -> node
    std::deque<std::string> given_paths;                        // paths handed in as text

    std::vector<Stamp> stamps;
    // A key and its first occurrence side by side: a leaf's look-up and its
    // record touch one place.
    struct Slot {
        StoredKey key;
        Occurrence first;  // see run()
    };
    std::vector<Slot> slots;
    // Open addressing over slots: (hash tag << 32) | (slot index + 1); 0 is an empty cell.
    std::vector<std::uint64_t> table;
    std::vector<Item> batch;
    std::deque<std::string> batch_digits;

    // The occurrences of a slot. Most keys occur once, so a slot's first
    // occurrence is kept beside its key; a slot without any, or met again, is
    // marked kMulti with its count, and its occurrences, the first included,
    // wait in `pending` (indexing order) until finish() gathers them in runs:
    // the run of a kMulti slot is then occs[path .. path + count).
    static constexpr std::uint32_t kMulti = 0x80000000u;
    static constexpr std::uint32_t kSeqUnsorted = 0x40000000u;  // a run out of seq order
    static constexpr std::uint32_t kTsUnsorted = 0x20000000u;   // a run out of timestamp order
    static constexpr std::uint32_t kCountMask = 0x1fffffffu;
    struct Pending {
        std::uint32_t slot;
        Occurrence occ;
    };
    std::vector<const Value*> first_leaves;  // by slot, when keep_leaves
    BlockList<Pending> pending;
    BlockList<const Value*> pending_leaves;
    std::vector<Occurrence> occs;
    std::vector<const Value*> leaves;  // parallel to occs, when keep_leaves

    std::span<const Occurrence> run(std::uint32_t slot) const {
        const Occurrence& f = slots[slot].first;
        if (!(f.stamp & kMulti)) return {&f, 1};
        return {occs.data() + f.path, f.stamp & kCountMask};
    }
    std::span<const Value* const> leaf_run(std::uint32_t slot) const {
        const Occurrence& f = slots[slot].first;
        if (!(f.stamp & kMulti)) return {&first_leaves[slot], 1};
        return {leaves.data() + f.path, f.stamp & kCountMask};
    }
    bool seq_sorted(std::uint32_t slot) const { return !(slots[slot].first.stamp & kSeqUnsorted); }
    bool ts_sorted(std::uint32_t slot) const { return !(slots[slot].first.stamp & kTsUnsorted); }

    KeyScratch scratch;

    std::uint32_t push_node(const PathNode& n) {
        if (nodes.size() > kNodeMask) throw RuntimeError("too many recorded values to index");
        nodes.push_back(n);
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    std::uint32_t name_id(std::string_view name) {
        auto it = name_ids.find(name);
        if (it != name_ids.end()) return it->second;
        std::string_view kept = arena.keep(name);
        auto id = static_cast<std::uint32_t>(names.size());
        names.push_back(kept);
        name_ids.emplace(kept, id);
        return id;
    }

    // The child of `parent` for a member name or list index, made on first use.
    template <class MakeFlags>
    std::uint32_t child(std::uint32_t parent, bool index, std::uint64_t item, MakeFlags flags) {
        if (item > 0xffffffffu) throw RuntimeError("too many recorded values to index");
        const std::uint64_t key = (item << 32) | (index ? 0x80000000u : 0u) | parent;
        auto [it, fresh] = children.try_emplace(key, 0);
        if (!fresh) return it->second;
        PathNode n{};
        n.parent = parent;
        n.item = item;
        n.flags = flags();
        it->second = push_node(n);
        return it->second;
    }

    std::uint32_t child_key(std::uint32_t parent, const Value& key) {
        // A member name that is no str enters the path as its text.
        std::string text;
        std::string_view name;
        if (key.is_str()) {
            name = key.as_str();
        } else {
            text = str(key);
            name = text;
        }
        return child(parent, false, name_id(name), [&] {
            const std::uint8_t pf = nodes[parent].flags;
            if (pf & kTextEmpty)
                return static_cast<std::uint8_t>((name.empty() ? kTextEmpty : 0) | (name == "req" ? kTextIsReq : 0) |
                                                 (name.substr(0, kReqPrefix.size()) == kReqPrefix ? kReqDot : 0));
            return static_cast<std::uint8_t>((pf & (kReqDot | kTextIsReq)) ? kReqDot : 0);
        });
    }

    std::uint32_t child_index(std::uint32_t parent, std::size_t i) {
        return child(parent, true, i,
                     [&] { return static_cast<std::uint8_t>(kIndexNode | (nodes[parent].flags & kReqDot)); });
    }

    std::uint32_t text_node(std::string_view text) {
        given_paths.emplace_back(text);
        PathNode n{};
        n.parent = 0;
        n.item = given_paths.size() - 1;
        n.flags = static_cast<std::uint8_t>(kTextNode | (text.empty() ? kTextEmpty : 0) |
                                            (text.substr(0, kReqPrefix.size()) == kReqPrefix ? kReqDot : 0));
        return push_node(n);
    }

    std::string path_text(std::uint32_t id) const {
        std::uint32_t chain[64];
        std::size_t depth = 0;
        while (id != 0 && depth < 64) {
            chain[depth++] = id;
            if (nodes[id].flags & kTextNode) break;
            id = nodes[id].parent;
        }
        std::string text;
        while (depth > 0) {
            const PathNode& n = nodes[chain[--depth]];
            if (n.flags & kTextNode) {
                text = given_paths[n.item];
            } else if (n.flags & kIndexNode) {
                text += "[";
                text += std::to_string(n.item);
                text += "]";
            } else {
                if (!text.empty()) text += ".";
                text += names[n.item];
            }
        }
        return text;
    }

    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    std::size_t cell_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (table.size() - 1); }

    // Slot for a key, created on first use. The slot keeps its own copy of
    // the key's text (or value), so the key may refer to a passing body.
    std::uint32_t slot_for(const Key& key, std::uint64_t hash, StoredKey::Shown shown) {
        auto [pos, found] = probe(key, hash);
        if (found) return *found;
        StoredKey stored(key);
        stored.shown = shown;
        if (key.kind == Key::Str || key.kind == Key::Big) {
            stored.s = arena.keep(key.s).data();
        } else if (key.kind == Key::Other) {
            owned.push_back(*key.other);
            stored.other = &owned.back();
        }
        auto slot = static_cast<std::uint32_t>(slots.size());
        slots.push_back({stored, {kMulti, 0}});
        if (keep_leaves) first_leaves.push_back(nullptr);
        table[pos] = (static_cast<std::uint64_t>(tag_of(hash)) << 32) | (slot + 1);
        if (slots.size() * 4 > table.size() * 3) grow();  // at most three quarters full: the tags keep probes cheap
        return slot;
    }

    std::optional<std::uint32_t> find(const Key& key) const { return probe(key, KeyHash()(key)).second; }

    // Linear probe: the key's slot when present, else the empty cell where it would go.
    std::pair<std::size_t, std::optional<std::uint32_t>> probe(const Key& key, std::uint64_t hash) const {
        const std::size_t mask = table.size() - 1;
        const std::uint32_t tag = tag_of(hash);
        std::size_t pos = cell_of(hash);
        while (std::uint64_t cell = table[pos]) {
            if (static_cast<std::uint32_t>(cell >> 32) == tag) {
                auto slot = static_cast<std::uint32_t>(cell) - 1;
                if (slots[slot].key.equals(key)) return {pos, slot};
            }
            pos = (pos + 1) & mask;
        }
        return {pos, std::nullopt};
    }

    void grow() {
        // Hashes are worked out again rather than stored: growing is rare,
        // a stored hash would cost 8 bytes a key for the whole run.
        std::vector<std::uint64_t> bigger(table.size() * 2, 0);
        const std::size_t mask = bigger.size() - 1;
        for (std::uint64_t cell : table) {
            if (!cell) continue;
            const std::uint64_t hash = KeyHash()(slots[static_cast<std::uint32_t>(cell) - 1].key.view());
            std::size_t pos = static_cast<std::size_t>(hash) & mask;
            while (bigger[pos]) pos = (pos + 1) & mask;
            bigger[pos] = cell;
        }
        table.swap(bigger);
    }

    void add_leaf(std::uint32_t stamp, std::uint32_t path, const Value& leaf) {
        if (rundell::is_trivial(leaf)) return;
        if ((path & kReqFlag) || (nodes[path & kNodeMask].flags & kReqDot)) path |= kReqPathFlag;
        Item item{key_normalized(leaf, scratch), 0, &leaf, stamp, path, StoredKey::shown_of(leaf)};
        if (item.key.kind == Key::Big && item.key.s.data() == scratch.digits.data()) {
            batch_digits.push_back(scratch.digits);
            item.key.s = batch_digits.back();
        }
        item.hash = KeyHash()(item.key);
        batch.push_back(item);
    }

    void add_occurrence(std::uint32_t slot, Occurrence occ, const Value* leaf) {
        if (occ.stamp & kMulti) throw RuntimeError("too many recorded values to index");
        Occurrence& f = slots[slot].first;
        if (f.stamp == kMulti) {  // no occurrence yet
            f = occ;
            if (keep_leaves) first_leaves[slot] = leaf;
            return;
        }
        if (!(f.stamp & kMulti)) {
            pending.push_back({slot, f});
            if (keep_leaves) pending_leaves.push_back(first_leaves[slot]);
            f = {kMulti | 1, 0};
        }
        if ((f.stamp & kCountMask) == kCountMask) throw RuntimeError("too many recorded values to index");
        pending.push_back({slot, occ});
        if (keep_leaves) pending_leaves.push_back(leaf);
        ++f.stamp;
    }

    // Looks the waiting leaves up, fetching table cells, slots and key texts
    // a few leaves ahead: the table outgrows the caches on large sessions.
    void flush() {
        constexpr std::size_t kCellAhead = 16, kSlotAhead = 8, kTextAhead = 4;
        const std::size_t n = batch.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kCellAhead < n) __builtin_prefetch(&table[cell_of(batch[i + kCellAhead].hash)]);
            if (i + kSlotAhead < n) {
                std::uint64_t cell = table[cell_of(batch[i + kSlotAhead].hash)];
                if (cell) __builtin_prefetch(&slots[static_cast<std::uint32_t>(cell) - 1]);
            }
            if (i + kTextAhead < n) {
                std::uint64_t cell = table[cell_of(batch[i + kTextAhead].hash)];
                if (cell) {
                    const StoredKey& k = slots[static_cast<std::uint32_t>(cell) - 1].key;
                    if (k.kind == Key::Str) __builtin_prefetch(k.s);
                }
            }
            const Item& it = batch[i];
            add_occurrence(slot_for(it.key, it.hash, it.shown), {it.stamp, it.path}, it.leaf);
        }
        batch.clear();
        batch_digits.clear();
    }

    // Leaves of `obj` in flattening order (depth-first, insertion order, at
    // most six levels), as the shared flattening helper lists them.
    void flatten(const Value& obj, std::uint32_t prefix, int depth, std::uint32_t stamp, std::uint32_t flag) {
        if (depth <= 0) return;
        if (obj.is_dict()) {
            for (const auto& [k, v] : obj.as_dict()) {
                std::uint32_t p = child_key(prefix, k);
                if (v.is_dict() || v.is_list()) flatten(v, p, depth - 1, stamp, flag);
                else add_leaf(stamp, p | flag, v);
            }
        } else if (obj.is_list()) {
            const List& items = obj.as_list();
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t p = child_index(prefix, i);
                const Value& v = items[i];
                if (v.is_dict() || v.is_list()) flatten(v, p, depth - 1, stamp, flag);
                else add_leaf(stamp, p | flag, v);
            }
        }
    }

    // Leaves out the occurrences of the stamps `keep` does not keep; a slot
    // left without any is an empty run.
    void drop_stamps(const std::vector<char>& keep) {
        for (Slot& slot : slots) {
            Occurrence& f = slot.first;
            if (!(f.stamp & kMulti)) {
                if (!keep[f.stamp]) f = {kMulti, 0};
            } else {
                f.stamp = kMulti;  // counted again below
            }
        }
        std::size_t out = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!keep[pending[i].occ.stamp]) continue;
            ++slots[pending[i].slot].first.stamp;
            pending[out] = pending[i];
            if (keep_leaves) pending_leaves[out] = pending_leaves[i];
            ++out;
        }
        pending.truncate(out);
        if (keep_leaves) pending_leaves.truncate(out);
    }

    // Gathers the waiting occurrences in their slots' runs, each run in
    // indexing order, and marks the runs that are out of order.
    void finish() {
        std::size_t total = 0;
        for (Slot& slot : slots) {
            Occurrence& f = slot.first;
            if (!(f.stamp & kMulti)) continue;
            f.path = static_cast<std::uint32_t>(total);  // the fill position first, then the run's start
            total += f.stamp & kCountMask;
        }
        if (total > 0xffffffffu) throw RuntimeError("too many recorded values to index");
        occs.resize(total);
        if (keep_leaves) leaves.resize(total);
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::uint32_t at = slots[pending[i].slot].first.path++;
            occs[at] = pending[i].occ;
            if (keep_leaves) leaves[at] = pending_leaves[i];
            if (BlockList<Pending>::last_of_block(i)) {
                // Read: its room goes back before the next block's items take their place.
                pending.release_block_of(i);
                if (keep_leaves) pending_leaves.release_block_of(i);
            }
        }
        pending.clear();
        pending_leaves.clear();
        for (Slot& slot : slots) {
            Occurrence& f = slot.first;
            if (!(f.stamp & kMulti)) continue;
            const std::uint32_t count = f.stamp & kCountMask;
            f.path -= count;
            for (std::uint32_t i = f.path + 1; i < f.path + count; ++i) {
                const Stamp& a = stamps[occs[i - 1].stamp];
                const Stamp& b = stamps[occs[i].stamp];
                if (a.call_seq > b.call_seq) f.stamp |= kSeqUnsorted;
                if (!(a.call_ts <= b.call_ts)) f.stamp |= kTsUnsorted;
            }
        }
    }
};

}  // namespace zorvat::frandle
