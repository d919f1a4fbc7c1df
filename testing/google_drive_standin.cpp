/*
 * Runs an HTTP server inside the test process that answers like Google's OAuth and Drive
 * endpoints, with files, tokens and upload sessions held in memory. A request is first logged and
 * may be answered by an injected response; otherwise its route handler runs, and a last step adds
 * the body to the log entry. The consent route hands out a code, the token route trades it for
 * tokens, and the user-info, file and upload routes demand an access token from that same set. The
 * test's own calls and the server threads share one State under one mutex. A test typically seeds
 * files and tokens, points the client at the endpoints, and afterwards inspects the stored files
 * and the logged requests.
 */
#include "testing/google_drive_standin.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <expected>
#include <random>
#include <set>
#include <stdexcept>

namespace quillmere_testing {

using nlohmann::json;

namespace {

std::string random_text(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive and sizeof counts the closing zero: 62 characters give a size of
    // 63, so the last index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(kAlphabet[pick(engine)]);
    return out;
}

// Unpadded base64url of SHA-256, written here again rather than taken from the client.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : digest) {
        // Bits are regrouped from eights into sixes, with the newest byte at the low end. At most
        // 12 bits are waiting at once, so older ones may fall off the top of the 32-bit buffer
        // unharmed.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            out.push_back(kAlphabet[(buffer >> (bits - 6)) & 0x3F]);
            bits -= 6;
        }
    }
    // The 256 bits of the digest give 42 full groups and leave 4 bits over. These are filled up
    // with two zero bits for a 43rd character, and no padding sign follows.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

