// The storage of the value index, shared by its building (value_index.cpp) and
// the matching (matching.cpp). Only src/zorvat/analyzer/frandle/ includes this header.
#pragma once

#include "zorvat/analyzer/frandle/internal.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/common/rundell.hpp"

#include <deque>

namespace zorvat::frandle {

struct ValueIndex::Impl {
    // Leaf paths as a tree of nodes, one per map member or list element met,
    // so indexing builds no path text; json_path() spells a path on demand.
    enum : std::uint8_t { kTextEmpty = 1, kTextIsReq = 2, kReqDot = 4, kIndexNode = 8, kTextNode = 16 };
    struct PathNode {
        std::uint32_t parent;
        std::uint8_t flags;
        union {
            const Value* key;    // member name
            std::uint64_t item;  // list index, or text id of a kTextNode
        };
    };
    struct Slot {
        StoredKey key;
        const Value* first;  // first leaf (normalised on demand) or the given key
        std::uint64_t hash;  // kept for growing the table without hashing again
    };
    // A leaf waiting for its slot (leaves are looked up a call at a time, so
    // the table cells can be fetched ahead of use).
    struct Item {
        Key key;
        std::uint64_t hash;
        const Value* leaf;
        std::uint32_t stamp;
        std::uint32_t path;
        bool own_digits;  // key.s lies in batch_digits
    };
    struct Pending {
        std::uint32_t slot;
        Occurrence occ;
    };

    std::vector<PathNode> nodes;
    std::deque<std::string> texts;  // key texts and digits that no Value holds
    std::deque<Value> owned;        // keys and leaves that no call holds

    std::vector<Stamp> stamps;
    std::vector<Slot> slots;
    // Open addressing over slots: (hash tag << 32) | (slot index + 1); 0 is an empty cell.
    std::vector<std::uint64_t> table;
    std::vector<Item> batch;
    std::deque<std::string> batch_digits;

    std::vector<Pending> pending;
    // Finished form: the occurrences of slot s are occs[offsets[s] .. offsets[s+1]).
    std::vector<std::uint32_t> offsets;
    std::vector<Occurrence> occs;
    std::vector<char> seq_sorted, ts_sorted;

    KeyScratch scratch;

    Impl() {
        PathNode root{};
        root.parent = 0;
        root.flags = kTextEmpty;
        root.item = 0;
        nodes.push_back(root);
        table.assign(1024, 0);
    }

    std::uint32_t push_node(const PathNode& n) {
        if (nodes.size() > kNodeMask) throw RuntimeError("too many recorded values to index");
        nodes.push_back(n);
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    std::uint32_t child_key(std::uint32_t parent, const Value& key) {
        std::string_view name;
        const Value* key_ptr = &key;
        if (key.is_str()) {
            name = key.as_str();
        } else {
            // A member name that is no str enters the path as its text.
            owned.emplace_back(str(key));
            key_ptr = &owned.back();
            name = key_ptr->as_str();
        }
        const PathNode& p = nodes[parent];
        PathNode n{};
        n.parent = parent;
        n.key = key_ptr;
        if (p.flags & kTextEmpty) {
            n.flags = static_cast<std::uint8_t>((name.empty() ? kTextEmpty : 0) | (name == "req" ? kTextIsReq : 0) |
                                                (name.substr(0, kReqPrefix.size()) == kReqPrefix ? kReqDot : 0));
        } else {
            n.flags = (p.flags & (kReqDot | kTextIsReq)) ? kReqDot : 0;
        }
        return push_node(n);
    }

    std::uint32_t child_index(std::uint32_t parent, std::size_t i) {
        PathNode n{};
        n.parent = parent;
        n.item = i;
        n.flags = static_cast<std::uint8_t>(kIndexNode | (nodes[parent].flags & kReqDot));
        return push_node(n);
    }

    std::uint32_t text_node(std::string_view text) {
        texts.emplace_back(text);
        PathNode n{};
        n.parent = 0;
        n.item = texts.size() - 1;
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
                text = texts[n.item];
            } else if (n.flags & kIndexNode) {
                text += "[";
                text += std::to_string(n.item);
                text += "]";
            } else {
                const std::string& name = n.key->as_str();
                if (!text.empty()) text += ".";
                text += name;
            }
        }
        return text;
    }

    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    std::size_t cell_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (table.size() - 1); }

    // Slot for a key, created on first use. Key views must stay valid, so
    // digits held by no Value (`copy`) are copied into `texts` first.
    std::uint32_t slot_for(const Key& key, std::uint64_t hash, const Value* first, bool given, bool copy) {
        auto [pos, found] = probe(key, hash);
        if (found) return *found;
        const std::uint32_t tag = tag_of(hash);
        StoredKey stored(key);
        stored.given = given;
        if (copy) {
            texts.emplace_back(key.s);
            stored.s = texts.back().data();
        }
        auto slot = static_cast<std::uint32_t>(slots.size());
        slots.push_back({stored, first, hash});
        table[pos] = (static_cast<std::uint64_t>(tag) << 32) | (slot + 1);
        if (slots.size() * 2 > table.size()) grow();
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
        std::vector<std::uint64_t> bigger(table.size() * 2, 0);
        const std::size_t mask = bigger.size() - 1;
        for (std::uint64_t cell : table) {
            if (!cell) continue;
            std::size_t pos = static_cast<std::size_t>(slots[static_cast<std::uint32_t>(cell) - 1].hash) & mask;
            while (bigger[pos]) pos = (pos + 1) & mask;
            bigger[pos] = cell;
        }
        table.swap(bigger);
    }

    void add_leaf(std::uint32_t stamp, std::uint32_t path, const Value& leaf) {
        if (rundell::is_trivial(leaf)) return;
        if ((path & kReqFlag) || (nodes[path & kNodeMask].flags & kReqDot)) path |= kReqPathFlag;
        Item item{key_normalized(leaf, scratch), 0, &leaf, stamp, path, false};
        if (item.key.kind == Key::Big && item.key.s.data() == scratch.digits.data()) {
            batch_digits.push_back(scratch.digits);
            item.key.s = batch_digits.back();
            item.own_digits = true;
        }
        item.hash = KeyHash()(item.key);
        batch.push_back(item);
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
            std::uint32_t slot = slot_for(it.key, it.hash, it.leaf, false, it.own_digits);
            pending.push_back({slot, {it.stamp, it.path, it.leaf}});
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

    void finish() {
        const std::size_t n = slots.size();
        offsets.assign(n + 1, 0);
        for (const Pending& p : pending) ++offsets[p.slot + 1];
        for (std::size_t s = 0; s < n; ++s) offsets[s + 1] += offsets[s];
        occs.resize(pending.size());
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const Pending& p : pending) occs[fill[p.slot]++] = p.occ;
        pending.clear();
        pending.shrink_to_fit();
        seq_sorted.assign(n, 1);
        ts_sorted.assign(n, 1);
        for (std::size_t s = 0; s < n; ++s) {
            for (std::uint32_t i = offsets[s] + 1; i < offsets[s + 1]; ++i) {
                const Stamp& a = stamps[occs[i - 1].stamp];
                const Stamp& b = stamps[occs[i].stamp];
                if (a.call_seq > b.call_seq) seq_sorted[s] = 0;
                if (!(a.call_ts <= b.call_ts)) ts_sorted[s] = 0;
            }
        }
    }
};

}  // namespace zorvat::frandle
