// An insertion-ordered map from text keys to values, for the fields of fixed
// records that are Python dicts (dict order, dict assignment and removal).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat {

// Each value lives in its own heap node, so references to it stay valid while
// the map grows, and a Python view of a value (share()) keeps the value alive
// after the map drops it. Copies are deep: a copied map owns copies of the values.
template <class V>
class OrderedMap {
public:
    struct Entry {
        std::string key;
        std::shared_ptr<V> value;
    };

    OrderedMap() = default;
    // The index refers into the entries' keys, which a move of the deque keeps in place.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this == &other) return *this;
        entries_.clear();
        index_.clear();
        index_.reserve(other.entries_.size());
        for (const Entry& e : other.entries_) insert_or_assign(e.key, *e.value);
        return *this;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); index_.clear(); }
    void reserve(std::size_t n) { index_.reserve(n); }

    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
    V* find(std::string_view key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : entries_[it->second].value.get();
    }
    const V* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : entries_[it->second].value.get();
    }
    // The value's node itself (for a Python view that must outlive removal).
    std::shared_ptr<V> share(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : entries_[it->second].value;
    }

    // dict[key]: inserts a default value at the end when the key is new.
    V& operator[](std::string_view key) {
        if (V* v = find(key)) return *v;
        return *append(std::string(key), std::make_shared<V>());
    }
    // dict[key] = value: a present key keeps its place, as in a dict.
    V& insert_or_assign(std::string_view key, V value) {
        if (V* v = find(key)) { *v = std::move(value); return *v; }
        return *append(std::string(key), std::make_shared<V>(std::move(value)));
    }
    // Adds the key at the end only when it is new (dict.setdefault); false when present.
    bool insert_if_absent(std::string_view key, V value) {
        if (index_.find(key) != index_.end()) return false;
        append(std::string(key), std::make_shared<V>(std::move(value)));
        return true;
    }
    // insert_if_absent with the key and the value's node made beforehand (say,
    // on another thread), hashing the key once: the value under the key (the
    // node when it went in) and whether it went in.
    std::pair<V*, bool> insert_node_if_absent(std::string key, std::shared_ptr<V> node) {
        entries_.push_back(Entry{std::move(key), std::move(node)});
        auto [it, added] = index_.emplace(entries_.back().key, entries_.size() - 1);
        if (!added) entries_.pop_back();
        return {entries_[it->second].value.get(), added};
    }
    // Stores `node` itself under the key (the Python side assigning a view).
    void insert_or_assign_shared(std::string_view key, std::shared_ptr<V> node) {
        auto it = index_.find(key);
        if (it != index_.end()) entries_[it->second].value = std::move(node);
        else append(std::string(key), std::move(node));
    }
    // del dict[key]; false when the key is absent. The later entries keep their order.
    bool erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        std::size_t pos = it->second;
        // Erasing inside a deque moves entries: the index is rebuilt over them.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        index_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
        return true;
    }

    const std::deque<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };
    V* append(std::string key, std::shared_ptr<V> node) {
        entries_.push_back(Entry{std::move(key), std::move(node)});
        index_.emplace(entries_.back().key, entries_.size() - 1);
        return entries_.back().value.get();
    }

    // A deque keeps its elements in place as it grows, so the index can hold
    // views of the keys instead of copies.
    std::deque<Entry> entries_;
    std::unordered_map<std::string_view, std::size_t, Hash, Eq> index_;
};

}  // namespace zorvat
