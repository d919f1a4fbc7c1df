/*
 * Checks the JSON record codec from the outside: small records, enums and one variant type are
 * declared with the codec's macros, then read from text or parsed values and written back. Most
 * checks compare exact output or exact error messages, so a changed wording or reading order shows
 * up here. error_of and value_error_of boil a read down to its message, with "<read>" standing for
 * success, and case tables feed them or the entry points directly. Later blocks bring their own
 * records for timestamps and defaulted fields, and the last one tests without_values on
 * hand-written messages.
 */
#include "foundation/json/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace codec_test {

using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::from_json_value;
using foundation::json::to_json_text;

// Three variants, so that an unknown name gives the longest wording, "expected one of" followed by
// the names in declared order. Reordering them changes the expected messages below.
enum class Colour { Red, Green, Blue };
// The generated qm_json_enum is found by argument-dependent lookup on const Colour*, so the macro
// has to stand in the namespace of the enum. Without it Colour is no UnitEnum and has no codec.
QM_JSON_ENUM(Colour, QM_VARIANT(Red), QM_VARIANT(Green), QM_VARIANT(Blue))

enum class Policy { Privacy, Terms };
// The JSON names differ from the enumerators, so a reader that matched the C++ name by mistake
// would be noticed. Two variants also give the "`a` or `b`" form of the unknown variant message.
QM_JSON_ENUM(Policy, QM_VARIANT_AS(Privacy, "privacy_policy"), QM_VARIANT_AS(Terms, "terms_of_service"))

enum class Only { Aes256Gcm };
// A single variant gives the shortest wording: just the one name after "expected", without "one
// of".
QM_JSON_ENUM(Only, QM_VARIANT(Aes256Gcm))

struct Server {
    // Member order matters twice: `full` and `bare` are built by position, and the macro below
    // lists the same order, which fixes both the written keys and the positions of the array form
    // (host is 0, hint is 5).
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    // Goes through the general list codec with an integer codec per element, so {1, 2} is written
    // as [1,2] and every element is range-checked as a u8.
    std::vector<std::uint8_t> nonce;
    Colour colour = Colour::Red;
    // Declared as left out when absent, unlike `note`, so one record shows both ways of writing an
    // empty optional.
    std::optional<std::int64_t> hint;

    bool operator==(const Server&) const = default;
};
// The listed order is the writing order, the order in which missing fields are looked for and the
// position order of the array form. `hint` still takes a position there, although its key may be
// left out of a written object.
QM_JSON_RECORD(Server, QM_FIELD(host), QM_FIELD(port), QM_FIELD(note), QM_FIELD(nonce), QM_FIELD(colour),
               QM_FIELD_OMIT_IF_ABSENT(hint))

struct Single {
    std::string root_path;
    bool operator==(const Single&) const = default;
};
// One field is enough to get the singular "1 element" in the length message, and keeps the syntax
// tests free of other causes of failure.
QM_JSON_RECORD(Single, QM_FIELD(root_path))

struct Keyed {
    std::string kind;
    bool operator==(const Keyed&) const = default;
};
// The member is `kind` but its key is "type". After this declaration the member's own name has no
// meaning in JSON and counts as an unknown key.
QM_JSON_RECORD(Keyed, QM_FIELD_AS(kind, "type"))

template <class I>
struct Num {
    // Value-initialised so that a default-constructed record holds zero. The type wraps one number
    // of a chosen width, which lets a single test body cover the integer codecs and double.
    I value{};
    bool operator==(const Num&) const = default;
};
// QM_JSON_RECORD produces a plain function for one named type, so a class template needs this
// hand-written function template instead. Lookup through const Num<I>* finds it in the same way.
template <class I>
constexpr auto qm_json_record(const Num<I>*) {
    using Self = Num<I>;
    return foundation::json::record<Self>("Num", QM_FIELD(value));
}

struct Id {
    Uuid id;
    bool operator==(const Id&) const = default;
};
QM_JSON_RECORD(Id, QM_FIELD(id))