// application/x-www-form-urlencoded, parsed here.
std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The bound is inclusive so that an empty body or a trailing '&' ends in one empty piece,
    // which is skipped. "a=1&b" gives a with "1" and b with an empty value; of a repeated name the
    // last value stays.
    while (start <= body.size()) {
        const auto end = body.find('&', start);
        const std::string piece =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            // Decoding comes after the split, so an encoded '&' or '=' stays part of its name or
            // value. The flag also turns '+' into a space. Without a '=' the position is npos and
            // the whole piece is the name.
            const std::string name = httplib::detail::decode_url(piece.substr(0, eq), true);
            const std::string value = eq == std::string::npos
                                          ? std::string()
                                          : httplib::detail::decode_url(piece.substr(eq + 1), true);
            out[name] = value;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The counterpart of parse_form, used for the values put into the redirect address: "a b&c"
// becomes "a+b%26c". Text beyond ASCII is encoded byte by byte.
std::string form_encode(const std::string& text) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The unsigned type matters: isalnum must not get a negative value, and a negative c would
    // make the index into the hex digits negative.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

void answer_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Drive errors carry the status a second time inside an "error" object, with the message beside
// it. The token route answers differently, with "error" as a plain string, and so builds its own
// bodies.
void answer_drive_error(httplib::Response& res, int status, const std::string& message) {
    answer_json(res, status, {{"error", {{"code", status}, {"message", message}}}});
}

// Strips plain spaces only; tabs and line breaks stay. The view is narrowed first and copied once
// at the end.
std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

void answer_selected(httplib::Response& res, const std::expected<json, std::string>& selected) {
    if (selected)
        answer_json(res, 200, *selected);
    else
        answer_drive_error(res, 400, selected.error());
}

// The media type of the body, its parameters aside.
bool is_type(const httplib::Request& req, std::string_view type) {
    // The header is kept in a named string because the view taken from it must not outlive it.
    // "application/json; charset=UTF-8" compares as "application/json", and a header without ';'
    // is compared whole. Letter case counts.
    const std::string header = req.get_header_value("Content-Type");
    return trimmed(std::string_view(header).substr(0, header.find(';'))) == type;
}

// ---- partial answers: the `fields` selection ----

// "a,b(c, d)": each member kept, with the members of its items when a list follows it in parentheses.
using FieldSelection = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reads "nextPageToken, files(id,name)" as nextPageToken with no members and files with id and
// name. Answers nothing for a malformed text: an empty name, an unclosed or empty list, a nested
// list, or anything but a comma after a list. Whether the names exist is left to the callers,
// which know what each resource holds.
std::optional<FieldSelection> parse_fields(std::string_view text) {
    FieldSelection out;
    std::size_t i = 0;
    // The bound is inclusive so that a trailing comma gets one more round. "id," then yields an
    // empty name and is refused, as is an empty text.
    while (i <= text.size()) {
        const std::size_t end = text.find_first_of(",(", i);
        std::string name = trimmed(text.substr(i, end == std::string_view::npos ? end : end - i));
        if (name.empty()) return std::nullopt;
        std::vector<std::string> inner;
        i = end == std::string_view::npos ? text.size() : end;
        if (i < text.size() && text[i] == '(') {
            // The first ')' ends the list, so in "a(b(c))" the member reads "b(c". The check for
            // parentheses inside a member is what refuses such nesting.
            const std::size_t close = text.find(')', i);
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view list = text.substr(i + 1, close - i - 1);
            std::size_t j = 0;
            while (j <= list.size()) {
                const std::size_t comma = list.find(',', j);
                std::string member =
                    trimmed(list.substr(j, comma == std::string_view::npos ? comma : comma - j));
                if (member.empty() || member.find_first_of("()") != std::string::npos) return std::nullopt;
                inner.push_back(std::move(member));
                if (comma == std::string_view::npos) break;
                j = comma + 1;
            }
            i = close + 1;
            while (i < text.size() && text[i] == ' ') ++i;
        }
        out.emplace_back(std::move(name), std::move(inner));
        if (i >= text.size()) break;
        // After a plain name this is the comma that ended it. After a list the text may hold
        // something else, as in "files(id)name", and that is refused.
        if (text[i] != ',') return std::nullopt;
        ++i;
    }
    return out;
}

// The members of a file resource, and those Drive answers when no selection is made.
const std::set<std::string> kFileFields = {"kind",    "id",      "name",       "mimeType",
                                           "parents", "trashed", "webViewLink"};
const std::vector<std::string> kDefaultFileFields = {"kind", "id", "name", "mimeType"};

// Copies the named members and passes over those the object lacks, so a file whose web link was
// dropped simply has no webViewLink in the answer, rather than a null one.
json only(const json& object, const std::vector<std::string>& names) {
    json out = json::object();
    for (const auto& name : names)
        if (object.contains(name)) out[name] = object[name];
    return out;
}

// A file resource as the request's `fields` asks for it; an error text for a selection Drive refuses.
std::expected<json, std::string> select_file(const json& file, const httplib::Request& req) {
    if (!req.has_param("fields")) return only(file, kDefaultFileFields);
    const std::string text = req.get_param_value("fields");
    const auto selection = parse_fields(text);
    if (!selection) return std::unexpected("Invalid field selection " + text);
    std::vector<std::string> names;
    for (const auto& [name, inner] : *selection) {
        // The members of a file are selected whole, so a list after a name is an error just like
        // an unknown name. One bad name refuses the entire selection.
        if (!kFileFields.contains(name) || !inner.empty())
            return std::unexpected("Invalid field selection " + name);
        names.push_back(name);
    }
    return only(file, names);
}

// A file list as the request's `fields` asks for it.
std::expected<json, std::string> select_list(const json& list, const httplib::Request& req) {
    // Without a selection the list keeps its own members but cuts each file down to the default
    // ones. The page token is copied only when there is a further page.
    if (!req.has_param("fields")) {
        json out = {{"kind", list["kind"]}, {"incompleteSearch", list["incompleteSearch"]}};
        if (list.contains("nextPageToken")) out["nextPageToken"] = list["nextPageToken"];
        out["files"] = json::array();
        for (const auto& file : list["files"]) out["files"].push_back(only(file, kDefaultFileFields));
        return out;
    }
    const std::string text = req.get_param_value("fields");
    const auto selection = parse_fields(text);
    if (!selection) return std::unexpected("Invalid field selection " + text);
    json out = json::object();
    for (const auto& [name, inner] : *selection) {
        if (name == "files") {
            // A bare "files" stands for every known member of each file, while a list in
            // parentheses narrows that. The names are checked before any file is copied, so a bad
            // one is refused even when the list is empty.
            std::vector<std::string> names(kFileFields.begin(), kFileFields.end());
            if (!inner.empty()) names = inner;
            for (const auto& member : names)
                if (!kFileFields.contains(member))
                    return std::unexpected("Invalid field selection " + member);
            out["files"] = json::array();
            for (const auto& file : list["files"]) out["files"].push_back(only(file, names));
        } else if (name == "nextPageToken" || name == "kind" || name == "incompleteSearch") {
            if (!inner.empty()) return std::unexpected("Invalid field selection " + name);
            // Asking for nextPageToken on the last page is no error. The member is just absent,
            // which tells the client to stop.
            if (list.contains(name)) out[name] = list[name];
        } else {
            return std::unexpected("Invalid field selection " + name);
        }
    }
    return out;
}

// ---- the Drive query language, as much of it as the client uses ----

struct Query {
    // A member left unset puts no condition on the search. Those that are set must all hold for a
    // file to match.
    std::optional<std::string> parent;
    std::optional<std::string> name;
    std::optional<std::string> mime_is;
    std::optional<std::string> mime_is_not;
    std::optional<bool> trashed;
};

// Text is a quoted value without its quotes and escapes, Word a bare run of letters, Op either "="
// or "!=". The kind keeps a file named 'and' apart from the joining word.
struct Token {
    enum Kind { Text, Word, Op } kind;
    std::string value;
};

// Splits a query into tokens, or answers nothing for an unclosed quote or a character it does not
// know. Outside quotes only spaces, letters and the two operators are accepted, so digits and
// parentheses are refused.
std::optional<std::vector<Token>> tokenize(const std::string& q) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < q.size()) {
        const char c = q[i];
        if (c == ' ') {
            ++i;
        } else if (c == '\'') {
            std::string value;
            ++i;
            bool closed = false;
            while (i < q.size()) {
                // A backslash makes the next character literal, so 'it\'s' yields it's and a
                // doubled backslash yields one. This test must come before the one for the closing
                // quote, or an escaped quote would end the text early.
                if (q[i] == '\\' && i + 1 < q.size()) {
                    value.push_back(q[i + 1]);
                    i += 2;
                } else if (q[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value.push_back(q[i++]);
                }
            }
            if (!closed) return std::nullopt;
            out.push_back({Token::Text, value});
        } else if (c == '=' || (c == '!' && i + 1 < q.size() && q[i + 1] == '=')) {
            out.push_back({Token::Op, c == '=' ? "=" : "!="});
            i += c == '=' ? 1 : 2;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::string word;
            while (i < q.size() && std::isalpha(static_cast<unsigned char>(q[i]))) word.push_back(q[i++]);
            out.push_back({Token::Word, word});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Reads conditions of three tokens each, joined by "and". "'root' in parents and name = 'a' and
// trashed = false" sets parent to root, name to a and trashed to false. An empty query sets
// nothing and so matches every file. A repeated condition replaces the earlier one, and any form
// not listed here makes the whole query invalid.
std::optional<Query> parse_query(const std::string& q) {
    const auto tokens = tokenize(q);
    if (!tokens) return std::nullopt;
    Query query;
    std::size_t i = 0;
    const auto& t = *tokens;
    while (i < t.size()) {
        if (i + 2 < t.size() && t[i].kind == Token::Text && t[i + 1].value == "in" &&
            t[i + 2].value == "parents") {
            query.parent = t[i].value;
            i += 3;
        } else if (i + 2 < t.size() && t[i].kind == Token::Word && t[i + 1].kind == Token::Op) {
            const std::string& field = t[i].value;
            const std::string& op = t[i + 1].value;
            const Token& value = t[i + 2];
            // Only mimeType may be compared with "!=". Its two operators fill separate members, so
            // one query can use both; name and trashed accept "=" alone.
            if (field == "name" && op == "=" && value.kind == Token::Text) {
                query.name = value.value;
            } else if (field == "mimeType" && value.kind == Token::Text) {
                (op == "=" ? query.mime_is : query.mime_is_not) = value.value;
            } else if (field == "trashed" && op == "=" && value.kind == Token::Word &&
                       (value.value == "true" || value.value == "false")) {
                query.trashed = value.value == "true";
            } else {
                return std::nullopt;
            }
            i += 3;
        } else {
            return std::nullopt;
        }
        if (i < t.size()) {
            // More tokens after a condition have to start with the joining word. Other
            // connectives, such as "or", are refused instead of being read as "and".
            if (t[i].kind != Token::Word || t[i].value != "and") return std::nullopt;
            ++i;
        }
    }
    return query;
}

// The log entry of the request the calling server thread is handling.
thread_local std::size_t current_entry = static_cast<std::size_t>(-1);

}  // namespace

// An absent parameter and an empty one both read as empty text here. A test that must tell them
// apart has to look into params itself.
std::string GoogleDriveStandin::LoggedRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// Everything the test's thread and the server threads share. The methods here take no lock: the
// caller holds the mutex, and as it is not recursive, a handler that holds it must not call a
// public method that locks it too.
struct GoogleDriveStandin::State {
    mutable std::mutex mutex;
    std::vector<File> files;  // in creation order, which is the order searches answer in
    std::set<std::string> refresh_tokens;
    std::set<std::string> access_tokens;
    // What the consent step saw. The token step compares the redirect address with the one it is
    // sent, and the challenge with the hash of the verifier.
    struct PendingCode {
        std::string redirect_uri;
        std::string challenge;
        std::string client_id;
    };
    std::map<std::string, PendingCode> codes;
    std::map<std::string, json> resumable;  // upload id -> metadata
    // Tried in the order they were added; the first that matches a request decides about it.
    std::vector<Injection> injections;
    std::vector<LoggedRequest> log;
    std::multimap<std::string, std::string> last_authorization;
    bool deny = false;
    bool no_refresh_token = false;
    // The upper limit on a page, whatever size the client asks for. A low value makes a handful of
    // files span several pages.
    int page_cap = 1000;

    // The pointer leads into the vector, so it holds only while the mutex is held and no file is
    // added or removed.
    File* find(const std::string& id) {
        for (File& f : files)
            if (f.id == id) return &f;
        return nullptr;
    }
    std::string new_id() { return "f" + random_text(27); }
    // The token is registered before it is returned, so it works at once. It stays good until the
    // whole set is cleared; no clock is involved.
    std::string new_access_token() {
        std::string token = "ya29.standin-" + random_text(24);
        access_tokens.insert(token);
        return token;
    }
    // Every member the stand-in keeps; answers hold those their `fields` select.
    json resource(const File& f) const {
        json out = {{"kind", "drive#file"},    {"id", f.id},           {"name", f.name},
                    {"mimeType", f.mime_type}, {"parents", f.parents}, {"trashed", f.trashed}};
        if (f.has_web_view_link) out["webViewLink"] = "https://drive.google.com/file/d/" + f.id + "/view";
        return out;
    }
};

// The order counts: the handlers keep a reference to the State, so it must exist before they are
// registered, and they must be in place before the server accepts requests.
GoogleDriveStandin::GoogleDriveStandin() : state_(std::make_unique<State>()) {
    register_routes();
    server_.start();
}

// Stopping comes before the members are destroyed, because the handlers still use the State and
// the account while requests are running.
GoogleDriveStandin::~GoogleDriveStandin() {
    server_.stop();
}

// All five addresses lead to this one server. The three OAuth ones name the routes registered
// below in full, while the two Drive ones are the bare server address.
quillmere_core::adapters::storage::GoogleEndpoints GoogleDriveStandin::endpoints() const {
    quillmere_core::adapters::storage::GoogleEndpoints e;
    e.authorization = url() + "/o/oauth2/v2/auth";
    e.token = url() + "/token";
    e.userinfo = url() + "/oauth2/v1/userinfo";
    e.drive_api = url();
    e.upload_api = url();
    return e;
}

// Lets a test begin with a connected account and skip the consent step. The token lands in the
// same set that the token route checks.
std::string GoogleDriveStandin::issue_refresh_token() {
    std::lock_guard lock(state_->mutex);
    std::string token = "1//standin-" + random_text(32);
    state_->refresh_tokens.insert(token);
    return token;
}

// The next refresh is answered with invalid_grant. Access tokens already handed out go on working
// until they are expired separately.
void GoogleDriveStandin::revoke_refresh_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->refresh_tokens.clear();
}

// The next call with an old access token gets a 401, while refresh tokens stay good. Together that
// leads a client through its refresh and retry.
void GoogleDriveStandin::expire_access_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->access_tokens.clear();
}

