// The Python value model: one C++ type for the free-form data the system meets
// (None, bool, int, float, str, bytes, list, tuple, dict, date, datetime) with
// Python's truth, equality, hashing, repr/str and int()/float() parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvat {

struct Date {
    int year = 1, month = 1, day = 1;
};

struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<int> utcoffset_minutes;  // none: a naive datetime
};

class Value;
class Dict;
using List = std::vector<Value>;

// An exact integer outside the int64 range, kept as its canonical decimal text
// ("-" and digits, no leading zeros).
class BigInt {
public:
    explicit BigInt(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    bool negative() const { return !text_.empty() && text_[0] == '-'; }
private:
    std::string text_;
};

class Value {
public:
    enum class Kind { None, Bool, Int, Float, Str, Bytes, List, Tuple, Dict, Date, DateTime };

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
    Value(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(long i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(long long i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(unsigned i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(double d) noexcept : kind_(Kind::Float) { u_.d = d; }
    Value(float d) noexcept : kind_(Kind::Float) { u_.d = d; }
    Value(std::string s) noexcept : kind_(Kind::Str), store_(Store::String) { new (&u_.s) std::string(std::move(s)); }
    Value(std::string_view s) : kind_(Kind::Str), store_(Store::String) { new (&u_.s) std::string(s); }
    Value(const char* s) : kind_(Kind::Str), store_(Store::String) { new (&u_.s) std::string(s); }
    Value(List l);
    Value(Dict d);
    Value(Date d) noexcept : kind_(Kind::Date) { u_.date = d; }
    Value(DateTime d);

    Value(const Value& o) : kind_(o.kind_), store_(o.store_) {
        if (store_ == Store::Plain) copy_plain(o);
        else copy_rest(o);
    }
    // A moved-from value is None.
    Value(Value&& o) noexcept : kind_(o.kind_), store_(o.store_) {
        if (store_ == Store::Plain) copy_plain(o);
        else take(o);
    }
    // Through a temporary, so that assigning a value held inside this one
    // (v = v.as_list()[0]) is safe.
    Value& operator=(const Value& o) {
        if (this != &o) replace(Value(o));
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) replace(Value(std::move(o)));
        return *this;
    }
    ~Value() {
        if (store_ != Store::Plain) destroy_rest();
    }

    static Value tuple(List l);
    static Value bytes(std::string b);
    // Any size, exact: int64 when it fits, else a BigInt. The text is optional
    // sign and ASCII digits (no spaces or underscores); ValueError otherwise.
    static Value integer_from_text(std::string_view decimal);
    static Value list() { return Value(List{}); }
    static Value dict();

    Kind kind() const { return kind_; }
    // The container this Value shares with other Values (YAML aliases make
    // such sharing), or nullptr when it is the only holder: lets a converter
    // build one object per shared container, as the host's loaders do.
    const void* shared_identity() const noexcept {
        return store_ == Store::Shared && u_.p.use_count() > 1 ? u_.p.get() : nullptr;
    }
    // Where the payload's own bytes lie outside the value (a string's text, a
    // shared object), or nullptr: a hint for walks that prefetch ahead.
    const void* payload_address() const noexcept {
        if (store_ == Store::String) return u_.s.data();
        if (store_ == Store::Shared) return u_.p.get();
        return nullptr;
    }
    bool is_none() const { return kind_ == Kind::None; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }  // not bool
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_str() const { return kind_ == Kind::Str; }
    bool is_bytes() const { return kind_ == Kind::Bytes; }
    bool is_list() const { return kind_ == Kind::List; }
    bool is_tuple() const { return kind_ == Kind::Tuple; }
    bool is_dict() const { return kind_ == Kind::Dict; }
    bool is_date() const { return kind_ == Kind::Date; }
    bool is_datetime() const { return kind_ == Kind::DateTime; }
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
    bool is_big_int() const { return kind_ == Kind::Int && store_ == Store::Shared; }

    // Accessors raise TypeError on the wrong kind.
    bool as_bool() const;                 // bool only
    std::int64_t as_int() const {         // int or bool; ValueError for a big int
        if (kind_ == Kind::Int && store_ == Store::Plain) return u_.i;
        return as_int_slow();
    }
    double as_float() const {             // float, int or bool
        if (kind_ == Kind::Float) return u_.d;
        return as_float_slow();
    }
    const std::string& as_str() const {   // str (UTF-8) or bytes
        if (kind_ != Kind::Str && kind_ != Kind::Bytes) wrong_kind("str");
        return u_.s;
    }
    const List& as_list() const {         // list or tuple
        if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_kind("list");
        return *static_cast<const List*>(u_.p.get());
    }
    List& as_list_mut();                  // list or tuple (unshares it first)
    const Dict& as_dict() const {
        if (kind_ != Kind::Dict) wrong_kind("dict");
        return *static_cast<const Dict*>(u_.p.get());
    }
    Dict& as_dict_mut();                  // unshares it first
    const Date& as_date() const;
    const DateTime& as_datetime() const;
    const BigInt& as_big_int() const;
    std::string int_text() const;         // decimal text of any int (bool too)

    // Dict lookup by str key: nullptr when absent or not a dict.
    const Value* get(std::string_view key) const;
    // d.get(key): None when absent or not a dict.
    const Value& get_or_none(std::string_view key) const;
    // d[key]: KeyError naming the key when absent or not a dict.
    const Value& at(std::string_view key) const;
    // List/tuple/dict/str length in Python's sense (code points for str).
    std::size_t size() const;

    // Python equality (py_equal).
    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

private:
    // What the payload holds: plain bits (none, bool, int64, float, date), a
    // string (str, bytes) or a shared object (big int, list, tuple, dict,
    // datetime; the shared_ptr's own deleter knows its type).
    enum class Store : std::uint8_t { Plain, String, Shared };
    union Payload {
        Payload() noexcept : i(0) {}
        ~Payload() {}
        bool b;
        std::int64_t i;
        double d;
        Date date;
        std::string s;
        std::shared_ptr<void> p;
    };
    static_assert(sizeof(Date) <= 16);

    Value(Kind k, std::shared_ptr<void> p) noexcept : kind_(k), store_(Store::Shared) {
        new (&u_.p) std::shared_ptr<void>(std::move(p));
    }
    void copy_plain(const Value& o) noexcept { std::memcpy(static_cast<void*>(&u_), &o.u_, 16); }
    void copy_rest(const Value& o);
    // Moves o's string or shared object here (store_ already set); o becomes None.
    void take(Value& o) noexcept {
        if (store_ == Store::String) {
            new (&u_.s) std::string(std::move(o.u_.s));
            o.u_.s.~basic_string();
        } else {
            new (&u_.p) std::shared_ptr<void>(std::move(o.u_.p));
            o.u_.p.~shared_ptr();
        }
        o.kind_ = Kind::None;
        o.store_ = Store::Plain;
    }
    void replace(Value&& t) noexcept {
        if (store_ != Store::Plain) destroy_rest();
        kind_ = t.kind_;
        store_ = t.store_;
        if (store_ == Store::Plain) copy_plain(t);
        else take(t);
    }
    void destroy_rest() noexcept {
        if (store_ == Store::String) u_.s.~basic_string();
        else u_.p.~shared_ptr();
    }
    [[noreturn]] void wrong_kind(const char* expected) const;
    std::int64_t as_int_slow() const;
    double as_float_slow() const;

    Kind kind_ = Kind::None;
    Store store_ = Store::Plain;
    Payload u_;
};

// Insertion-ordered dict with a hash index on py_hash/py_equal, so keys of any
// hashable kind behave as in a Python dict (1, 1.0 and True are one key).
class Dict {
public:
    using Item = std::pair<Value, Value>;
    using const_iterator = std::vector<Item>::const_iterator;

    Dict() = default;
    Dict(std::initializer_list<Item> items);

    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    Value* find_mut(const Value& key);
    Value* find_mut(std::string_view key);
    Value* find_mut(const char* key) { return find_mut(std::string_view(key)); }
    // A new key is appended; an existing equal key keeps its place and its
    // first key object, and takes the new value.
    void set(Value key, Value value);
    // Like set, but returns the slot (inserting None when absent).
    Value& operator[](const Value& key);
    bool erase(const Value& key);
    bool contains(const Value& key) const { return find(key) != nullptr; }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool contains(const char* key) const { return find(std::string_view(key)) != nullptr; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void reserve(std::size_t n);  // room for n items (and their index) without regrowth
    void clear();

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const std::vector<Item>& items() const { return items_; }
    // Value slots may be changed in place; keys may not.
    Value& value_at(std::size_t i) { return items_[i].second; }
    // Builds the dict from n pairs laid out flat (key, value, key, value ...),
    // moved out in order, as set() one by one would; faster for a fresh dict.
    void assign_pairs(Value* kv, std::size_t n);

    friend bool operator==(const Dict& a, const Dict& b);

private:
    std::ptrdiff_t index_of(const Value& key, std::size_t hash) const;
    std::ptrdiff_t index_of_str(std::string_view key) const;
    std::ptrdiff_t index_of_str(std::string_view key, std::size_t hash) const;
    void insert_index(std::size_t item, std::size_t hash);
    void rebuild_index();

    std::vector<Item> items_;
    // Open-addressing table of item positions (-1 empty); built once the dict
    // outgrows a linear scan.
    std::vector<std::int32_t> table_;
};

bool truthy(const Value&);
bool py_equal(const Value&, const Value&);   // True == 1 == 1.0; NaN != NaN
std::size_t py_hash(const Value&);           // equal values hash alike; numbers as CPython
// a < b as Python orders them; TypeError "'<' not supported between instances of ..." otherwise.
bool py_less(const Value& a, const Value& b);

std::string repr(const Value&);              // CPython's repr
std::string str(const Value&);               // CPython's str
// str(v or fallback) of a member that may be missing: the text form of a present,
// true value; `fallback` otherwise.
std::string str_or(const Value* v, std::string_view fallback = {});
inline std::string str_or(const Value& v, std::string_view fallback = {}) { return str_or(&v, fallback); }
std::string float_repr(double);              // CPython's repr of a float
std::string str_repr(std::string_view utf8); // repr of a str
Value py_int(std::string_view text);         // int(text), base 10
// int(v): bool and int as they are, a float truncated (exact at any size), str
// and bytes through int(text); ValueError/OverflowError/TypeError as the host raises them.
Value py_int_of(const Value& v);
// int(v) clamped into int64: for comparisons and sign tests, where an integer
// beyond int64 acts as any such huge value would. Errors as int() raises them.
std::int64_t py_int_clamped(const Value& v);
// int(v or 0), clamped the same way; a missing member (nullptr) counts as 0.
std::int64_t py_int_clamped_or_zero(const Value* v);
double py_float(std::string_view text);      // float(text)
std::string type_name(const Value&);         // "str", "int", "NoneType", ...
std::string type_name(Value::Kind);

// ISO forms as Python's isoformat() gives them (datetime with a space when sep=' ').
std::string date_isoformat(const Date&);
std::string datetime_isoformat(const DateTime&, char sep = 'T');

// Calls f(Value&) on every value below `root` (itself included) that is not a
// dict, list or tuple, which f may replace. Walks with an explicit stack, so
// any depth is safe.
template <class F>
void for_each_leaf(Value& root, F&& f) {
    std::vector<Value*> stack{&root};
    while (!stack.empty()) {
        Value* v = stack.back();
        stack.pop_back();
        if (v->is_dict()) {
            Dict& d = v->as_dict_mut();
            for (std::size_t i = 0; i < d.size(); ++i) stack.push_back(&d.value_at(i));
        } else if (v->is_list() || v->is_tuple()) {
            for (Value& item : v->as_list_mut()) stack.push_back(&item);
        } else {
            f(*v);
        }
    }
}

}  // namespace zorvat