// A data-carrying enum: unit, newtype and struct variants.
struct OriginalPath {
    // An empty alternative still needs equality, because comparing two variants compares the
    // alternatives they hold.
    bool operator==(const OriginalPath&) const = default;
};
// Has no record declaration of its own: as a newtype case only its `path` is read and written, and
// the object around it carries just the variant name.
struct CustomPath {
    std::string path;
    bool operator==(const CustomPath&) const = default;
};
struct RemoteStorage {
    Uuid storage_id;
    bool operator==(const RemoteStorage&) const = default;
};
// A struct case hands its payload to Codec<RemoteStorage>::read_object, so this alternative must
// be declared as a record, with the declaration visible before the union is read.
QM_JSON_RECORD(RemoteStorage, QM_FIELD(storage_id))
struct Destination : std::variant<OriginalPath, CustomPath, RemoteStorage> {
    using variant::variant;
    // Both sides are cast to the base variant so that std::variant's own comparison runs. A plain
    // *this == o would choose this member again and recurse without end.
    bool operator==(const Destination& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};
// The case kind decides the JSON shape: a bare name for OriginalPath, {"CustomPath": path} for the
// newtype and {"RemoteStorage": {...}} for the record.
QM_JSON_UNION(Destination, QM_UNIT_CASE(OriginalPath), QM_NEWTYPE_CASE(CustomPath, path),
              QM_STRUCT_CASE(RemoteStorage))

template <class T>
std::string error_of(std::string_view text) {
    // The value read is dropped. Returning "<read>" on success means that a text accepted by
    // mistake fails the message comparison with a readable difference, instead of touching an
    // error that does not exist.
    auto r = from_json_text<T>(text);
    if (r) return "<read>";
    return r.error().message;
}

// Parses with nlohmann first, so repeated keys have collapsed and members are sorted before the
// codec sees them. The text must be valid JSON here: a syntax error throws from parse and does not
// come back as a message.
template <class T>
std::string value_error_of(std::string_view text) {
    auto r = from_json_value<T>(nlohmann::json::parse(text));
    if (r) return "<read>";
    return r.error().message;
}

// Has a value in both optionals, while `bare` has none. Between them the two cover a present
// optional, one written as null and one left out.
const Server full{"h", 22, "n", {1, 2}, Colour::Green, 7};
const Server bare{"h", 22, std::nullopt, {}, Colour::Red, std::nullopt};

TEST(JsonWrite, CompactInDeclaredOrderWithNullForAbsentOptionals) {
    EXPECT_EQ(to_json_text(full),
              R"({"host":"h","port":22,"note":"n","nonce":[1,2],"colour":"Green","hint":7})");
    // "note" is null; "hint" is left out.
    EXPECT_EQ(to_json_text(bare), R"({"host":"h","port":22,"note":null,"nonce":[],"colour":"Red"})");
    EXPECT_EQ(to_json_text(Keyed{"x"}), R"({"type":"x"})");
    EXPECT_EQ(to_json_text(Policy::Terms), R"("terms_of_service")");
    // A list needs no record around it: the vector codec writes each element through the enum
    // codec.
    EXPECT_EQ(to_json_text(std::vector<Colour>{Colour::Blue}), R"(["Blue"])");
}

TEST(JsonWrite, EscapesAndReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(to_json_text(Single{"a\"b\\c\n\x01"}), R"({"root_path":"a\"b\\c\n\u0001"})");
    EXPECT_EQ(to_json_text(Single{"caf\xc3\xa9"}), "{\"root_path\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(to_json_text(Single{"bad\xff"}), "{\"root_path\":\"bad\xef\xbf\xbd\"}");
}

TEST(JsonRead, WrittenTextReadsBack) {
    for (const Server& s : {full, bare}) {
        // For `bare` the written text has no "hint" key, so the round trip also proves that a
        // left-out optional reads back as empty.
        auto r = from_json_text<Server>(to_json_text(s));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, s);
    }
}

