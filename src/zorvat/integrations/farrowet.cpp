#include "zorvat/integrations/farrowet.hpp"

#include "zorvat/base/errors.hpp"
#include "zorvat/base/http.hpp"
#include "zorvat/base/json.hpp"
#include "zorvat/base/secret_text.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace zorvat::farrowet {

namespace {



// The printed form of a contract entry when truthy, else `fallback`.
std::string setting(const Value& contract, std::string_view key, std::string_view fallback) {
    const Value* v = contract.get(key);
    return v && truthy(*v) ? str(*v) : std::string(fallback);
}

std::string base_without_slash(const std::string& base_url) {
    std::string out = base_url;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// The search's query parameter that carries the external id.
std::string query_field_of(const Value& contract, const std::string& external_id_key) {
    return setting(contract, "search_query_field", external_id_key);
}

// The found case's fields that may carry the searched external id: the query
// field, the id's column (a body that is the whole row keeps it there), and
// every `field_map` target filled from that column. A search that matches
// loosely must not lead to another case being overwritten.
std::vector<std::string> id_fields(const Value& contract, const std::string& query_field, const std::string& id_column) {
    std::vector<std::string> fields = {query_field};
    auto add = [&](std::string f) {
        if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(std::move(f));
    };
    add(id_column);
    if (const Value* map = contract.get("field_map"); map && map->is_dict()) {
        for (const auto& [k, v] : map->as_dict()) {
            if (v.is_str() && v.as_str() == id_column) add(str(k));
        }
    }
    return fields;
}

bool carries_external_id(const Value& found, const std::string& external_id, const std::vector<std::string>& fields) {
    for (const std::string& f : fields) {
        const Value* v = found.get(f);
        if (v && str(*v) == external_id) return true;
    }
    return false;
}

bool credential_header(std::string_view lower_name) {
    if (is_sensitive_header(lower_name)) return true;
    for (const char* w : kSensitiveHeaderWords) {
        if (lower_name.find(w) != std::string_view::npos) return true;
    }
    return false;
}

std::string status_text(const std::string& method, const std::string& url, long status) {
    // Shown to people: the URL through the masking gate, as every output (D41).
    return method + " " + secrets::mask_url(url) + " → HTTP " + std::to_string(status);
}

}  // namespace

bool is_sensitive_header(std::string_view name) {
    const std::string lower = text::lower(name);
    for (const char* k : kSensitiveHeaderKeys) {
        if (lower == k) return true;
    }
    // Dry-run output is pasted into tickets: the shared rule decides, by words
    // (X-Admin-Key, Ocp-Apim-Subscription-Key), not substrings (X-Author).
    return secrets::is_secret_header(name);
}

Value load_api_contract(const std::string& project_dir) {
    const Value config = plinvo::load_vantrel_config(project_dir);
    const Value* api = config.get("api");
    if (api && api->is_dict() && truthy(*api)) return *api;
    return Value::dict();
}

Value resolve_headers(const Value& contract) {
    Dict out;
    out.set("Content-Type", "application/json");
    const Value* configured = contract.get("headers");
    if (configured && truthy(*configured) && configured->is_dict()) {
        for (const auto& [k, v] : configured->as_dict()) {
            if (v.is_none()) continue;
            out.set(str(k), str(v));
        }
    }
    return Value(std::move(out));
}

Value mask_headers(const Value& headers) {
    Dict out;
    for (const auto& [k, v] : headers.as_dict()) {
        if (truthy(v) && is_sensitive_header(str(k))) {
            // At most the last 4 characters, and only of a long value: the head
            // of a key ("zk-a") is what identifies it.
            out.set(k, secrets::shown_part(str(v)));
        } else if (v.is_str()) {
            // A JWT, or a URL's secrets (a Referer or callback URL set in zorvat.yaml), as the report shows them (D33).
            out.set(k, secrets::mask_plain(v.as_str()));
        } else {
            out.set(k, v);
        }
    }
    return Value(std::move(out));
}

Value map_row_to_payload(const Value& row, const Value& contract) {
    const Value* mapping = contract.get("field_map");
    if (!mapping || !truthy(*mapping) || !mapping->is_dict()) return Value(row.as_dict());
    Dict out;
    for (const auto& [field, source] : mapping->as_dict()) {
        const Value* cell = source.is_str() ? row.get(source.as_str()) : nullptr;
        out.set(str(field), cell ? *cell : source);
    }
    return Value(std::move(out));
}

SendResult send(const std::string& method, const std::string& url, const Value& headers, const Value& body,
                double timeout, bool keep_method) {
    http::Request r;
    r.method = text::upper(method);
    r.url = url;
    for (const auto& [k, v] : headers.as_dict()) r.headers.emplace_back(str(k), str(v));
    if (!body.is_none()) {
        r.has_body = true;
        r.body = plinvo::compact_json(body);
    }
    r.timeout = timeout;
    r.keep_method = keep_method;
    r.credential_header = credential_header;
    const http::Response resp = http::send(r);
    SendResult out;
    out.status = resp.status;
    std::string raw = text::replace_invalid_utf8(resp.body);
    if (raw.empty()) {
        out.payload = Value("");
        return out;
    }
    try {
        out.payload = json::loads(raw);
    } catch (const ValueError&) {
        out.payload = Value(std::move(raw));
    } catch (const RuntimeError&) {  // nested too deeply to read: kept as text
        out.payload = Value(std::move(raw));
    }
    return out;
}

std::optional<Value> search_existing(const std::string& base_url, const Value& contract, const Value& headers,
                                     const std::string& external_id_key, const std::string& external_id_value,
                                     double timeout, bool dry_run, std::ostream& out) {
    if (!truthy(contract.get_or_none("case_search_path"))) return std::nullopt;
    std::string url = base_without_slash(base_url) + str(*contract.get("case_search_path"));
    url += url.find('?') != std::string::npos ? '&' : '?';
    // Both go through percent-encoding: an id holding "&", "#" or "/" must not change the request.
    url += http::percent_encode(query_field_of(contract, external_id_key)) + "=" +
           http::percent_encode(external_id_value);
    if (dry_run) {
        out << "[dry-run] GET " << secrets::mask_url(url) << "\n";
        return std::nullopt;
    }
    const SendResult r = send("GET", url, headers, Value(), timeout);
    if (r.status >= 400 || !r.payload.is_dict()) return std::nullopt;
    const Value* items = nullptr;
    for (const char* key : {"data", "items", "list"}) {
        if (truthy(r.payload.get_or_none(key))) {
            items = r.payload.get(key);
            break;
        }
    }
    if (!items || !items->is_list() || items->as_list().empty()) return std::nullopt;
    const List& results = items->as_list();
    // A search may answer several cases and the one carrying the id need not
    // be first: taking only the first created a duplicate on every run. The
    // found case is the first result that carries the searched id; when none
    // does, the first result is handed on, and the caller sets it aside out loud.
    const std::string column = setting(contract, "external_id_column", kDefaultExternalIdColumn);
    const std::vector<std::string> fields = id_fields(contract, query_field_of(contract, external_id_key), column);
    for (const Value& result : results)
        if (result.is_dict() && carries_external_id(result, external_id_value, fields)) return result;
    if (results.front().is_dict()) return results.front();
    return std::nullopt;
}

std::string push_one(const Value& row, const Value& contract, const std::string& base_url, const Value& headers,
                     const std::string& external_id_key, double timeout, bool dry_run, const Services& services,
                     std::ostream& out) {
    const std::string column = setting(contract, "external_id_column", kDefaultExternalIdColumn);
    const Value* cell = row.get(column);
    if (!cell || !truthy(*cell)) return "skip: row missing " + column;
    const std::string external_id = str(*cell);
    const Value body = map_row_to_payload(row, contract);
    std::optional<Value> found =
        search_existing(base_url, contract, headers, external_id_key, external_id, timeout, dry_run, out);
    if (found) {
        const std::vector<std::string> fields = id_fields(contract, query_field_of(contract, external_id_key), column);
        if (!carries_external_id(*found, external_id, fields)) {
            // Said out loud: a search that answers with another case would
            // otherwise turn every run into silent duplicate creates.
            std::string where;
            for (const std::string& f : fields) where += (where.empty() ? "" : ", ") + f;
            const Value* id = found->get("id");
            out << "note: found case " << (id ? str(*id) : std::string("without id")) << " set aside: none of "
                << where << " holds " << external_id << "; creating a new case\n";
            found.reset();
        }
    }
    std::string url, method;
    if (found) {
        const std::string tmpl = setting(contract, "case_update_path", "");
        url = base_without_slash(base_url) + services.fill_update_path(tmpl, *found);
        method = text::upper(setting(contract, "case_update_method", "PUT"));
    } else {
        const Value* create_path = contract.get("case_create_path");
        url = base_without_slash(base_url) + (create_path ? str(*create_path) : std::string());
        method = text::upper(setting(contract, "case_create_method", "POST"));
    }
    if (dry_run) {
        out << "[dry-run] " << method << " " << secrets::mask_url(url) << "\n";
        out << "[dry-run] headers: " << str(mask_headers(headers)) << "\n";
        out << "[dry-run] body: " << plinvo::indented_json(body) << "\n";
        return "dry-run";
    }
    // A write is never replayed as a GET by a redirect, and a redirect as
    // its final answer is no success: the case was neither created nor updated.
    const SendResult r = send(method, url, headers, body, timeout, /*keep_method=*/true);
    if (r.status >= 300) return "error: " + status_text(method, url, r.status) + " " + str(secrets::masked_data(r.payload));
    return "ok: " + status_text(method, url, r.status);
}

int push(const std::string& project_dir, bool apply, const std::string& external_id_key, double timeout,
         const Services& services, std::ostream& out, std::ostream& err) {
    // The push's own failures are CommandErrors: the command writes them in
    // the one error form of every command, `push` itself as the bare text (C20).
    const Value contract = load_api_contract(project_dir);
    if (contract.as_dict().empty()) throw CommandError("zorvat.yaml::vantrel.api not configured; aborting.", 2);
    const std::string base_url = text::strip(setting(contract, "base_url", ""));
    if (base_url.empty()) throw CommandError("zorvat.yaml::vantrel.api.base_url is required.", 2);
    const List rows = plinvo::build_vantrel_payload(project_dir, services.script_functions);
    if (rows.empty()) {
        err << "No Vantrel rows to push (project has no cases).\n";
        return 0;
    }
    // Two rows with one external id would update one server case twice, the
    // second overwriting the first: refuse before anything is sent.
    const std::string column = setting(contract, "external_id_column", kDefaultExternalIdColumn);
    std::map<std::string, int> seen;
    std::vector<std::string> repeated;
    for (const Value& row : rows) {
        const Value* cell = row.get(column);
        if (!cell || !truthy(*cell)) continue;
        if (++seen[str(*cell)] == 2) repeated.push_back(str(*cell));
    }
    if (!repeated.empty()) {
        std::string names;
        for (const std::string& id : repeated) names += (names.empty() ? "" : ", ") + id;
        throw CommandError("Rows share an external id (column " + column + "): " + names + "; nothing was sent.");
    }
    const Value headers = resolve_headers(contract);
    const bool dry_run = !apply;
    if (dry_run) {
        out << "[dry-run] base_url: " << base_url << "\n";
        out << "[dry-run] external_id_key: " << external_id_key << "\n";
        out << "[dry-run] total rows: " << rows.size() << "\n";
        out << "Pass --apply to actually send requests.\n";
    }
    for (const Value& row : rows) {
        if (services.check_interrupt) services.check_interrupt();
        out << push_one(row, contract, base_url, headers, external_id_key, timeout, dry_run, services, out) << "\n";
        out.flush();
    }
    return 0;
}

}  // namespace zorvat::farrowet
