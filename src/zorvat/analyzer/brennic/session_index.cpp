// The indexes over a kept session and the conversion's view of it (see
// session_index.hpp). Each search runs its own steps (PriorCallSearch,
// SiblingDeleteSearch, ActorTally) on its candidates, in call-map order; a
// call is left out only when a step that does not depend on the target passes
// it over without an error, so the answer, ties and errors included, is the
// scan's.
#include "zorvat/analyzer/brennic/session_index.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::brennic {

namespace {

// The endpoint of a call as infer_actor compares it; the values it points to
// live as long as `call` (or for good).
CallIndex::EndpointKey endpoint_key(const Value& call) {
    static const Value& kRoot = *new Value("/");
    static const Value& kNone = *new Value();
    const Value* path = call.get("path");
    if (!path || path->is_none() || (path->is_str() && path->as_str().empty())) path = &kRoot;
    const Value* method = call.get("method");
    return {path, method ? method : &kNone};
}

void build_index(const Outlines& out, CallIndex& ix) {
    const auto& rows = out.calls;
    ix.positions.reserve(out.call_map.size());
    // The module and resource of each DELETE path, worked out once per path.
    std::unordered_map<std::string_view, Positions*> delete_lists;
    for (std::size_t p = 0; p < out.call_map.size(); ++p) {
        const OutlineRow& r = rows[out.call_map[p]];
        // The steps read the outline map; the index keeps views of the row's
        // own values, which stay put.
        const Value call = r.to_value();
        ix.positions.set(Value(static_cast<long long>(r.id)), Value(static_cast<long long>(p)));
        const auto at = static_cast<std::uint32_t>(p);

        switch (PriorCallSearch::candidacy(call)) {
            case Candidacy::never: break;
            case Candidacy::always: ix.writes_always.push_back(at); break;
            case Candidacy::by_key:
                for_each_segment_text(r.path.as_str(), [&](std::string_view text) {
                    Positions& list = ix.writes_by_segment[text];
                    if (list.empty() || list.back() != at) list.push_back(at);
                    return false;
                });
                break;
        }

        // The sibling DELETE's steps before the target's module and resource.
        try {
            if (is_delete_call(call)) {
                Positions* list;
                if (r.path.is_str()) {
                    Positions*& known = delete_lists[r.path.as_str()];
                    if (!known) known = &ix.deletes_by_resource[delete_call_resource(call)];
                    list = known;
                } else {
                    list = &ix.deletes_by_resource[delete_call_resource(call)];
                }
                list->push_back(at);
            }
        } catch (const std::exception&) {
            ix.deletes_always.push_back(at);  // matches() throws it again, at its turn
        }

        static const Value& kRoot = *new Value("/");
        const Value* path = &r.path;
        if (path->is_none() || (path->is_str() && path->as_str().empty())) path = &kRoot;
        ix.actors[CallIndex::EndpointKey{path, &r.method}].add(r.actor);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].path.is_str()) ix.calls_by_path[rows[i].path.as_str()].push_back(static_cast<std::uint32_t>(i));
}

