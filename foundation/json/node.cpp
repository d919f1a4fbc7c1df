#include "foundation/json/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "foundation/json/codec.hpp"
#include "foundation/json/parse_value.hpp"

namespace foundation::json {
namespace {

// nlohmann's text without its exception id, position and the echo of the input read so far.
std::string syntax_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (auto column = what.find("column "); column != std::string_view::npos) {
        if (auto colon = what.find(": ", column); colon != std::string_view::npos)
            what.remove_prefix(colon + 2);
    }
    if (auto echo = what.find("; last read:"); echo != std::string_view::npos) what = what.substr(0, echo);
    return std::string(what);
}

// Builds a Node from nlohmann's SAX events, keeping members in text order, repeated keys included.
class TreeBuilder {
  public:
    using json = nlohmann::json;

    // `overflowed`: per null literal of the text handed to the parser, in text order, the number it
    // stands for when it replaced one beyond a double's range (see parse()).
    explicit TreeBuilder(std::vector<std::pair<std::size_t, double>> overflowed = {})
        : overflowed_(std::move(overflowed)) {}

    bool null() {
        const std::size_t ordinal = nulls_seen_++;
        if (next_overflow_ < overflowed_.size() && overflowed_[next_overflow_].first == ordinal) {
            return put(Node::floating(overflowed_[next_overflow_++].second));
        }
        return put(Node::null());
    }
    bool boolean(bool b) { return put(Node::boolean(b)); }
    bool number_integer(json::number_integer_t i) { return put(Node::integer(i)); }
    bool number_unsigned(json::number_unsigned_t u) { return put(Node::unsigned_integer(u)); }
    bool number_float(json::number_float_t d, const json::string_t&) { return put(Node::floating(d)); }
    bool string(json::string_t& s) { return put(Node::string(std::move(s))); }
    bool binary(json::binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Node::object()); }
    bool key(json::string_t& k) {
        open_.back()->as_object().push_back(Member{std::move(k), Node::null()});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (complete_) {
            error_ = trailing_characters();
        } else if (ex.id == 406) {
            // Every well-formed number beyond a double's range was rewritten, so this one is malformed
            // ("1e999e5"); nlohmann's text would quote its digits, which may be a secret's.
            error_ = Error{"syntax error while parsing value - invalid number"};
        } else {
            error_ = Error{syntax_text(ex.what())};
        }
        return false;
    }

    Result<Node> result() && {
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(root_);
    }

  private:
    bool fail_with(std::string message) {
        error_ = Error{std::move(message)};
        return false;
    }

    Node* slot() {
        if (open_.empty()) return &root_;
        Node& top = *open_.back();
        if (top.is_array()) return &top.as_array().emplace_back();
        return &top.as_object().back().value;  // the member its key() created
    }

    bool put(Node value) {
        *slot() = std::move(value);
        if (open_.empty()) complete_ = true;
        return true;
    }

    bool open(Node container) {
        if (open_.size() >= max_depth) return fail_with("recursion limit exceeded");
        Node* target = slot();
        *target = std::move(container);
        // Stable: a container only grows while it is the innermost open one.
        open_.push_back(target);
        return true;
    }

    bool close() {
        open_.pop_back();
        if (open_.empty()) complete_ = true;
        return true;
    }

    Node root_;
    std::vector<Node*> open_;
    bool complete_ = false;
    std::optional<Error> error_;
    std::vector<std::pair<std::size_t, double>> overflowed_;
    std::size_t next_overflow_ = 0;
    std::size_t nulls_seen_ = 0;
};

