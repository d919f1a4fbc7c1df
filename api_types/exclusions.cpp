/*
 * Derives filtered lists and a one-line label from exclusion entries, and converts a single entry
 * to and from tagged JSON. An entry's variant index doubles as its Kind and as its position in
 * kind_names, which gives the tag to write. Reading runs the other way: read_kind turns the tag
 * into a Kind, read_data picks the payload type for it, and read_as runs that type's codec. The
 * list accessors scan the entries on each call and return copies in entry order.
 */
#include "api_types/exclusions.hpp"

#include <array>

#include <fmt/format.h>

namespace api_types::backup_config {

// The returned views point to string literals and so stay valid for the whole run. Without a
// default case a compiler can warn about a preset that has no text; the empty view after the
// switch is reached only by a value outside the enum.
std::string_view display_name(BackupExclusionPreset preset) {
    switch (preset) {
        case BackupExclusionPreset::TemporaryAndCache:
            return "Temporary and cache files";
        case BackupExclusionPreset::InstallersAndArchives:
            return "Installers and archives";
        case BackupExclusionPreset::DeveloperDependencies:
            return "Developer dependency folders";
        case BackupExclusionPreset::OsMetadata:
            return "OS metadata";
    }
    return {};
}

std::vector<BackupExclusionPreset> BackupExclusionConfig::presets() const {
    std::vector<BackupExclusionPreset> out;
    for (const auto& e : entries)
        if (const auto* p = std::get_if<BackupExclusionPreset>(&e)) out.push_back(*p);
    return out;
}

std::vector<BackupExclusionRule> BackupExclusionConfig::custom_rules() const {
    std::vector<BackupExclusionRule> out;
    for (const auto& e : entries)
        if (const auto* r = std::get_if<BackupExclusionRule>(&e)) out.push_back(*r);
    return out;
}

std::vector<std::string> BackupExclusionConfig::globs() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (const auto* g = std::get_if<std::string>(&e)) out.push_back(*g);
    return out;
}

// Preset names are collected in entry order, while rules are only counted and added after the
// loop, so the count comes last even if a rule stood first. A glob has no enabled flag and always
// counts. An enabled rule, OsMetadata, a disabled rule and a glob give "OS metadata, 2 custom
// rules".
std::string BackupExclusionConfig::summary_label() const {
    std::vector<std::string> labels;
    std::size_t custom = 0;
    for (const auto& e : entries) {
        switch (e.kind()) {
            case BackupExclusionEntry::Kind::Preset:
                labels.emplace_back(display_name(std::get<BackupExclusionPreset>(e)));
                break;
            case BackupExclusionEntry::Kind::Custom:
                if (std::get<BackupExclusionRule>(e).enabled) ++custom;
                break;
            case BackupExclusionEntry::Kind::Glob:
                ++custom;
                break;
        }
    }
    if (custom > 0) labels.push_back(fmt::format("{} custom rule{}", custom, custom == 1 ? "" : "s"));
    // Also the result when the entries are all disabled rules, since a count of zero adds no
    // label.
    if (labels.empty()) return "None";
    return fmt::format("{}", fmt::join(labels, ", "));
}

}  // namespace api_types::backup_config

namespace foundation::json {
namespace {

using api_types::backup_config::BackupExclusionEntry;
using api_types::backup_config::BackupExclusionPreset;
using api_types::backup_config::BackupExclusionRule;
using EntryKind = BackupExclusionEntry::Kind;

// The order must match both Kind and the variant's alternatives: read_kind casts a position in
// this array to a Kind, and write indexes it with the variant index.
constexpr std::array<std::string_view, 3> kind_names = {"Preset", "Custom", "Glob"};
constexpr std::string_view expecting = "adjacently tagged enum BackupExclusionEntry";

Result<EntryKind> read_kind(const Node& n) {
    if (!n.is_string()) return std::unexpected(invalid_type(n, "variant identifier"));
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == n.as_string()) return static_cast<EntryKind>(i);
    return std::unexpected(unknown_variant(n.as_string(), kind_names));
}

template <class Payload>
Result<BackupExclusionEntry> read_as(const Node& data) {
    auto r = Codec<Payload>::read(data);
    if (!r) return std::unexpected(r.error());
    return BackupExclusionEntry(std::move(*r));
}

// A null pointer means the key was absent. A JSON null is a node like any other and goes to the
// payload's codec.
Result<BackupExclusionEntry> read_data(EntryKind kind, const Node* data) {
    if (!data) return std::unexpected(missing_field("data"));
    switch (kind) {
        case EntryKind::Preset:
            return read_as<BackupExclusionPreset>(*data);
        case EntryKind::Custom:
            return read_as<BackupExclusionRule>(*data);
        case EntryKind::Glob:
            return read_as<std::string>(*data);
    }
    return std::unexpected(invalid_type(*data, expecting));
}

}  // namespace

Result<BackupExclusionEntry> Codec<BackupExclusionEntry>::read(const Node& n) {
    // In the positional form a bad tag is reported before a missing payload, and a bad payload
    // before surplus elements: ["Glob",7,8] fails on the 7, not on its length.
    if (n.is_array()) {
        const auto& elements = n.as_array();
        if (elements.empty()) return std::unexpected(invalid_length(0, expecting));
        auto kind = read_kind(elements[0]);
        if (!kind) return std::unexpected(kind.error());
        if (elements.size() < 2) return std::unexpected(invalid_length(1, expecting));
        auto out = read_data(*kind, &elements[1]);
        if (!out) return out;
        if (elements.size() > 2) return std::unexpected(invalid_length(elements.size(), too_many_elements));
        return out;
    }
    if (!n.is_object()) return std::unexpected(invalid_type(n, expecting));

    std::optional<EntryKind> kind;
    // Only remembered during the loop and decoded after it, because data may come before kind and
    // its type is unknown until then. Null doubles as "not seen yet", so a second data key is
    // caught even if the first held a JSON null.
    const Node* data = nullptr;
    for (const Member& m : n.as_object()) {
        if (m.key == "kind") {
            if (kind) return std::unexpected(duplicate_field("kind"));
            auto k = read_kind(m.value);
            if (!k) return std::unexpected(k.error());
            kind = *k;
        } else if (m.key == "data") {
            if (data) return std::unexpected(duplicate_field("data"));
            data = &m.value;
        }
    }
    if (!kind) return std::unexpected(missing_field("kind"));
    return read_data(*kind, data);
}

// ordered_json keeps insertion order, so setting kind first puts it first in the text.
nlohmann::ordered_json Codec<BackupExclusionEntry>::write(const BackupExclusionEntry& entry) {
    auto out = nlohmann::ordered_json::object();
    out["kind"] = std::string(kind_names[entry.index()]);
    std::visit(
        [&](const auto& payload) { out["data"] = Codec<std::decay_t<decltype(payload)>>::write(payload); },
        static_cast<const BackupExclusionEntry::variant&>(entry));
    return out;
}

}  // namespace foundation::json