// A search's candidates in map order, each once: those looked at for every
// target and those filed under the keys the target asks for.
Positions candidates(const Positions& always, const std::vector<const Positions*>& filed) {
    Positions out = always;
    for (const Positions* list : filed) out.insert(out.end(), list->begin(), list->end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// A text equals only a text of the same bytes, so texts may hash by their
// bytes (cheaper than py_hash); other values hash as they compare.
static std::size_t endpoint_part_hash(const Value& v) {
    return v.is_str() ? std::hash<std::string_view>()(v.as_str()) : py_hash(v);
}

std::size_t CallIndex::EndpointHash::operator()(const EndpointKey& k) const {
    return endpoint_part_hash(*k.path) * 1000003u ^ endpoint_part_hash(*k.method);
}

bool CallIndex::EndpointEqual::operator()(const EndpointKey& a, const EndpointKey& b) const {
    return py_equal(*a.path, *b.path) && py_equal(*a.method, *b.method);
}

Value OutlineRow::to_value() const {
    Dict d;
    d.reserve(7);
    d.set(Value("id"), Value(static_cast<long long>(id)));
    d.set(Value("session_id"), Value(static_cast<long long>(session_id)));
    d.set(Value("seq"), Value(static_cast<long long>(seq)));
    d.set(Value("method"), method);
    d.set(Value("path"), path);
    d.set(Value("status_code"), status_code);
    d.set(Value("actor"), actor);
    return Value(std::move(d));
}

std::shared_ptr<const Outlines> make_outlines(std::vector<OutlineRow> calls) {
    auto out = std::make_shared<Outlines>();
    out->calls = std::move(calls);
    // The call map's order: an id at the place of its first call, with its last call.
    std::unordered_map<std::int64_t, std::uint32_t> place;
    place.reserve(out->calls.size());
    for (std::size_t i = 0; i < out->calls.size(); ++i) {
        auto [it, added] = place.try_emplace(out->calls[i].id, static_cast<std::uint32_t>(out->call_map.size()));
        if (added) out->call_map.push_back(static_cast<std::uint32_t>(i));
        else out->call_map[it->second] = static_cast<std::uint32_t>(i);
    }
    out->call_map.shrink_to_fit();
    // Indexed in place: the index's text keys view the outlines' own texts.
    build_index(*out, out->index);
    return out;
}

std::optional<std::size_t> find_target(const Outlines& outlines, std::optional<std::int64_t> call_id,
                                       const std::optional<std::string>& path,
                                       const std::optional<std::string>& method) {
    const CallIndex& ix = outlines.index;
    if (call_id) {
        const Value* p = ix.positions.find(Value(static_cast<long long>(*call_id)));
        if (!p) return std::nullopt;
        return outlines.call_map[static_cast<std::size_t>(p->as_int())];
    }
    if (!path || path->empty()) return std::nullopt;
    auto it = ix.calls_by_path.find(*path);
    if (it == ix.calls_by_path.end()) return std::nullopt;
    std::optional<Value> want_method;
    if (method && !method->empty()) want_method = Value(text::upper(*method));
    for (std::uint32_t i : it->second) {
        if (want_method && !py_equal(outlines.calls[i].method, *want_method)) continue;
        return i;
    }
    return std::nullopt;
}

// ---- the conversion's view ------------------------------------------------------

std::optional<std::size_t> KeptCalls::position_of(const Value& id) const {
    const Value* p = outlines_->index.positions.find(id);
    if (!p) return std::nullopt;
    return static_cast<std::size_t>(p->as_int());
}

const Value& KeptCalls::row(std::size_t position) const {
    if (!full_.empty())
        if (auto it = full_.find(position); it != full_.end()) return it->second;
    auto [it, made] = shown_.try_emplace(position);
    if (made) it->second = outlines_->calls[outlines_->call_map[position]].to_value();
    return it->second;
}

const Value* KeptCalls::find(const Value& id) const {
    auto p = position_of(id);
    return p ? &row(*p) : nullptr;
}

void KeptCalls::put_full(const Value& call, Value row) {
    // The call came from this view, so its id is a key of the map.
    if (auto p = position_of(call.get_or_none("id"))) full_[*p] = std::move(row);
}

ActorResult KeptCalls::actor(const Value& target) const {
    const auto& actors = outlines_->index.actors;
    auto it = actors.find(endpoint_key(target));
    return it == actors.end() ? ActorResult{false, Value()} : it->second.result();
}

template <class Search>
const Value* KeptCalls::once(Found& found, const Value& target, Search&& search) const {
    Value target_id = target.get_or_none("id");
    if (!found.done || !py_equal(found.target_id, target_id)) {
        found = Found{};
        try {
            found.position = search();
        } catch (const Error&) {
            found.error = std::current_exception();
        }
        found.done = true;
        found.target_id = std::move(target_id);
    }
    if (found.error) std::rethrow_exception(found.error);
    return found.position ? &row(*found.position) : nullptr;
}

const Value* KeptCalls::prior_call(const Value& target) const {
    return once(prior_, target, [&]() -> std::optional<std::size_t> {
        const CallIndex& ix = outlines_->index;
        PriorCallSearch search(target);
        std::vector<const Positions*> filed;
        for (const std::string& text : search.shared_texts())
            if (auto it = ix.writes_by_segment.find(text); it != ix.writes_by_segment.end()) filed.push_back(&it->second);
        std::optional<std::size_t> best;
        for (std::uint32_t p : candidates(ix.writes_always, filed))
            if (search.consider(row(p))) best = p;
        return best;
    });
}

const Value* KeptCalls::sibling_delete(const Value& target) const {
    return once(sibling_, target, [&]() -> std::optional<std::size_t> {
        const CallIndex& ix = outlines_->index;
        SiblingDeleteSearch search(target);
        std::vector<const Positions*> filed;
        if (auto it = ix.deletes_by_resource.find({search.module(), search.resource()});
            it != ix.deletes_by_resource.end())
            filed.push_back(&it->second);
        // The siblings are the calls but the target.
        const Value target_id = target.get_or_none("id");
        for (std::uint32_t p : candidates(ix.deletes_always, filed)) {
            const Value& call = row(p);
            if (!py_equal(call.get_or_none("id"), target_id) && search.matches(call)) return p;
        }
        return std::nullopt;
    });
}

}  // namespace zorvat::brennic