TEST(JsonRead, ObjectKeyRules) {
    struct Case {
        const char* text;
        std::string error;  // empty: reads as `bare` with the optional note "n" when the text names it
    };
    // A field is marked as seen before its value is read, so a first "note" that is null still
    // makes the second one a duplicate. Unknown keys match no table entry and have no such mark,
    // which is why "x" may occur twice.
    const Case cases[] = {
        // any order
        {R"({"colour":"Red","nonce":[],"port":22,"host":"h"})", ""},
        // unknown keys skipped whatever their value, also repeated ones
        {R"({"host":"h","x":{"a":1,"a":2},"port":22,"y":[1,{"z":null}],"nonce":[],"colour":"Red","x":5})",
         ""},
        {R"({"Host":5,"host":"h","port":22,"nonce":[],"colour":"Red"})", ""},
        // optionals: absent or null read as none
        {R"({"host":"h","port":22,"note":null,"hint":null,"nonce":[],"colour":"Red"})", ""},
        // a repeated known key, even with an equal value
        {R"({"host":"h","host":"h","port":22,"nonce":[],"colour":"Red"})", "duplicate field `host`"},
        {R"({"host":"h","port":22,"note":null,"note":"n","nonce":[],"colour":"Red"})",
         "duplicate field `note`"},
        // the first missing key in declared order, after all present members were read
        {R"({})", "missing field `host`"},
        {R"({"colour":"Red","host":"h"})", "missing field `port`"},
        {R"({"colour":"red"})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue`"},
        // null for a required key
        {R"({"host":null,"port":22,"nonce":[],"colour":"Red"})", "invalid type: null, expected a string"},
        {R"({"host":"h","port":22,"nonce":null,"colour":"Red"})", "invalid type: null, expected a sequence"},
        // the first bad member in text order
        {R"({"port":"22","host":5})", "invalid type: string \"22\", expected u16"},
        // other top-level values
        {R"("x")", "invalid type: string \"x\", expected struct Server"},
        {R"(null)", "invalid type: null, expected struct Server"},
        {R"(5)", "invalid type: integer `5`, expected struct Server"},
    };
    // The ASSERT lines come before the result is dereferenced, since reading the value of a failed
    // result, or the error of a good one, is undefined. A failed ASSERT leaves the whole test, so
    // later cases do not run; the trace names the case that stopped it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text<Server>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, bare);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(JsonRead, RenamedKeyIsMatchedExactly) {
    EXPECT_EQ(from_json_text<Keyed>(R"({"type":"a"})").value(), Keyed{"a"});
    // Neither "kind" nor "Type" equals "type", so both are skipped as unknown keys and the
    // required field ends up missing.
    EXPECT_EQ(error_of<Keyed>(R"({"kind":"a","Type":"b"})"), "missing field `type`");
}

