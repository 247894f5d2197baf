// What one command run already knows to be secret: the values the masking gate
// put "***" in place of while the command read a session's calls (a login's
// password, a token's answer, a cookie). A known value is masked wherever it
// stands again in that run's outputs, whatever surrounds it (a failure text's
// `got token ...`, a sentence, a test's name), as CI systems mask the secrets
// registered with them (decision D55).
#pragma once

#include "zorvat/base/value.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorvat::secrets {

class KnownValues {
public:
    // How the output writes a text: as it is, inside JSON strings (escapes:
    // no run ever takes a string's quotes), or as HTML text (entities; the
    // lower-cased form a page's search keeps too; no run ever takes markup).
    enum class Form { Plain, Json, Html };

    // The shortest known value, in characters, and the shortest run of one
    // that is masked: a value of one kind of character only (letters alone,
    // digits alone) needs kWordLength, as shorter ones may be ordinary words,
    // dates or counts (D55).
    static constexpr std::size_t kLength = 8;
    static constexpr std::size_t kWordLength = 16;

    // A value the gate masked. Kept when it is long enough to be no ordinary
    // word; blanks and quotes around it are left out, and a value too long
    // for the table is kept up to its bound.
    void add(std::string_view value);
    bool empty() const { return values_ == 0; }
    std::size_t size() const { return values_; }

    // `text` with every run of kLength characters or more that stands in a
    // known value replaced by the mask; the text is read once, eight bytes
    // at a time.
    std::string mask(std::string_view text, Form form = Form::Plain) const;
    // Every text of `v` (keys too) as mask gives it; true when one changed.
    bool mask_strings(Value& v) const;

    // A text handed on in pieces (a page written as it is made): feed() gives
    // back the masked part that no later piece can change, finish() the rest.
    class Stream {
    public:
        Stream(const KnownValues& known, Form form) : known_(known), form_(form) {}
        std::string feed(std::string_view piece);
        std::string finish();

    private:
        const KnownValues& known_;
        Form form_;
        std::string held_;
    };

    // The eight-byte pieces of the known values in one form.
    class Windows {
    public:
        Windows() = default;
        Windows(const Windows&) = delete;
        Windows& operator=(const Windows&) = delete;
        ~Windows();
        void add(std::string_view text, bool skip_quotes);
        bool contains(std::uint64_t w) const {
            if (w == 0) return zero_;
            if (!slots_) return false;
            for (std::size_t i = home(w);; i = (i + 1) & mask_) {
                if (slots_[i] == w) return true;
                if (slots_[i] == 0) return false;
            }
        }
        // Bits of the four-byte pieces of the pieces, asked before the pieces: false means no
        // piece holds the four bytes at `p`. A piece holds its four bytes at each of its first
        // five offsets, so a text is asked at every fifth byte, and its pieces only where that
        // says yes.
        struct Grams {
            const std::uint64_t* bits;
            unsigned shift;
            bool may_hold(const char* p) const {
                std::uint32_t g;
                std::memcpy(&g, p, 4);
                const std::uint32_t h = (g * 0x9E3779B1u) >> shift;
                return (bits[h >> 6] >> (h & 63)) & 1;
            }
        };
        Grams grams() const { return {grams_ ? grams_ : &kNoGrams, gram_shift_}; }
        bool empty() const { return count_ == 0 && !zero_; }
        std::size_t count() const { return count_; }
        // Whether the table takes no more pieces (its bound reached).
        bool full() const;
        // Room for `more` pieces (up to the bound) without growing on the way.
        void reserve(std::size_t more);

    private:
        // The slot a piece is looked for from: the product's high bits, which every byte moves.
        std::size_t home(std::uint64_t w) const { return static_cast<std::size_t>((w * 0x9E3779B97F4A7C15ULL) >> shift_); }
        void resize(std::size_t slots);
        void insert(std::uint64_t w);
        void note_grams(const char* p, std::size_t n);
        // Zeroed memory from calloc: a table of a million slots is taken as fresh pages, not filled.
        std::uint64_t* slots_ = nullptr;  // 0: empty
        std::size_t mask_ = 0;            // slots - 1
        unsigned shift_ = 64;             // 64 - log2(slots)
        std::size_t count_ = 0;
        bool zero_ = false;
        // 32 bits a slot, most of them clear.
        std::uint64_t* grams_ = nullptr;
        unsigned gram_shift_ = 26;  // one word of bits
        static constexpr std::uint64_t kNoGrams = 0;
    };

private:
    void add_one(std::string_view value);
    // The byte ranges of `text` to mask, in order, apart.
    std::vector<std::pair<std::size_t, std::size_t>> runs(std::string_view text, Form form) const;
    const Windows& windows(Form form) const;

    // Each form's pieces are made when an output first asks for that form
    // (a command writes one or two forms), from the values kept so far.
    struct Table {
        Windows windows;
        std::size_t made = 0;  // values_ in it
    };
    void make(Form form) const;

    std::vector<std::string> values_list_;
    std::unordered_set<std::string> seen_;
    std::size_t values_ = 0;
    mutable Table tables_[3];
};

namespace detail {
struct LearningLink {
    KnownValues* known;
    LearningLink* outer;
};
extern thread_local LearningLink* t_learning;
}  // namespace detail

// While alive, every value the gate masks on this thread is added to `known`
// (one command run). Scopes nest: a value goes to every scope open on the
// thread (a report that runs the diff learns what the diff masked too).
class Learning {
public:
    explicit Learning(KnownValues& known) : link_{&known, detail::t_learning} { detail::t_learning = &link_; }
    ~Learning() { detail::t_learning = link_.outer; }
    Learning(const Learning&) = delete;
    Learning& operator=(const Learning&) = delete;

private:
    detail::LearningLink link_;
};

// Whether values masked now are being learned (a cache of masked texts then
// answers again for what it masked).
inline bool learning() { return detail::t_learning != nullptr; }
// Called where the gate puts the mask in place of a value.
inline void note_masked(std::string_view value) {
    for (detail::LearningLink* l = detail::t_learning; l; l = l->outer) l->known->add(value);
}
void note_masked_value(const Value& value);

// The parts of one recorded call read through the gate for what it masks, when
// a run learns (nothing otherwise): headers, the query, and each body (its text
// when stored, else its parsed value). For the commands whose own texts do not
// read every part of every call (the diff, the link view).
void learn_call(const Value& query_params, const Value& request_headers, const Value& response_headers,
                std::initializer_list<std::pair<const Value*, const Value*>> bodies_and_texts);

}  // namespace zorvat::secrets
