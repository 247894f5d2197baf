// Keyword tables of the login detection and the one key-matching rule: a key
// becomes a few candidate words and a keyword matches when it equals one.
#include "zorvat/analyzer/tessurm/internal.hpp"

#include "zorvat/base/regex.hpp"
#include "zorvat/base/secrets.hpp"
#include "zorvat/base/text.hpp"

#include <algorithm>

namespace zorvat::tessurm {

// The words (read by the shared word reader, secrets::name_words) that make a
// login body's field its user name or its password; never whole names (A31). A
// field's word is one of these, or a longer word ending in one (userpassword,
// loginpwd, superuser).
const Keywords& username_keys() {
    // Who logs in: a user (username, j_username, user[email]), an account
    // (userAccount), a login name (loginName, Odoo's `login`), a mail address,
    // a principal (JAAS, Spring), a phone number (SMS logins); their common
    // short forms (usr, uname, acct); and the same words in the languages back
    // ends are written in: German, French, Spanish and Portuguese, Italian,
    // Dutch, Turkish, Polish, Indonesian, Russian, Chinese (and its pinyin),
    // Japanese and Korean (A36).
    static const Keywords& k = *new Keywords{
        "user", "username", "account", "login", "email", "mail", "principal", "phone", "mobile",
        "usr", "uname", "acct",
        "benutzer", "nutzer", "konto", "utilisateur", "identifiant", "courriel", "usuario", "utilizador",
        "utente", "gebruiker", "gebruikersnaam", "kullanici", "uzytkownik", "pengguna", "akun",
        "логин", "пользователь", "用户", "账号", "帐号", "账户", "帳號", "zhanghao", "yonghu", "yonghuming",
        "ユーザー", "ユーザ", "アカウント", "아이디", "사용자"};
    return k;
}
const Keywords& password_keys() {
    // What proves it: a password in its spellings and short forms (passwd,
    // pwd, pswd, psw, pw, pword, a last word "pass" as in userPass or
    // Drupal's `pass`, passphrase) and the same word in the languages back
    // ends are written in (passwort, kennwort, mot_de_passe and mdp,
    // contraseña, senha, wachtwoord, şifre, hasło, пароль, 密码, 口令, mima,
    // パスワード, 비밀번호). Each is a secret word of the shared rule's table
    // (secret_rule.txt) too, so a field the login reads as a password is one
    // the masking masks (A36).
    static const Keywords& k = *new Keywords{
        "password", "passwd", "pwd", "pswd", "psw", "pw", "pword", "pass", "passphrase",
        "passwort", "kennwort", "passe", "motdepasse", "mdp", "contrasena", "contraseña", "senha",
        "wachtwoord", "sifre", "şifre", "haslo", "hasło", "heslo", "salasana", "losenord", "lösenord", "passord",
        "adgangskode", "jelszo", "jelszó", "matkhau", "katasandi", "пароль", "mima", "密码", "密碼", "口令", "パスワード", "비밀번호"};
    return k;
}
const Keywords& login_path_keywords() {
    static const Keywords& k = *new Keywords{"login", "signin", "sign-in", "oauth/token", "authenticate", "/sessions"};
    return k;
}
const Keywords& login_page_keywords() {
    static const Keywords& k = *new Keywords{"login", "signin", "sign-in", "sign_in"};
    return k;
}
const Keywords& csrf_path_keywords() {
    static const Keywords& k = *new Keywords{"csrf", "xsrf"};
    return k;
}
const Keywords& dynamic_form_keywords() {
    static const Keywords& k = *new Keywords{"captcha", "challenge", "validate", "seccode", "gt",
                                             "csrf", "xsrf", "token", "authenticity", "authenticity_token"};
    return k;
}
const Keywords& ignored_login_body_keys() {
    static const Keywords& k =
        *new Keywords{"fingerprint", "spesloginreq", "speslogin", "deviceid", "device_id", "devicefingerprint"};
    return k;
}
const Keywords& auth_mode_choices() {
    static const Keywords& k = *new Keywords{"auto", "multi_step"};
    return k;
}
const Keywords& csrf_body_keys() {
    static const Keywords& k = *new Keywords{"csrftoken", "csrf_token", "token", "xsrf", "xsrftoken"};
    return k;
}
const Keywords& common_header_skip_names() {
    static const Keywords& k = *new Keywords{"authorization", "cookie", "content-length", "content-type",
                                             "proxy-connection", "te", "trailer", "transfer-encoding",
                                             "upgrade-insecure-requests", "referer", "origin"};
    return k;
}
bool connection_header_name(std::string_view lower_name) {
    // The connection's own headers, not the request's: replayed against another
    // base URL (Host), another body (Content-Length) or another hop, they break
    // every request of the generated tests. HTTP/2 pseudo-headers (":authority"
    // is the Host) are the request line, and a CORS preflight's questions belong
    // to the browser.
    static const Keywords& k = *new Keywords{
        "host",    "content-length",     "connection", "keep-alive",        "proxy-connection",
        "te",      "trailer",            "trailers",   "transfer-encoding", "upgrade",
        "proxy-authorization", "proxy-authenticate"};
    if (std::find(k.begin(), k.end(), lower_name) != k.end()) return true;
    return lower_name.starts_with(":") || lower_name.starts_with("access-control-request-");
}
const Keywords& placeholder_tokens() {
    static const Keywords& k = *new Keywords{"", "todo", "__todo__", "__todo_dynamic__", "unknown"};
    return k;
}

bool csrf_header_search(std::string_view text) {
    static const re::Regex& rx = *new re::Regex(kCsrfHeaderPattern);
    return rx.search(text).has_value();
}

// ---- key matching -------------------------------------------------------------

std::set<std::string> key_candidates(std::string_view key_text) {
    std::set<std::string> out;
    const std::string norm = text::lower(text::strip(key_text));
    if (norm.empty()) return out;
    out.insert(norm);
    std::string hyphen = norm;
    std::replace(hyphen.begin(), hyphen.end(), '-', '_');
    out.insert(hyphen);
    // Maximal runs of [A-Za-z0-9_]; UTF-8 continuation and lead bytes are never
    // part of a run, so scanning bytes finds exactly the pattern's matches.
    std::size_t i = 0;
    while (i < norm.size()) {
        auto part = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        if (!part(norm[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < norm.size() && part(norm[j])) ++j;
        out.insert(text::lower(std::string_view(norm).substr(i, j - i)));
        i = j;
    }
    out.erase(std::string());
    return out;
}

bool key_matches(std::string_view key_text, const Keywords& keywords) {
    const auto cands = key_candidates(key_text);
    if (cands.empty()) return false;
    for (const auto& kw : keywords) {
        if (cands.count(text::lower(kw))) return true;
    }
    return false;
}

bool key_matches(const Value& key, const Keywords& keywords) {
    if (key.is_str()) return key_matches(std::string_view(key.as_str()), keywords);
    return key_matches(std::string_view(str(key)), keywords);
}

bool is_dynamic_form_key(std::string_view key_text) { return key_matches(key_text, dynamic_form_keywords()); }

Value sanitize_form_value(std::string_view key_text, const Value& value, bool yaml_mode) {
    if (is_dynamic_form_key(key_text)) return Value(yaml_mode ? "__TODO_DYNAMIC__" : "***");
    return value;
}

Value sanitize_form_mapping(const Value& mapping, bool yaml_mode) {
    Dict out;
    for (const auto& [k, v] : mapping.as_dict()) {
        out.set(k, key_matches(k, dynamic_form_keywords()) ? Value(yaml_mode ? "__TODO_DYNAMIC__" : "***") : v);
    }
    return Value(std::move(out));
}

Value drop_ignored_login_keys(const Value& body) {
    if (!body.is_dict()) return body;
    Dict out;
    for (const auto& [k, v] : body.as_dict()) {
        if (!key_matches(k, ignored_login_body_keys())) out.set(k, v);
    }
    return Value(std::move(out));
}

std::optional<BodyField> find_body_field(const Value& body, const Keywords& keys) {
    if (!body.is_dict()) return std::nullopt;
    std::size_t position = 0;
    for (const auto& [k, v] : body.as_dict()) {
        if (key_matches(k, keys)) return BodyField{str(k), v, position};
        ++position;
    }
    return std::nullopt;
}

namespace {

// Whether `word` is one of `table`'s words or a longer word ending in one; a
// Chinese word holds one anywhere (登录密码).
bool word_of(std::string_view word, const Keywords& table) {
    for (const std::string& k : table) {
        if (word == k || (word.size() > k.size() && word.ends_with(k))) return true;
        if (static_cast<unsigned char>(k.front()) >= 0x80 && word.find(k) != std::string_view::npos) return true;
    }
    return false;
}

// The last words of a name that say which of a user's marks it holds, after a
// user word (userName, loginId, accountNo, email_address, mobileNumber).
constexpr std::string_view kIdentifierTails[] = {"name", "id", "no", "num", "number", "code", "address", "addr"};

bool identifier_tail(std::string_view word) {
    for (std::string_view t : kIdentifierTails)
        if (word == t) return true;
    return false;
}

}  // namespace

bool password_field_name(std::string_view name) {
    // The shared secret rule first: it knows a name that only tells about a
    // password (passwordLength, pwdMinLength, isPass, passRate, bypass).
    if (!secrets::is_secret_field(name)) return false;
    for (const std::string& w : secrets::name_words(name))
        if (word_of(w, password_keys())) return true;
    return false;
}

bool user_field_name(std::string_view name) {
    // A secret name (loginCode, userToken) holds no user name.
    if (secrets::is_secret_field(name)) return false;
    std::vector<std::string> words = secrets::name_words(name);
    if (words.empty()) return false;
    // Its last word names the user (j_username, userAccount, Input.Email), or
    // one of the user's marks after a user word (userName, login_id); a name
    // that tells about the login (loginType, userAgent, emailVerified) is none.
    std::string last = words.back();
    if (word_of(last, username_keys())) return true;
    for (std::string_view t : kIdentifierTails) {
        // One lower-case word: loginname, userid, accountno.
        if (last.size() > t.size() && last.ends_with(t) &&
            word_of(std::string_view(last).substr(0, last.size() - t.size()), username_keys()))
            return true;
    }
    return words.size() >= 2 && identifier_tail(last) && word_of(words[words.size() - 2], username_keys());
}

bool bare_user_field_name(std::string_view name) {
    if (!user_field_name(name)) return false;
    const std::vector<std::string> words = secrets::name_words(name);
    auto user_word = [](std::string_view w) {
        return std::find(username_keys().begin(), username_keys().end(), w) != username_keys().end();
    };
    // The marks that name the user rather than a record of one (userId, accountNo).
    auto names_user = [](std::string_view w) { return w == "name" || w == "number" || w == "address"; };
    if (words.size() == 2) return user_word(words[0]) && names_user(words[1]);
    if (words.size() != 1) return false;
    const std::string& w = words.front();
    if (user_word(w)) return true;
    for (std::string_view t : {"name", "number", "address"})  // loginname, written as one word
        if (w.size() > t.size() && w.ends_with(t) && user_word(std::string_view(w).substr(0, w.size() - t.size())))
            return true;
    return false;
}

namespace {

// A credential is a text, a number or a truth value; a map or a list under a
// credential's name (`{"user": {"email": ..., "password": ...}}`) is the level
// that holds the credentials, never the credential itself.
bool scalar(const Value& v) { return !v.is_dict() && !v.is_list(); }

std::optional<BodyField> password_at(const Dict& level) {
    std::size_t position = 0;
    for (const auto& [k, v] : level) {
        if (scalar(v) && password_field_name(str(k))) return BodyField{str(k), v, position};
        ++position;
    }
    return std::nullopt;
}

std::optional<BodyField> user_at(const Dict& level) {
    std::size_t position = 0;
    for (const auto& [k, v] : level) {
        const std::string name = str(k);
        if (scalar(v) && user_field_name(name) && !password_field_name(name)) return BodyField{name, v, position};
        ++position;
    }
    // A login form whose user field has a name of its own (Drupal's `name`,
    // WordPress's `log`): login forms put it right before the password, so the
    // text field there is the user name, unless its own name is secret or a
    // dynamic form value (a captcha).
    const auto pass = password_at(level);
    if (!pass || pass->position == 0) return std::nullopt;
    const auto& [k, v] = level.items()[pass->position - 1];
    const std::string name = str(k);
    if (!v.is_str() || v.as_str().empty() || secrets::is_secret_field(name) || is_dynamic_form_key(name))
        return std::nullopt;
    return BodyField{name, v, pass->position - 1};
}

// How deep and how many maps the search for the credentials' level looks:
// a login body is small; a bigger one is no login form.
constexpr std::size_t kMaxCredentialDepth = 8;
constexpr std::size_t kMaxCredentialMaps = 256;

// The maps of a body in the order the credentials are looked for: each level
// before the levels under it (the top level first), members in their order;
// a list's maps are levels too (a JSON-RPC batch). With each, the names that
// lead to it.
template <class Visit>
void each_level(const Value& body, Visit visit) {
    struct Item {
        const Value* node;
        std::vector<std::string> path;
    };
    std::vector<Item> level{{&body, {}}};
    std::size_t maps = 0;
    for (std::size_t depth = 0; depth <= kMaxCredentialDepth && !level.empty(); ++depth) {
        std::vector<Item> next;
        for (Item& item : level) {
            if (item.node->is_dict()) {
                if (++maps > kMaxCredentialMaps) return;
                if (visit(item.node->as_dict(), item.path)) return;
                for (const auto& [k, v] : item.node->as_dict()) {
                    if (!v.is_dict() && !v.is_list()) continue;
                    std::vector<std::string> path = item.path;
                    path.push_back(str(k));
                    next.push_back({&v, std::move(path)});
                }
            } else if (item.node->is_list()) {
                for (const Value& v : item.node->as_list())
                    if (v.is_dict() || v.is_list()) next.push_back({&v, item.path});
            }
        }
        level = std::move(next);
    }
}

}  // namespace

std::optional<CredentialLevel> find_credential_level(const Value& body) {
    // The level of the first password field, whatever its depth (the
    // RealWorld shape {"user": {"email", "password"}}, GraphQL's `variables`,
    // JSON-RPC's `params`); without one, the top level.
    std::optional<CredentialLevel> found;
    each_level(body, [&](const Dict& level, const std::vector<std::string>& path) {
        if (!password_at(level)) return false;
        found = CredentialLevel{&level, path};
        return true;
    });
    if (!found && body.is_dict()) found = CredentialLevel{&body.as_dict(), {}};
    return found;
}

std::string CredentialLevel::shown(const BodyField& field) const {
    std::string out;
    for (const std::string& name : path) out += name + ".";
    return out + field.key;
}

std::optional<BodyField> find_password_field(const Value& body) {
    const auto level = find_credential_level(body);
    return level ? password_at(*level->map) : std::nullopt;
}

std::optional<BodyField> find_user_field(const Value& body) {
    // From the password's level: the user and the password it proves stand together.
    const auto level = find_credential_level(body);
    return level ? user_at(*level->map) : std::nullopt;
}

bool sends_user_alone(const Value& body) {
    // Without a password, only a field that names the user alone, at any level.
    bool found = false;
    each_level(body, [&](const Dict& level, const std::vector<std::string>&) {
        for (const auto& [k, v] : level)
            if (scalar(v) && bare_user_field_name(str(k))) found = true;
        return found;
    });
    return found;
}

std::optional<std::string> find_body_path(const Value& body, const Keywords& keys, std::string_view prefix) {
    // Depth first in field order, every key of a level before its nested values;
    // an explicit stack keeps deep bodies off the call stack.
    struct Item {
        const Value* node;
        std::string prefix;
    };
    std::vector<Item> stack{{&body, std::string(prefix)}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        const Value& node = *item.node;
        if (node.is_dict()) {
            const Dict& d = node.as_dict();
            std::vector<Item> children;
            for (const auto& [k, v] : d) {
                const std::string ktext = str(k);
                if (key_matches(std::string_view(ktext), keys)) return item.prefix + ktext;
            }
            for (const auto& [k, v] : d) {
                if (v.is_dict() || v.is_list()) {
                    children.push_back({&v, item.prefix + str(k) + "."});
                }
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
        } else if (node.is_list()) {
            const List& l = node.as_list();
            if (!l.empty()) stack.push_back({&l.front(), item.prefix});
        }
    }
    return std::nullopt;
}

}  // namespace zorvat::tessurm