TEST(JsonRead, ArrayForm) {
    // Elements are matched by position alone. In the second text null stands at positions 2 and 5,
    // the two optionals, and reads as no value.
    auto r = from_json_text<Server>(R"(["h",22,"n",[1,2],"Green",7])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, full);
    EXPECT_EQ(from_json_text<Server>(R"(["h",22,null,[],"Red",null])").value(), bare);

    struct Case {
        const char* text;
        const char* error;
    };
    // Length is checked while walking the fields. With five elements, position 5 (`hint`) finds
    // nothing and reports length 5; with seven, the six fields are read first and the surplus is
    // noticed afterwards. In the last case position 1 fails before position 2 is looked for.
    const Case cases[] = {
        // optional fields are positions too
        {R"(["h",22,null,[],"Red"])", "invalid length 5, expected struct Server with 6 elements"},
        {R"([])", "invalid length 0, expected struct Server with 6 elements"},
        {R"(["h",22,null,[],"Red",null,1])", "invalid length 7, expected fewer elements in array"},
        // a bad element is met before the missing ones
        {R"(["h","22"])", "invalid type: string \"22\", expected u16"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of<Server>(c.text), c.error) << c.text;

    EXPECT_EQ(from_json_text<Single>(R"(["/x"])").value(), Single{"/x"});
    EXPECT_EQ(error_of<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
    EXPECT_EQ(error_of<Single>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
}

TEST(JsonRead, TrailingTextAndSyntax) {
    struct Case {
        // A std::string and not a C string, because two cases contain a NUL byte. Their lengths
        // are given explicitly: 5 characters plus the NUL make 6, and another 5 after it make 11.
        // Without the length the text would end at the NUL and read successfully.
        std::string text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {" \t\r\n[\"a\"] \n", nullptr},
        {R"(["a"] x)", "trailing characters"},
        {R"(["a"]])", "trailing characters"},
        {R"(["a"]["b"])", "trailing characters"},
        {R"(["a"],)", "trailing characters"},
        {std::string("[\"a\"]\0", 6), "trailing characters"},
        {std::string("[\"a\"]\0[\"b\"]", 11), "trailing characters"},
    };
    for (const Case& c : cases) {
        auto r = from_json_text<Single>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    // A value that is not complete is a syntax error, not trailing text, and names no position.
    for (const char* text : {"", "[\"a\"", "{\"root_path\":", "[\"a\" \"b\"]", "tru", "{'a':1}", "[01]"}) {
        // The searches for "line" and "json.exception" catch nlohmann's own exception text leaking
        // into the message, since that text starts with its exception name and can give a line and
        // column.
        auto r = from_json_text<Single>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message, "trailing characters") << text;
        EXPECT_EQ(r.error().message.find("line"), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << r.error().message;
    }
}

// A number beyond a double's range is skipped with its unknown key wherever it sits; a known field that
// holds one is refused, and nothing names the parser's own exception.
TEST(JsonRead, NumbersBeyondADoublesRangeOnlyFailWhereTheyAreRead) {
    // The largest double is about 1.8e308, so 1e400 overflows. The cases put such numbers before
    // and after the known key, inside nested values and as a long run of digits without an
    // exponent; "1e400" in quotes is an ordinary string.
    const char* readable[] = {
        R"({"extra":1e400,"root_path":"/x"})",
        R"({"root_path":"/x","extra":[-1e400,null,"1e400",{"deep":1E+999}],"more":null})",
        R"({"extra":1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000,"root_path":"/x"})",
        R"(["/x"])",
    };
    for (const char* text : readable) {
        auto r = from_json_text<Single>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->root_path, "/x");
    }
    // The string around an escaped quote is not a number.
    EXPECT_EQ(from_json_text<Single>(R"({"root_path":"a\"1e400"})").value().root_path, "a\"1e400");

    // The same number gives two errors depending on the field. A double field reports the range,
    // while a string field reports a type mismatch and describes the value as `inf`.
    const auto known = from_json_text<Num<double>>(R"({"value":1e400})");
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().message, "number out of range");
    const auto as_string = from_json_text<Single>(R"({"root_path":1e400})");
    ASSERT_FALSE(as_string);
    EXPECT_EQ(as_string.error().message, "invalid type: floating point `inf`, expected a string");
    EXPECT_EQ(from_json_text<Num<double>>(R"({"value":1e300})").value().value, 1e300);
    // Too small is not out of range: 1e-400 lies below the smallest double and reads as 0.0.
    EXPECT_EQ(from_json_text<Num<double>>(R"({"value":1e-400})").value().value, 0.0);

    // Found by fuzzing: junk that starts like an overflowing number is a syntax error, not an infinity.
    for (const char* junk : {"1e999e5", "1e999.5", "01e999", "1.e999", "-e999", "1e999-", "1e+-999", "1E999E",
                             "--1e999", "1e999+1"}) {
        // The junk sits under an unknown key, where a real overflowing number would be skipped.
        // The read must therefore fail on syntax: "1e999e5" begins like a number but has a second
        // exponent.
        const std::string text = std::string(R"({"extra":)") + junk + R"(,"root_path":"/x"})";
        const auto r = from_json_text<Single>(text);
        ASSERT_FALSE(r) << junk;
        EXPECT_NE(r.error().message, "number out of range") << junk;
    }
    // A malformed overflowing number never has its digits quoted: they may be a secret's.
    const auto secret = from_json_text<Single>(R"({"root_path":123456789e999e5})");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message.find("123456789"), std::string::npos) << secret.error().message;
    // A text that is nothing but such a number is refused, as the bounded reader refuses it.
    for (const char* plain : {"1e400", " -1e400 ", "1E400"}) {
        SCOPED_TRACE(plain);
        // Calls parse directly to show that the refusal comes from there. The Node read below
        // confirms it, because Codec<Node> accepts any node and could not produce an error itself.
        const auto whole = foundation::json::parse(plain);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().message, "number out of range");
        EXPECT_FALSE(from_json_text<foundation::json::Node>(plain));
    }
}