std::string GoogleDriveStandin::add_file(const std::string& name, const std::string& parent,
                                         const std::string& content, const std::string& mime_type) {
    std::lock_guard lock(state_->mutex);
    // A new file starts untrashed and with a web link. Neither the parent nor the name is checked,
    // so a test can create several files of the same name in one folder.
    File f{state_->new_id(), name, mime_type, {parent}, false, content, true};
    state_->files.push_back(f);
    return f.id;
}

std::string GoogleDriveStandin::add_folder(const std::string& name, const std::string& parent) {
    // A folder is an ordinary entry with the folder type and no content. No lock is taken here,
    // since add_file takes it and locking twice would hang.
    return add_file(name, parent, {}, kFolderMime);
}

void GoogleDriveStandin::trash(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    // An unknown id is ignored. A trashed file can still be fetched by its id, and it appears in
    // searches that set no condition on trashed. Files inside a trashed folder keep their own
    // flag.
    if (File* f = state_->find(id)) f->trashed = true;
}

void GoogleDriveStandin::remove(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    // Unlike trashing, this takes the entry away entirely, so later requests for the id get a 404.
    // Files that name it as their parent are left as they are.
    std::erase_if(state_->files, [&](const File& f) { return f.id == id; });
}

void GoogleDriveStandin::drop_web_view_link(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    if (File* f = state_->find(id)) f->has_web_view_link = false;
}

