// yaml.safe_dump: PyYAML SafeRepresenter's node choices, emitted through
// libyaml's emitter (block style, implicit document, the resolver deciding
// which strings must be quoted).
#include "zorvat/base/yaml.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/yaml_detail.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zorvat::yaml {

namespace {

using detail::kTagPrefix;

constexpr int kMaxDepth = 1000;

struct EmitterDeleter {
    void operator()(yaml_emitter_t* e) const {
        yaml_emitter_delete(e);
        delete e;
    }
};

int write_out(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// base64.encodebytes: lines of 76 characters, each ended by a newline.
std::string encode_base64(std::string_view data) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
        std::size_t k = std::min<std::size_t>(3, data.size() - i);
        if (k > 1) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (k > 2) n |= static_cast<unsigned char>(data[i + 2]);
        line += kAlpha[(n >> 18) & 63];
        line += kAlpha[(n >> 12) & 63];
        line += k > 1 ? kAlpha[(n >> 6) & 63] : '=';
        line += k > 2 ? kAlpha[n & 63] : '=';
        if (line.size() == 76) {
            out += line;
            out += '\n';
            line.clear();
        }
    }
    if (!line.empty()) {
        out += line;
        out += '\n';
    }
    return out;
}

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string v = float_repr(d);
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (v.find('.') == std::string::npos) {
        auto e = v.find('e');
        if (e != std::string::npos) v.replace(e, 1, ".0e");
    }
    return v;
}

class Dumper {
public:
    Dumper(bool allow_unicode, bool sort_keys) : em_(new yaml_emitter_t), sort_keys_(sort_keys) {
        if (!yaml_emitter_initialize(em_.get())) throw RuntimeError("cannot create a YAML emitter");
        yaml_emitter_set_output(em_.get(), write_out, &out_);
        yaml_emitter_set_unicode(em_.get(), allow_unicode ? 1 : 0);
        yaml_emitter_set_encoding(em_.get(), YAML_UTF8_ENCODING);
    }

    std::string run(const Value& data) {
        yaml_event_t e;
        yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
        emit(e);
        yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
        emit(e);
        represent(data, 0);
        yaml_document_end_event_initialize(&e, 1);
        emit(e);
        yaml_stream_end_event_initialize(&e);
        emit(e);
        // PyYAML ends a stream whose root is a plain scalar with "...", as
        // such a document has no visible end of its own.
        bool scalar_root = !data.is_list() && !data.is_tuple() && !data.is_dict();
        if (scalar_root && !out_.empty() && std::string_view("'\"|>!").find(out_[0]) == std::string_view::npos)
            out_ += "...\n";
        return std::move(out_);
    }

private:
    void emit(yaml_event_t& e) {
        if (!yaml_emitter_emit(em_.get(), &e)) {
            std::string problem = em_->problem ? em_->problem : "cannot emit YAML";
            throw YamlError(problem);
        }
    }

    void scalar(const std::string& tag_name, const std::string& value,
                yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE) {
        std::string tag = std::string(kTagPrefix) + tag_name;
        // The serializer's implicit flags: would the text read back as this
        // tag when plain, and is the tag the default for quoted text?
        int plain_implicit = resolve_plain(value) == tag;
        int quoted_implicit = tag_name == "str";
        yaml_event_t e;
        if (!yaml_scalar_event_initialize(&e, nullptr, reinterpret_cast<const yaml_char_t*>(tag.c_str()),
                                          reinterpret_cast<const yaml_char_t*>(value.data()),
                                          static_cast<int>(value.size()), plain_implicit, quoted_implicit, style))
            throw RuntimeError("cannot create a YAML event");
        emit(e);
    }

    void represent(const Value& v, int depth) {
        using K = Value::Kind;
        if (depth > kMaxDepth) throw RuntimeError("maximum recursion depth exceeded while representing an object");
        switch (v.kind()) {
            case K::None: scalar("null", "null"); return;
            case K::Bool: scalar("bool", v.as_bool() ? "true" : "false"); return;
            case K::Int: scalar("int", v.int_text()); return;
            case K::Float: scalar("float", float_text(v.as_float())); return;
            case K::Str: scalar("str", v.as_str()); return;
            case K::Bytes: scalar("binary", encode_base64(v.as_str()), YAML_LITERAL_SCALAR_STYLE); return;
            case K::Date: scalar("timestamp", date_isoformat(v.as_date())); return;
            case K::DateTime: scalar("timestamp", datetime_isoformat(v.as_datetime(), ' ')); return;
            case K::Tuple:  // the safe representer writes tuples as lists
            case K::List: {
                yaml_event_t e;
                static const std::string kSeq = std::string(kTagPrefix) + "seq";
                yaml_sequence_start_event_initialize(&e, nullptr, reinterpret_cast<const yaml_char_t*>(kSeq.c_str()), 1,
                                                     YAML_BLOCK_SEQUENCE_STYLE);
                emit(e);
                for (const Value& item : v.as_list()) represent(item, depth + 1);
                yaml_sequence_end_event_initialize(&e);
                emit(e);
                return;
            }
            case K::Dict: {
                const Dict& d = v.as_dict();
                std::vector<const Dict::Item*> items;
                items.reserve(d.size());
                for (const auto& it : d) items.push_back(&it);
                if (sort_keys_) {
                    // sorted(mapping.items()); the host keeps the order when keys do not compare.
                    auto sorted = items;
                    try {
                        std::stable_sort(sorted.begin(), sorted.end(), [](const Dict::Item* a, const Dict::Item* b) {
                            if (py_equal(a->first, b->first)) return py_less(a->second, b->second);
                            return py_less(a->first, b->first);
                        });
                        items = std::move(sorted);
                    } catch (const TypeError&) {
                    }
                }
                yaml_event_t e;
                static const std::string kMap = std::string(kTagPrefix) + "map";
                yaml_mapping_start_event_initialize(&e, nullptr, reinterpret_cast<const yaml_char_t*>(kMap.c_str()), 1,
                                                    YAML_BLOCK_MAPPING_STYLE);
                emit(e);
                for (const Dict::Item* it : items) {
                    represent(it->first, depth + 1);
                    represent(it->second, depth + 1);
                }
                yaml_mapping_end_event_initialize(&e);
                emit(e);
                return;
            }
        }
    }

    std::unique_ptr<yaml_emitter_t, EmitterDeleter> em_;
    std::string out_;
    bool sort_keys_;
};

}  // namespace

std::string safe_dump(const Value& data, bool allow_unicode, bool sort_keys) {
    Dumper d(allow_unicode, sort_keys);
    return d.run(data);
}

}  // namespace zorvat::yaml