// nlohmann's tree builder with a bound on nesting, and errors that do not echo the text.
template <class BasicJson>
class BoundedDomBuilder {
  public:
    explicit BoundedDomBuilder(BasicJson& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool b) { return dom_.boolean(b); }
    bool number_integer(typename BasicJson::number_integer_t i) { return dom_.number_integer(i); }
    bool number_unsigned(typename BasicJson::number_unsigned_t u) { return dom_.number_unsigned(u); }
    bool number_float(typename BasicJson::number_float_t d, const typename BasicJson::string_t& s) {
        return dom_.number_float(d, s);
    }
    bool string(typename BasicJson::string_t& s) { return dom_.string(s); }
    bool binary(typename BasicJson::binary_t&) { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
    bool key(typename BasicJson::string_t& k) { return dom_.key(k); }
    bool end_object() { return shallower() && dom_.end_object(); }
    bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
    bool end_array() { return shallower() && dom_.end_array(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        // 406: a number beyond a double's range, whose text nlohmann quotes.
        return fail_with(ex.id == 406 ? "number out of range" : syntax_text(ex.what()));
    }

    std::optional<Error>& error() { return error_; }

  private:
    bool deeper() { return ++depth_ <= max_depth || fail_with("recursion limit exceeded"); }
    bool shallower() {
        --depth_;
        return true;
    }
    bool fail_with(std::string message) {
        if (!error_) error_ = Error{std::move(message)};
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
    std::size_t depth_ = 0;
    std::optional<Error> error_;
};

template <class BasicJson>
Result<BasicJson> parse_bounded(std::string_view text) {
    BasicJson root;
    BoundedDomBuilder<BasicJson> builder(root);
    try {
        BasicJson::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        return fail(syntax_text(e.what()));
    }
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    // As in parse(): a NUL ends nlohmann's input, and after a whole value it is trailing text.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(trailing_characters());
    return root;
}

// nlohmann refuses a number beyond a double's range (1e400) and ends the whole parse, so one unknown key
// would make a record unreadable. Such numbers are found first, outside strings, and handed to the
// parser as null literals; the builder turns them back into infinite numbers, which a reader of a known
// field refuses and a skipped key never looks at. Empty when there are none (nearly always).
struct Rewritten {
    std::string text;
    std::vector<std::pair<std::size_t, double>> overflowed;  // null ordinal, signed infinity
};

// The number grammar of JSON: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

std::optional<Rewritten> rewrite_overflowing_numbers(std::string_view text) {
    std::optional<Rewritten> out;
    std::size_t copied = 0;  // of `text`, into out->text
    std::size_t nulls = 0;
    std::size_t i = 0;
    const auto is_number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && is_number_char(text[end])) ++end;
            const std::string token(text.substr(i, end - i));
            // Only a float or a very long integer can leave a double's range; a malformed one such as
            // "1e999e5" is left to the parser to refuse.
            if ((token.size() > 19 || token.find_first_of(".eE") != std::string::npos) &&
                is_json_number(token)) {
                const double value = std::strtod(token.c_str(), nullptr);
                if (std::isinf(value)) {
                    if (!out) out.emplace();
                    out->text.append(text.substr(copied, i - copied));
                    out->text.append("null");
                    copied = end;
                    out->overflowed.emplace_back(nulls++, value);
                }
            }
            i = end;
        } else if (text.substr(i, 4) == "null") {
            ++nulls;
            i += 4;
        } else {
            ++i;
        }
    }
    if (out) out->text.append(text.substr(std::min(copied, text.size())));
    return out;
}

template <class BasicJson>
Result<Node> convert(const BasicJson& v, std::size_t depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded:
            return Node::null();
        case value_t::boolean:
            return Node::boolean(v.template get<bool>());
        case value_t::number_integer:
            return Node::integer(v.template get<std::int64_t>());
        case value_t::number_unsigned:
            return Node::unsigned_integer(v.template get<std::uint64_t>());
        case value_t::number_float:
            return Node::floating(v.template get<double>());
        case value_t::string:
            return Node::string(v.template get_ref<const std::string&>());
        case value_t::binary: {
            Node::Array bytes;
            for (auto b : v.get_binary()) bytes.push_back(Node::unsigned_integer(b));
            return Node::array(std::move(bytes));
        }
        case value_t::array: {
            if (depth >= max_depth) return fail("recursion limit exceeded");
            Node::Array out;
            out.reserve(v.size());
            for (const auto& element : v) {
                auto r = convert(element, depth + 1);
                if (!r) return r;
                out.push_back(std::move(*r));
            }
            return Node::array(std::move(out));
        }
        case value_t::object: {
            if (depth >= max_depth) return fail("recursion limit exceeded");
            Node::Object out;
            out.reserve(v.size());
            for (const auto& [key, element] : v.items()) {
                auto r = convert(element, depth + 1);
                if (!r) return r;
                out.push_back(Member{key, std::move(*r)});
            }
            return Node::object(std::move(out));
        }
    }
    return Node::null();
}

}  // namespace

bool Node::operator==(const Node& other) const {
    return value_ == other.value_;
}

Result<Node> parse(std::string_view text) {
    auto rewritten = rewrite_overflowing_numbers(text);
    TreeBuilder builder(rewritten ? std::move(rewritten->overflowed)
                                  : std::vector<std::pair<std::size_t, double>>{});
    const std::string_view parsed = rewritten ? std::string_view(rewritten->text) : text;
    try {
        nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &builder);
    } catch (const std::exception& e) {
        // sax_parse reports through the builder; anything thrown is a resource failure.
        return fail(e.what());
    }
    auto node = std::move(builder).result();
    // A whole text that is one such number is no record's unknown key: it is refused, as the bounded
    // reader refuses it.
    if (node && node->kind() == Node::Kind::Float && !std::isfinite(node->as_float()))
        return fail("number out of range");
    // nlohmann ends the input at a NUL byte; a NUL is legal nowhere in JSON text, so after a whole value
    // it and whatever follows it are trailing text.
    if (node && text.find('\0') != std::string_view::npos) return std::unexpected(trailing_characters());
    return node;
}

Result<nlohmann::json> parse_value(std::string_view text) {
    return parse_bounded<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_value(std::string_view text) {
    return parse_bounded<nlohmann::ordered_json>(text);
}

Result<Node> from_nlohmann(const nlohmann::json& value) {
    try {
        return convert(value, 0);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<Node> from_nlohmann(const nlohmann::ordered_json& value) {
    try {
        return convert(value, 0);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string describe(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return fmt::format("boolean `{}`", node.as_bool());
        case Node::Kind::Int:
            return fmt::format("integer `{}`", node.as_int());
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", node.as_uint());
        case Node::Kind::Float: {
            std::string text = fmt::format("{}", node.as_float());
            // A float always shows as one, also when its value is whole.
            if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Node::Kind::String:
            return "string " + dump(node.as_string());
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

}  // namespace foundation::json