TEST(JsonRead, IntegerWidths) {
    struct Case {
        const char* text;
        std::string error;  // empty: reads
    };
    const auto run = []<class I>(std::type_identity<I>, std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            const std::string text = std::string(R"({"value":)") + c.text + "}";
            EXPECT_EQ(error_of<Num<I>>(text), c.error.empty() ? "<read>" : c.error) << c.text;
        }
    };
    run(std::type_identity<std::uint8_t>{}, {{"0", ""},
                                             {"255", ""},
                                             {"256", "invalid value: integer `256`, expected u8"},
                                             {"-1", "invalid value: integer `-1`, expected u8"}});
    // An integer outside the range is an "invalid value", anything that is not an integer an
    // "invalid type". How the number is written decides: 1.0 and 1e3 are whole numbers but are
    // refused as floating point, the latter shown as 1000.0.
    run(std::type_identity<std::uint16_t>{}, {{"65535", ""},
                                              {"65536", "invalid value: integer `65536`, expected u16"},
                                              {"-1", "invalid value: integer `-1`, expected u16"},
                                              {"22.5", "invalid type: floating point `22.5`, expected u16"},
                                              {"1.0", "invalid type: floating point `1.0`, expected u16"},
                                              {"1e3", "invalid type: floating point `1000.0`, expected u16"},
                                              {"\"22\"", "invalid type: string \"22\", expected u16"},
                                              {"true", "invalid type: boolean `true`, expected u16"},
                                              {"null", "invalid type: null, expected u16"},
                                              {"[1]", "invalid type: sequence, expected u16"},
                                              {"{}", "invalid type: map, expected u16"}});
    run(std::type_identity<std::uint32_t>{},
        {{"4294967295", ""}, {"4294967296", "invalid value: integer `4294967296`, expected u32"}});
    // 18446744073709551615 is the largest u64. One more fits no 64-bit integer and is held as a
    // double, so the message speaks of a floating point type and shows a rounded value.
    run(std::type_identity<std::uint64_t>{},
        {{"18446744073709551615", ""},
         {"-1", "invalid value: integer `-1`, expected u64"},
         {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"}});
    run(std::type_identity<std::int32_t>{},
        {{"-1", ""},
         {"-2147483648", ""},
         {"2147483647", ""},
         {"2147483648", "invalid value: integer `2147483648`, expected i32"},
         {"-2147483649", "invalid value: integer `-2147483649`, expected i32"}});
    // 9223372036854775808 is one above the i64 maximum but still fits an unsigned 64-bit integer,
    // so it is reported as an integer out of range and not as floating point.
    run(std::type_identity<std::int64_t>{},
        {{"-9223372036854775808", ""},
         {"9223372036854775807", ""},
         {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
         {"1.5", "invalid type: floating point `1.5`, expected i64"},
         {"-0.0", "invalid type: floating point `-0.0`, expected i64"}});

    // The table above checks only whether a text reads. These two check the value as well, at the
    // places where a wrong signed or unsigned conversion would show.
    EXPECT_EQ(from_json_text<Num<std::int64_t>>(R"({"value":-1})").value().value, -1);
    EXPECT_EQ(from_json_text<Num<std::uint64_t>>(R"({"value":18446744073709551615})").value().value,
              18446744073709551615u);
}

TEST(JsonRead, ByteArrays) {
    EXPECT_EQ(from_json_text<std::vector<std::uint8_t>>("[0,127,255]").value(),
              (std::vector<std::uint8_t>{0, 127, 255}));
    EXPECT_EQ(to_json_text(std::vector<std::uint8_t>{0, 255}), "[0,255]");
    // The message names the bad element's value but not its index. The first bad element ends the
    // read and no partial list is returned.
    EXPECT_EQ(error_of<std::vector<std::uint8_t>>("[1,300]"), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(error_of<std::vector<std::uint8_t>>("[1.0]"),
              "invalid type: floating point `1.0`, expected u8");
    EXPECT_EQ(error_of<std::vector<std::uint8_t>>(R"("AAEC")"),
              "invalid type: string \"AAEC\", expected a sequence");
    EXPECT_EQ(error_of<std::vector<std::uint8_t>>(R"({})"), "invalid type: map, expected a sequence");
}

TEST(JsonRead, UnitEnums) {
    struct Case {
        const char* text;
        std::string error;  // empty: reads as Green
    };
    // The shape is checked first: an object must have exactly one member, so {} and the two-member
    // object fail before any name is compared. Then the name must match a variant, and after that
    // the payload must be null, which is why {"Green":{}} is refused although it is empty.
    const Case cases[] = {
        {R"("Green")", ""},
        {R"({"Green":null})", ""},
        {R"("green")", "unknown variant `green`, expected one of `Red`, `Green`, `Blue`"},
        {R"({"GREEN":null})", "unknown variant `GREEN`, expected one of `Red`, `Green`, `Blue`"},
        {R"({"Green":1})", "invalid type: integer `1`, expected unit"},
        {R"({"Green":{}})", "invalid type: map, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"Green":null,"Red":null})", "invalid value: map, expected map with a single key"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(["Green"])", "invalid type: sequence, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text<Colour>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, Colour::Green);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(from_json_text<Policy>(R"("privacy_policy")").value(), Policy::Privacy);
    // The enumerator's C++ name is refused because the declared text replaces it and does not add
    // to it.
    EXPECT_EQ(error_of<Policy>(R"("Privacy")"),
              "unknown variant `Privacy`, expected `privacy_policy` or `terms_of_service`");
    EXPECT_EQ(error_of<Only>(R"("aes256gcm")"), "unknown variant `aes256gcm`, expected `Aes256Gcm`");
    EXPECT_EQ(foundation::json::variant_name(Policy::Terms), "terms_of_service");
}

TEST(JsonRead, DataCarryingEnums) {
    const Uuid id = Uuid::parse("0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10").value();
    struct Case {
        const char* text;
        // Empty when the case expects a failure; the loop below uses this, and not the error text,
        // to choose the branch.
        std::optional<Destination> value;
        std::string error;
    };
    // A bare name has no payload, which suits the unit case but is reported as "unit variant" for
    // the other two. The struct payload must be an object: the array form that a record accepts on
    // its own is refused here. Unknown keys inside it are skipped as in other records.
    const Case cases[] = {
        {R"("OriginalPath")", Destination(OriginalPath{}), ""},
        {R"({"OriginalPath":null})", Destination(OriginalPath{}), ""},
        {R"({"CustomPath":"/tmp/x"})", Destination(CustomPath{"/tmp/x"}), ""},
        {R"({"RemoteStorage":{"extra":[1],"storage_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10"}})",
         Destination(RemoteStorage{id}), ""},
        {R"({"OriginalPath":"x"})", std::nullopt, "invalid type: string \"x\", expected unit"},
        {R"("CustomPath")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"CustomPath":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"("RemoteStorage")", std::nullopt, "invalid type: unit variant, expected struct variant"},
        {R"({"RemoteStorage":["0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10"]})", std::nullopt,
         "invalid type: sequence, expected struct variant"},
        {R"({"RemoteStorage":{}})", std::nullopt, "missing field `storage_id`"},
        {R"({"CustomPath":"a","OriginalPath":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"("Downloads")", std::nullopt,
         "unknown variant `Downloads`, expected one of `OriginalPath`, `CustomPath`, `RemoteStorage`"},
        {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text<Destination>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(to_json_text(Destination(OriginalPath{})), R"("OriginalPath")");
    EXPECT_EQ(to_json_text(Destination(CustomPath{"/x"})), R"({"CustomPath":"/x"})");
    EXPECT_EQ(to_json_text(Destination(RemoteStorage{id})),
              R"({"RemoteStorage":{"storage_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10"}})");
}

TEST(JsonRead, Uuids) {
    // Whatever form was read, writing gives this lower-case hyphenated one, so a text that used
    // another form does not come back unchanged.
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto r = from_json_text<Id>(std::string(R"({"id":")") + text + "\"}");
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->id.to_string(), canonical);
        EXPECT_EQ(to_json_text(*r), R"({"id":")" + canonical + "\"}");
    }
    EXPECT_TRUE(from_json_text<Id>(R"({"id":"00000000-0000-0000-0000-000000000000"})"));

    const char* prefix = "UUID parsing failed: ";
    struct Case {
        const char* text;
        std::string explanation;
    };
    // Positions count from 1 and include the prefix: the last of 36 characters is at 36, and
    // behind the 9 characters of "urn:uuid:" it is at 45. In the final case 34 valid characters
    // come first, so the two-byte character is reported whole at 35. Braces require the hyphenated
    // form, so 32 bare digits inside them count as one group.
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0cg",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` "
         "at 36"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `Z` "
         "at 45"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
         "`\xc3\xa9` at "
         "35"},
    };
    for (const Case& c : cases) {
        auto r = from_json_text<Id>(std::string(R"({"id":")") + c.text + "\"}");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, prefix + c.explanation) << c.text;
    }
    EXPECT_EQ(error_of<Id>(R"({"id":5})"), "invalid type: integer `5`, expected a UUID string");
}

TEST(JsonRead, DescribesValuesWithJsonEscapes) {
    // The text is decoded while parsing and escaped again for the message, so quotes and control
    // characters cannot break up the error line.
    EXPECT_EQ(error_of<Num<std::uint8_t>>(R"({"value":"a\"b\u0001"})"),
              R"(invalid type: string "a\"b\u0001", expected u8)");
    EXPECT_EQ(error_of<Num<std::uint8_t>>(R"({"value":false})"),
              "invalid type: boolean `false`, expected u8");
    EXPECT_EQ(error_of<Single>(R"({"root_path":1.25})"),
              "invalid type: floating point `1.25`, expected a string");
}

TEST(JsonRead, ServiceTextSeesRepeatedKeysParsedValuesKeepTheLast) {
    const char* text = R"({"root_path":"a","root_path":"b"})";
    EXPECT_EQ(error_of<Single>(text), "duplicate field `root_path`");
    // nlohmann::json keeps the last value of a repeated key, so by the time the codec runs there
    // is one "root_path" left and no duplicate to refuse.
    auto r = from_json_value<Single>(nlohmann::json::parse(text));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->root_path, "b");
}

