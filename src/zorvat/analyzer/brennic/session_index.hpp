// The kept calls of a session with indexes over them, so that a conversion
// looks only at the calls its target can concern (the target by id or path,
// its actor, its prior call, its sibling DELETE) instead of scanning the whole
// session; the answers are those of the scans (internal.hpp).
#pragma once

#include "zorvat/analyzer/brennic/internal.hpp"
#include "zorvat/base/value.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvat::brennic {

// Where calls sit: positions in the call map (or, for the target by path, in
// the list of calls), ascending.
using Positions = std::vector<std::uint32_t>;

// Text keys are views of the texts of the outlines they index, which never
// change or move while the outlines live.
struct CallIndex {
    Dict positions;  // the call map's keys -> position (int), so a look-up by id matches as the map's
    std::unordered_map<std::string_view, Positions> calls_by_path;  // text path -> positions in `calls`
    // The prior call's candidates: write calls by the texts of their path
    // segments, and the calls a step may throw on, looked at for every target.
    std::unordered_map<std::string_view, Positions> writes_by_segment;
    Positions writes_always;
    // The actor: the tally of each endpoint's calls, by (path as compared, method).
    struct EndpointKey {
        const Value* path;
        const Value* method;
    };
    struct EndpointHash {
        std::size_t operator()(const EndpointKey& k) const;
    };
    struct EndpointEqual {
        bool operator()(const EndpointKey& a, const EndpointKey& b) const;
    };
    std::unordered_map<EndpointKey, ActorTally, EndpointHash, EndpointEqual> actors;
    // The sibling DELETE's candidates: DELETE calls by (module, resource), and
    // those whose path a step throws on.
    std::map<std::pair<std::string, std::string>, Positions> deletes_by_resource;
    Positions deletes_always;
};

// A call in outline as a record, not a map: a session's outlines are kept
// between conversions, and a map of its seven values takes several times the
// record. A conversion builds the map of the few calls it looks at.
struct OutlineRow {
    std::int64_t id = 0, session_id = 0, seq = 0;
    Value method, path, status_code, actor;  // path "/" for the root (with_root_path)

    Value to_value() const;  // the outline map
};

// The outlines of the calls of the sessions, sessions in the order asked,
// calls in recording order, the call map's order over them (a later call of
// an id replaces an earlier one at its place), and the indexes over them.
// Never changed once made: shared by the conversions of every thread.
struct Outlines {
    Outlines() = default;
    Outlines(const Outlines&) = delete;  // the index views these very outlines
    Outlines& operator=(const Outlines&) = delete;

    std::vector<OutlineRow> calls;
    std::vector<std::uint32_t> call_map;  // the call map's positions -> positions in `calls`
    CallIndex index;
};

// Outlines (with their indexes) of these calls, in recording order.
std::shared_ptr<const Outlines> make_outlines(std::vector<OutlineRow> calls);

// find_target_call over the outlines: the position in `calls` of the target, or nullopt.
std::optional<std::size_t> find_target(const Outlines& outlines, std::optional<std::int64_t> call_id,
                                       const std::optional<std::string>& path,
                                       const std::optional<std::string>& method);

// The session as one conversion sees it: the kept outlines with the full rows
// it read laid over them (the outlines stay shared and unchanged). The prior
// call and the sibling DELETE are searched once per target and the answer (or
// the error) kept, as the conversion asks for both twice.
class KeptCalls final : public SessionCalls {
public:
    explicit KeptCalls(std::shared_ptr<const Outlines> outlines) : outlines_(std::move(outlines)) {}

    const Value* find(const Value& id) const override;
    // Lays `row`, the full row of the kept call `call` (one this view gave), over its outline.
    void put_full(const Value& call, Value row);

    ActorResult actor(const Value& target) const override;
    const Value* prior_call(const Value& target) const override;
    const Value* sibling_delete(const Value& target) const override;

private:
    struct Found {
        bool done = false;
        Value target_id;
        std::optional<std::size_t> position;
        std::exception_ptr error;
    };
    std::optional<std::size_t> position_of(const Value& id) const;
    const Value& row(std::size_t position) const;
    template <class Search>
    const Value* once(Found& found, const Value& target, Search&& search) const;

    std::shared_ptr<const Outlines> outlines_;
    std::unordered_map<std::size_t, Value> full_;  // position -> full row (nodes stay put)
    mutable std::unordered_map<std::size_t, Value> shown_;  // position -> outline map, made when asked
    mutable Found prior_, sibling_;
};

}  // namespace zorvat::brennic