// Answers a copy made under the lock, so a test can look through it while the server goes on
// changing the originals.
std::vector<GoogleDriveStandin::File> GoogleDriveStandin::files() const {
    std::lock_guard lock(state_->mutex);
    return state_->files;
}

std::optional<GoogleDriveStandin::File> GoogleDriveStandin::file(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    if (File* f = state_->find(id)) return *f;
    return std::nullopt;
}

// Answers every match, not just the first, so a test can see whether the client made duplicates.
// Trashed files do not count.
std::vector<GoogleDriveStandin::File> GoogleDriveStandin::children_named(const std::string& parent,
                                                                         const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<File> out;
    for (const File& f : state_->files) {
        if (!f.trashed && f.name == name &&
            std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end())
            out.push_back(f);
    }
    return out;
}

void GoogleDriveStandin::set_page_cap(int cap) {
    std::lock_guard lock(state_->mutex);
    state_->page_cap = cap;
}

void GoogleDriveStandin::deny_consent(bool deny) {
    std::lock_guard lock(state_->mutex);
    state_->deny = deny;
}

void GoogleDriveStandin::omit_refresh_token(bool omit) {
    std::lock_guard lock(state_->mutex);
    state_->no_refresh_token = omit;
}

std::multimap<std::string, std::string> GoogleDriveStandin::last_authorization() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_authorization;
}

