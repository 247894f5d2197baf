// The value index: every non-trivial leaf of the successful business calls' bodies.
#include "zorvat/analyzer/frandle/value_index.hpp"

#include <algorithm>
#include <cstdlib>

namespace zorvat::frandle {

ValueIndex::ValueIndex(bool keep_leaves) : impl_(std::make_unique<Impl>(keep_leaves)) {}
ValueIndex::ValueIndex(ValueIndex&&) noexcept = default;
ValueIndex& ValueIndex::operator=(ValueIndex&&) noexcept = default;
ValueIndex::~ValueIndex() = default;

// Only dict calls that are business calls for the host and have a successful numeric status are
// indexed. finish() must come after every add, since repeated keys wait in pending until it
// gathers their runs.
ValueIndex ValueIndex::build(const List& calls, std::string_view business_host, bool keep_leaves) {
    ValueIndex index(keep_leaves);
    for (const Value& call : calls) {
        if (!call.is_dict() || !is_business_call(call, business_host)) continue;
        if (!successful_numeric_status(field(call, "status_code"))) continue;
        index.add_call(call);
    }
    index.finish();
    return index;
}

void ValueIndex::reserve_calls(std::size_t calls) { impl_->stamps.reserve(calls); }

// A missing id or seq is stamped as 0. The stamp's index is its position in stamps. Response
// leaves go in unflagged, and a dict request body goes in under kReqFlag. flush() resolves the
// call's batched leaves before returning.
std::uint32_t ValueIndex::add_call(const Value& call) {
    Impl& im = *impl_;
    const Value* id = field(call, "id");
    const Value* seq = field(call, "seq");
    Stamp stamp{id ? coerce_int64(*id) : 0, seq ? coerce_int64(*seq) : 0, timestamp_of(call)};
    // Stamp indices must stay below kMulti, because an occurrence's stamp field also carries the
    // kMulti mark of its slot.
    if (im.stamps.size() >= Impl::kMulti) throw RuntimeError("too many recorded values to index");
    auto stamp_at = static_cast<std::uint32_t>(im.stamps.size());
    im.stamps.push_back(stamp);
    if (const Value* resp = field(call, "response_body"); resp && !resp->is_none())
        im.flatten(*resp, 0, kFlattenDepth, stamp_at, 0);
    if (const Value* req = field(call, "request_body"); req && req->is_dict())
        im.flatten(*req, 0, kFlattenDepth, stamp_at, kReqFlag);
    im.flush();
    return stamp_at;
}

// The key is kept whole in owned, a deque, so its address stays put. It is keyed as given rather
// than normalised, and a key already present returns its existing slot.
std::size_t ValueIndex::add_key(Value key) {
    Impl& im = *impl_;
    im.owned.push_back(std::move(key));
    const Value& k = im.owned.back();
    Key canon = key_as_given(k, im.scratch);
    return im.slot_for(canon, KeyHash()(canon), StoredKey::shown_of(k));
}

// Each occurrence handed in gets a fresh stamp and a fresh text path node, even when the same path
// text repeats. Text starting with the request prefix marks it as a request path.
void ValueIndex::add_occurrence(std::size_t slot, Stamp stamp, std::string_view json_path) {
    Impl& im = *impl_;
    if (im.stamps.size() >= Impl::kMulti) throw RuntimeError("too many recorded values to index");
    auto stamp_at = static_cast<std::uint32_t>(im.stamps.size());
    im.stamps.push_back(stamp);
    std::uint32_t path = im.text_node(json_path);
    if (im.nodes[path].flags & Impl::kReqDot) path |= kReqPathFlag;
    im.add_occurrence(static_cast<std::uint32_t>(slot), {stamp_at, path}, nullptr);
}

void ValueIndex::finish() { impl_->finish(); }

// keep is indexed by stamp index and needs an entry for every stamp added.
void ValueIndex::finish(const std::vector<char>& keep) {
    impl_->drop_stamps(keep);
    impl_->finish();
}

std::size_t ValueIndex::key_count() const { return impl_->slots.size(); }

// The shown kind undoes normalisation. For example, true stored as Int 1 comes back as true, and
// 3.0 stored as Int 3 comes back as 3.0.
Value ValueIndex::key(std::size_t slot) const {
    const StoredKey& k = impl_->slots[slot].key;
    switch (k.kind) {
    case Key::None: return Value();
    case Key::Int:
        if (k.shown == StoredKey::Bool) return Value(k.i != 0);
        if (k.shown == StoredKey::Float) return Value(static_cast<double>(k.i));
        return Value(k.i);
    case Key::Big: {
        std::string digits(k.s, k.len);
        // An integral float too large for int64 keeps its digits exactly.
        if (k.shown == StoredKey::Float) return Value(std::strtod(digits.c_str(), nullptr));
        return py_int(digits);
    }
    case Key::Float: return Value(k.f);
    case Key::Str: return Value(std::string_view(k.s, k.len));
    case Key::Other: return *k.other;
    }
    return Value();
}

std::span<const ValueIndex::Occurrence> ValueIndex::occurrences(std::size_t slot) const {
    return impl_->run(static_cast<std::uint32_t>(slot));
}

// Without keep_leaves there are no leaves to return, so every slot gives an empty span.
std::span<const Value* const> ValueIndex::leaves(std::size_t slot) const {
    if (!impl_->keep_leaves) return {};
    return impl_->leaf_run(static_cast<std::uint32_t>(slot));
}

const ValueIndex::Stamp& ValueIndex::stamp(const Occurrence& occ) const { return impl_->stamps[occ.stamp]; }

// Request body paths carry the request prefix, while response paths are spelled bare.
std::string ValueIndex::json_path(const Occurrence& occ) const {
    std::string text = impl_->path_text(occ.path & kNodeMask);
    if (occ.path & kReqFlag) return std::string(kReqPrefix) + text;
    return text;
}

bool ValueIndex::is_request_path(const Occurrence& occ) const {
    return (occ.path & kReqPathFlag) != 0;
}

// For each key, this counts the distinct call ids among its non-request occurrences. Adjacent
// repeats are skipped while collecting, and sorting runs only when more than one id remains. For
// example, ids 5,5,7,5 collect as 5,7,5, then sort and dedupe to 5,7, giving 2.
std::vector<std::int64_t> ValueIndex::frequency() const {
    const Impl& im = *impl_;
    std::vector<std::int64_t> freq(im.slots.size(), 0);
    std::vector<std::int64_t> ids;
    for (std::size_t s = 0; s < im.slots.size(); ++s) {
        ids.clear();
        for (const Occurrence& occ : im.run(static_cast<std::uint32_t>(s))) {
            if (is_request_path(occ)) continue;
            std::int64_t id = im.stamps[occ.stamp].call_id;
            if (ids.empty() || ids.back() != id) ids.push_back(id);
        }
        if (ids.size() > 1) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        freq[s] = static_cast<std::int64_t>(ids.size());
    }
    return freq;
}

}  // namespace zorvat::frandle