TEST(JsonRead, ParsedValuesAreReadInKeyOrder) {
    // Text order would report "port" first; a parsed value holds its keys sorted, so "host" comes first.
    const char* text = R"({"port":"22","host":5})";
    EXPECT_EQ(error_of<Server>(text), "invalid type: string \"22\", expected u16");
    EXPECT_EQ(value_error_of<Server>(text), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value_error_of<Server>("{}"), "missing field `host`");
    // Both elements given are good, so reading gets as far as position 2 and reports the length,
    // just as it does for text.
    EXPECT_EQ(value_error_of<Server>(R"(["h",22])"),
              "invalid length 2, expected struct Server with 6 elements");

    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"root_path":"p","zz":1})");
    EXPECT_EQ(from_json_value<Single>(ordered).value(), Single{"p"});
    // A value that kept insertion order is still read in key order.
    const auto inserted = nlohmann::ordered_json::parse(text);
    // Guards the premise of the next check: if "port" were not first here, getting the "host"
    // error would prove nothing about reordering.
    ASSERT_EQ(inserted.begin().key(), "port");
    EXPECT_EQ(from_json_value<Server>(inserted).error().message,
              "invalid type: integer `5`, expected a string");
}

TEST(JsonRead, RedactedParsedValuesHideQuotedTexts) {
    // The misplaced text in "port" would be quoted by the type error, which is what the redacted
    // entry point has to hide. An error that quotes no value, such as the missing field below,
    // passes through unchanged.
    const auto value = nlohmann::json::parse(R"({"host":"h","port":"hunter2"})");
    EXPECT_EQ(foundation::json::from_json_value_redacted<Server>(value).error().message,
              R"(invalid type: string "<redacted>", expected u16)");
    EXPECT_EQ(foundation::json::from_json_value_redacted<Server>(nlohmann::json::parse("{}")).error().message,
              "missing field `host`");
}