// Queues an answer that replaces the normal one for matching requests. The pre-routing step below
// uses it up.
void GoogleDriveStandin::inject(Injection injection) {
    std::lock_guard lock(state_->mutex);
    state_->injections.push_back(std::move(injection));
}

std::vector<GoogleDriveStandin::LoggedRequest> GoogleDriveStandin::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

// The path is compared exactly, without the query string, so a request for a single file does not
// count as one for the list.
std::vector<GoogleDriveStandin::LoggedRequest> GoogleDriveStandin::requests_to(
    const std::string& method, const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& r : state_->log)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void GoogleDriveStandin::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

// Each route handler takes the mutex first and holds it until its answer is set, so requests are
// handled one at a time. The helpers authorised and create do not lock and rely on that. Handlers
// capture them by value, because these locals are gone when this function returns, while the State
// lives as long as the object.
void GoogleDriveStandin::register_routes() {
    auto& http = server_.http();
    State& s = *state_;

    // Every request is logged, then may be answered by an injection instead of its handler.
    http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        LoggedRequest logged;
        logged.method = req.method;
        logged.path = req.path;
        for (const auto& [k, v] : req.params) logged.params.emplace(k, v);
        logged.authorization = req.get_header_value("Authorization");
        logged.content_type = req.get_header_value("Content-Type");
        // Set only when the client sent the header, so a body sent without a declared length can
        // be told apart.
        if (req.has_header("Content-Length")) logged.content_length = req.get_header_value("Content-Length");
        s.log.push_back(std::move(logged));
        // An index is kept rather than a pointer, because requests on other threads may append to
        // the log and move its entries before this one is finished.
        current_entry = s.log.size() - 1;
        for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
            // An empty method or path in an injection matches any request.
            if ((!it->method.empty() && it->method != req.method) ||
                (!it->path.empty() && it->path != req.path))
                continue;
            // A skipped request goes on to its normal handler and the search ends there, so later
            // injections do not see it. With skip 1 and times 2 the first matching request passes,
            // the second and third get the injected answer, and then the injection is gone.
            if (it->skip > 0) {
                --it->skip;
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.status = it->status;
            res.set_content(it->body, "application/json; charset=UTF-8");
            for (const auto& [name, value] : it->headers) res.set_header(name, value);
            // Erasing invalidates the iterator, which is why the function returns right after it.
            // A count of 0 or 1 both mean a single answer.
            if (--it->times <= 0) s.injections.erase(it);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The body is read after the pre-routing step, so it joins the entry once the handler has run.
    http.set_post_routing_handler([&s](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(s.mutex);
        // The index points past the end when nothing was logged for this request, or when a test
        // cleared the log while it was running. There is then no entry to complete.
        if (current_entry < s.log.size()) {
            s.log[current_entry].body = req.body;
            for (const auto& [name, part] : req.files)
                s.log[current_entry].parts.push_back(
                    {part.name, part.content_type, part.filename, part.content});
        }
        // A server thread handles many requests one after another, so the index is reset to keep a
        // later one from writing into this entry.
        current_entry = static_cast<std::size_t>(-1);
    });

    // Bearer check shared by the user-info and Drive routes; false once the answer is set.
    const auto authorised = [&s](const httplib::Request& req, httplib::Response& res) {
        // The first 7 characters are the scheme and its space; the rest must be a token still in
        // the set. The caller holds the mutex and returns at once on false, since the 401 is
        // already in place.
        const std::string header = req.get_header_value("Authorization");
        if (!header.starts_with("Bearer ") || !s.access_tokens.contains(header.substr(7))) {
            answer_drive_error(res, 401, "Request had invalid authentication credentials.");
            return false;
        }
        return true;
    };

    // ---- OAuth ----
    http.Get("/o/oauth2/v2/auth", [this, &s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        // The parameters are stored before they are checked, so a test can also inspect a request
        // that was turned down.
        s.last_authorization.clear();
        for (const auto& [k, v] : req.params) s.last_authorization.emplace(k, v);
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string state = req.get_param_value("state");
        // A request that is itself invalid gets an error page instead of a redirect, so the
        // client's redirect address hears nothing. A refusal by the user, in contrast, is reported
        // through the redirect.
        if (req.get_param_value("client_id") != account_.client_id || redirect.empty() ||
            req.get_param_value("response_type") != "code" ||
            req.get_param_value("code_challenge_method") != "S256") {
            res.status = 400;
            res.set_content("Error 400: invalid_request", "text/html");
            return;
        }
        // The state goes back unchanged in both outcomes, which lets the client match the answer
        // to its request. It is encoded because it may hold characters such as '&'.
        std::string location = redirect + "?state=" + form_encode(state);
        if (s.deny) {
            location = redirect + "?error=access_denied&state=" + form_encode(state);
        } else {
            // The code contains a slash, so it travels as "4%2F0A..." in the address. The client
            // has to decode it there and encode it again for the token request, or the lookup
            // fails.
            const std::string code = "4/0A" + random_text(40);
            s.codes[code] = {redirect, req.get_param_value("code_challenge"), account_.client_id};
            location += "&code=" + form_encode(code) + "&scope=" + form_encode(req.get_param_value("scope"));
        }
        res.status = 302;
        res.set_header("Location", location);
    });

    http.Post("/token", [this, &s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
            answer_json(res, 400, {{"error", "invalid_request"}});
            return;
        }
        // Not const, because operator[] adds an empty value for a field that was not sent. A
        // missing field is thus treated like an empty one and fails the comparisons below in the
        // usual way.
        auto form = parse_form(req.body);
        if (form["client_id"] != account_.client_id || form["client_secret"] != account_.client_secret) {
            answer_json(
                res, 401,
                {{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});
            return;
        }
        const std::string grant = form["grant_type"];
        if (grant == "refresh_token") {
            // The refresh token remains valid after use and the answer holds no new one, so the
            // client has to keep the one it has.
            if (!s.refresh_tokens.contains(form["refresh_token"])) {
                answer_json(res, 400,
                            {{"error", "invalid_grant"},
                             {"error_description", "Token has been expired or revoked."}});
                return;
            }
            answer_json(res, 200,
                        {{"access_token", s.new_access_token()},
                         {"expires_in", 3599},
                         {"scope", "https://www.googleapis.com/auth/drive.file"},
                         {"token_type", "Bearer"}});
            return;
        }
        if (grant == "authorization_code") {
            const auto it = s.codes.find(form["code"]);
            // Three things must fit: a known code, the redirect address from the consent step, and
            // a verifier whose hash equals the stored challenge. Each failure gives the same
            // answer, and the code is not used up by it.
            if (it == s.codes.end() || it->second.redirect_uri != form["redirect_uri"] ||
                s256(form["code_verifier"]) != it->second.challenge) {
                answer_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
                return;
            }
            // A code works once; sending it again finds nothing and gets invalid_grant. The stored
            // entry is not needed past this point.
            s.codes.erase(it);
            json answer = {{"access_token", s.new_access_token()},
                           {"expires_in", 3599},
                           {"scope", "https://www.googleapis.com/auth/drive.file openid email"},
                           {"token_type", "Bearer"},
                           {"id_token", "eyJ.standin.jwt"}};
            // A test can have the refresh token left out, to see how the client copes with an
            // answer that holds only an access token.
            if (!s.no_refresh_token) {
                std::string refresh = "1//standin-" + random_text(32);
                s.refresh_tokens.insert(refresh);
                answer["refresh_token"] = refresh;
            }
            answer_json(res, 200, answer);
            return;
        }
        answer_json(res, 400, {{"error", "unsupported_grant_type"}});
    });

    http.Get("/oauth2/v1/userinfo",
             [this, &s, authorised](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(s.mutex);
                 if (!authorised(req, res)) return;
                 answer_json(res, 200,
                             {{"id", account_.user_id},
                              {"email", account_.email},
                              {"verified_email", true},
                              {"picture", "https://example.org/p.png"}});
             });

    // ---- Drive files ----
    http.Get("/drive/v3/files", [&s, authorised](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (!authorised(req, res)) return;
        // Without a q parameter the text is empty, which is a valid query without conditions and
        // lists every file, trashed ones included.
        const auto query = parse_query(req.get_param_value("q"));
        if (!query) {
            answer_drive_error(res, 400, "Invalid Value");
            return;
        }
        // Pointers are enough here, as the lock is held until the answer is built and the files
        // cannot move meanwhile.
        std::vector<const File*> matches;
        for (const File& f : s.files) {
            if (query->parent &&
                std::find(f.parents.begin(), f.parents.end(), *query->parent) == f.parents.end())
                continue;
            if (query->name && f.name != *query->name) continue;
            if (query->mime_is && f.mime_type != *query->mime_is) continue;
            if (query->mime_is_not && f.mime_type == *query->mime_is_not) continue;
            if (query->trashed && f.trashed != *query->trashed) continue;
            matches.push_back(&f);
        }
        std::size_t page = 100;
        if (req.has_param("pageSize"))
            page = static_cast<std::size_t>(std::stoi(req.get_param_value("pageSize")));
        // The smaller of the requested size and the cap wins. With 5 matches, pageSize 1000 and a
        // cap of 2, the pages start at 0, 2 and 4, with the tokens "p2", "p4" and then none.
        page = std::min(page, static_cast<std::size_t>(s.page_cap));
        // A page token is the letter p and the offset of the next match, so "p2" continues at the
        // third one. The search runs anew for each page and the token holds no results, so the
        // client must repeat its query.
        std::size_t offset =
            req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken").substr(1)) : 0;
        json files = json::array();
        for (std::size_t i = offset; i < matches.size() && i < offset + page; ++i)
            files.push_back(s.resource(*matches[i]));
        json answer = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
        if (offset + page < matches.size()) answer["nextPageToken"] = "p" + std::to_string(offset + page);
        // The selection comes last, so a client that leaves nextPageToken out of its `fields` does
        // not learn of further pages.
        answer_selected(res, select_list(answer, req));
    });

    // Stores a new file for the three ways of creating one and answers its full resource, which
    // the callers then cut to the request's `fields`. The metadata should be a JSON object, since
    // the lookups with defaults throw on other types. The caller holds the mutex.
    const auto create = [&s](const json& metadata, std::string content) {
        File f;
        f.id = s.new_id();
        f.name = metadata.value("name", std::string("Untitled"));
        f.mime_type = metadata.value("mimeType", std::string("application/octet-stream"));
        // A file created without parents goes to the top folder, under the alias "root". Parents
        // that are given are stored as sent, without a check that they exist.
        if (metadata.contains("parents")) {
            for (const auto& p : metadata["parents"]) f.parents.push_back(p.get<std::string>());
        } else {
            f.parents.push_back("root");
        }
        f.content = std::move(content);
        s.files.push_back(f);
        return s.resource(f);
    };

    http.Post("/drive/v3/files",
              [&s, authorised, create](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(s.mutex);
                  if (!authorised(req, res)) return;
                  // The last argument makes a parse error yield a discarded value instead of an
                  // exception. Such a value is not an object, so the check below catches it along
                  // with valid JSON of another type.
                  const json metadata = json::parse(req.body, nullptr, false);
                  if (!is_type(req, "application/json") || !metadata.is_object()) {
                      answer_drive_error(res, 400, "Invalid JSON payload received.");
                      return;
                  }
                  // This route carries metadata alone, so the new entry has no content. That suits
                  // folders.
                  answer_selected(res, select_file(create(metadata, {}), req));
              });

    // The pattern takes exactly one path segment as the id, so the plain list address does not
    // match it.
    http.Get(R"(/drive/v3/files/([^/]+))",
             [&s, authorised](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(s.mutex);
                 if (!authorised(req, res)) return;
                 const File* f = s.find(req.matches[1]);
                 if (f == nullptr) {
                     answer_drive_error(res, 404, "File not found: " + std::string(req.matches[1]) + ".");
                     return;
                 }
                 // The same address serves both content and metadata. With alt=media the stored
                 // bytes are sent as they are and `fields` plays no part. Trashed files are served
                 // too.
                 if (req.get_param_value("alt") == "media") {
                     res.status = 200;
                     res.set_content(f->content, "application/octet-stream");
                     return;
                 }
                 answer_selected(res, select_file(s.resource(*f), req));
             });

    http.Delete(R"(/drive/v3/files/([^/]+))",
                [&s, authorised](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(s.mutex);
                    if (!authorised(req, res)) return;
                    const std::string id = req.matches[1];
                    if (s.find(id) == nullptr) {
                        answer_drive_error(res, 404, "File not found: " + id + ".");
                        return;
                    }
                    // Deletion is final and does not go through the trash, so a second request for
                    // the same id gets a 404. Success has no body, hence the 204.
                    std::erase_if(s.files, [&](const File& f) { return f.id == id; });
                    res.status = 204;
                });

    // ---- uploads ----
    http.Post("/upload/drive/v3/files", [this, &s, authorised, create](const httplib::Request& req,
                                                                       httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        if (!authorised(req, res)) return;
        const std::string type = req.get_param_value("uploadType");
        if (type == "resumable") {
            // An empty body counts as an empty object, so the file made later gets the default
            // name, type and parent.
            const json metadata = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
            const std::string id = random_text(20);
            // Nothing is created yet. The metadata waits under the upload id until the content
            // arrives by PUT at the address in the Location header.
            s.resumable[id] = metadata;
            res.status = 200;
            res.set_header("Location", url() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + id);
            return;
        }
        if (type != "multipart") {
            answer_drive_error(res, 400, "Invalid uploadType");
            return;
        }
        // The server reads a multipart/form-data body into its parts by the body's Content-Length, so
        // a wrong length or a malformed body leaves them missing.
        if (!req.get_header_value("Content-Type").starts_with("multipart/form-data; boundary=") ||
            req.files.size() != 2 || !req.has_file("metadata") || !req.has_file("file") ||
            req.get_file_value("metadata").content_type != "application/json" ||
            req.get_file_value("file").content_type != "application/octet-stream") {
            answer_drive_error(res, 400, "Malformed multipart body");
            return;
        }
        // The metadata part has the right media type at this point, but may still hold broken
        // JSON. As above, that gives a value which is not an object.
        const json metadata = json::parse(req.get_file_value("metadata").content, nullptr, false);
        if (!metadata.is_object()) {
            answer_drive_error(res, 400, "Invalid metadata");
            return;
        }
        answer_selected(res, select_file(create(metadata, req.get_file_value("file").content), req));
    });

    http.Put("/upload/drive/v3/files",
             [&s, authorised, create](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(s.mutex);
                 if (!authorised(req, res)) return;
                 const auto it = s.resumable.find(req.get_param_value("upload_id"));
                 if (it == s.resumable.end()) {
                     answer_drive_error(res, 404, "Upload session not found");
                     return;
                 }
                 // Copied before the erase, which destroys the stored one. The session ends here
                 // because the whole content comes in a single PUT; another PUT with the same id
                 // gets a 404. The `fields` selection is read from this request, not from the one
                 // that opened the session.
                 const json metadata = it->second;
                 s.resumable.erase(it);
                 answer_selected(res, select_file(create(metadata, req.body), req));
             });

    http.Patch(R"(/upload/drive/v3/files/([^/]+))",
               [&s, authorised](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(s.mutex);
                   if (!authorised(req, res)) return;
                   // Updating replaces only the content. The id, name, type, parents and trashed
                   // flag stay as they were, and the request's metadata is not looked at.
                   File* f = s.find(req.matches[1]);
                   if (f == nullptr) {
                       answer_drive_error(res, 404, "File not found");
                       return;
                   }
                   if (req.get_param_value("uploadType") != "media") {
                       answer_drive_error(res, 400, "Invalid uploadType");
                       return;
                   }
                   // The stored bytes are taken from the body as they are, so a form or JSON body
                   // is refused here instead of ending up as file content.
                   if (!is_type(req, "application/octet-stream")) {
                       answer_drive_error(res, 400, "Media type not accepted for this upload");
                       return;
                   }
                   f->content = req.body;
                   // The answer describes the file but does not hold its content, so a test checks
                   // the new bytes through file() or a download.
                   answer_selected(res, select_file(s.resource(*f), req));
               });
}

}  // namespace quillmere_testing