TEST(JsonRead, DeepNestingIsRefusedWithoutCrashing) {
    // The brackets are balanced, so the text is valid JSON and depth is the one reason to refuse
    // it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(error_of<Single>(deep), "recursion limit exceeded");
    // Left unclosed under an unknown key: the depth error must come before the end of the text is
    // reached, and skipping a value does not exempt it from the limit.
    const std::string unknown = R"({"root_path":"p","x":)" + std::string(100000, '[');
    EXPECT_EQ(error_of<Single>(unknown), "recursion limit exceeded");

    // Nesting up to the limit is fine.
    const std::string ok = R"({"root_path":"p","x":)" + std::string(120, '[') + std::string(120, ']') + "}";
    // The surrounding object adds a level to the 120 arrays, so 121 levels are accepted.
    EXPECT_TRUE(from_json_text<Single>(ok));

    // Wrapping an empty array 200 times gives 201 levels. The list of Node accepts any array with
    // any elements, so the error has to come from converting the parsed value and not from a
    // reader.
    nlohmann::json value = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) value = nlohmann::json::array({value});
    EXPECT_EQ(foundation::json::from_json_value<std::vector<foundation::json::Node>>(value).error().message,
              "recursion limit exceeded");
}

}  // namespace codec_test

namespace codec_test {

// One required and one optional timestamp, so null can be shown to be refused for the first and
// accepted for the second.
struct Stamped {
    foundation::time::Timestamp created_at;
    std::optional<foundation::time::Timestamp> completed_at;
    bool operator==(const Stamped&) const = default;
};
QM_JSON_RECORD(Stamped, QM_FIELD(created_at), QM_FIELD(completed_at))

TEST(JsonTimestamps, ReadWithAnyOffsetWrittenInUtc) {
    using namespace std::chrono;
    // 01:30 at +02:00 is 23:30 UTC on the day before, which is 29 February because 2024 is a leap
    // year. The fraction .25 means 250 ms and is written back as .250.
    auto r = from_json_text<Stamped>(R"({"created_at":"2024-03-01T01:30:00.25+02:00","completed_at":null})");
    ASSERT_TRUE(r) << r.error().message;
    const foundation::time::Timestamp expected = sys_days(2024y / 2 / 29) + 23h + 30min + 250ms;
    EXPECT_EQ(r->created_at, expected);
    EXPECT_FALSE(r->completed_at);
    EXPECT_EQ(to_json_text(*r), R"({"created_at":"2024-02-29T23:30:00.250Z","completed_at":null})");

    // The written fraction depends on the value: none for whole seconds, nine digits for a single
    // nanosecond. The read back must be equal, so no precision may be lost on the way.
    const Stamped whole{sys_days(2024y / 1 / 2) + 3h + 4min + 5s, sys_days(2024y / 1 / 2) + 1ns};
    EXPECT_EQ(to_json_text(whole),
              R"({"created_at":"2024-01-02T03:04:05Z","completed_at":"2024-01-02T00:00:00.000000001Z"})");
    EXPECT_EQ(from_json_text<Stamped>(to_json_text(whole)).value(), whole);
}

TEST(JsonTimestamps, Refusals) {
    EXPECT_EQ(error_of<Stamped>(R"({"created_at":5})"),
              "invalid type: integer `5`, expected an RFC 3339 date-time string");
    EXPECT_EQ(error_of<Stamped>(R"({"created_at":null})"),
              "invalid type: null, expected an RFC 3339 date-time string");
    // These pin down no wording, just that the read fails with some message. The second text is
    // complete except for its offset, which is required.
    for (const char* bad : {"2024-01-02", "2024-01-02T03:04:05", "yesterday", ""}) {
        const std::string message = error_of<Stamped>(std::string(R"({"created_at":")") + bad + "\"}");
        EXPECT_NE(message, "<read>") << bad;
        EXPECT_FALSE(message.empty()) << bad;
    }
}

}  // namespace codec_test

namespace codec_test {

// The default is Blue and not Red, the enumerator with value 0, so a field that was merely zeroed
// can be told apart from one that kept its initialiser.
struct Defaulted {
    std::string path;
    Colour colour = Colour::Blue;
    bool operator==(const Defaulted&) const = default;
};
QM_JSON_RECORD(Defaulted, QM_FIELD_DEFAULT_IF_MISSING(path), QM_FIELD_DEFAULT_IF_MISSING(colour))

TEST(JsonRead, DefaultedFieldsMayBeMissingButNotNull) {
    // The reader starts from a default-constructed record and leaves fields without a key alone,
    // which is where "" and Blue come from.
    EXPECT_EQ(from_json_text<Defaulted>("{}").value(), (Defaulted{"", Colour::Blue}));
    EXPECT_EQ(from_json_text<Defaulted>(R"({"colour":"Red"})").value(), (Defaulted{"", Colour::Red}));
    // The default covers a missing key alone. A present key goes through the normal reader, so
    // null is mistyped and a repeated key is a duplicate. The array form has no keys to miss, so
    // both positions are required.
    EXPECT_EQ(error_of<Defaulted>(R"({"path":null})"), "invalid type: null, expected a string");
    EXPECT_EQ(error_of<Defaulted>(R"({"path":"a","path":"a"})"), "duplicate field `path`");
    EXPECT_EQ(error_of<Defaulted>(R"(["a"])"), "invalid length 1, expected struct Defaulted with 2 elements");
    EXPECT_EQ(to_json_text(Defaulted{}), R"({"path":"","colour":"Blue"})");
}

}  // namespace codec_test

namespace foundation::json {
namespace {

TEST(JsonCodec, WithoutValuesHidesQuotedTextsButKeepsTheShapeOfTheError) {
    // The messages are written by hand, so the test also covers cut-off texts and names with
    // backticks. When no proper ending is found, everything to the end is hidden. In the case with
    // two ", expected" parts the cut is at the later one; stopping at the first would leave
    // "hunter2" visible.
    const struct {
        std::string message;
        std::string redacted;
    } cases[] = {
        {R"(invalid type: string "hunter2", expected u16)",
         R"(invalid type: string "<redacted>", expected u16)"},
        {R"(invalid value: string "a\"b", expected x)", R"(invalid value: string "<redacted>", expected x)"},
        {"unknown variant `hunter2`, expected `Password` or `PrivateKey`",
         "unknown variant `<redacted>`, expected `Password` or `PrivateKey`"},
        {"missing field `password`", "missing field `password`"},
        {"invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        {R"(invalid type: string "unterminated)", R"(invalid type: string "<redacted>)"},
        // A name holding backticks, or the very text that follows a name, is still hidden whole.
        {"unknown variant `x`hunter2-secret`, expected `Password` or `PrivateKey`",
         "unknown variant `<redacted>`, expected `Password` or `PrivateKey`"},
        {"unknown variant `x`, expected `y`hunter2`, expected `Password` or `PrivateKey`",
         "unknown variant `<redacted>`, expected `Password` or `PrivateKey`"},
        {"unknown variant `a`b`, there are no variants",
         "unknown variant `<redacted>`, there are no variants"},
        {"unknown variant `cut`short", "unknown variant `<redacted>"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_values(Error{c.message}).message, c.redacted) << c.message;
}

}  // namespace
}  // namespace foundation::json
