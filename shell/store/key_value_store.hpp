#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Small JSON stores of the shell: one file per store holding one object, key to JSON value. A save
// writes a new file beside the old one (mode 0600, flushed to disk) and renames it over the old, so a
// crash leaves either the old content or the new, never a part of one.
namespace shell::store {

class KeyValueStore {
  public:
    // Reads the store at `path`; a missing file is an empty store. The error text says why the file
    // could not be read or is not a JSON object.
    static std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::filesystem::path path);

    // The value under `key`, or none.
    std::optional<nlohmann::ordered_json> get(std::string_view key) const;
    // Replaces the value under `key`; kept in memory until save.
    void set(std::string key, nlohmann::ordered_json value);
    // Removes `key`; whether it was there.
    bool remove(std::string_view key);

    // Writes the whole content to the file. Of two saves the later one determines the file.
    std::expected<void, std::string> save() const;

    const std::filesystem::path& path() const { return path_; }

    explicit KeyValueStore(std::filesystem::path path, nlohmann::ordered_json content)
        : path_(std::move(path)), content_(std::move(content)) {}

  private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    nlohmann::ordered_json content_;
};

// The stores of the application, by file name, in its own data folder. Opening a name again gives the
// same store, so that every user of one file sees one content.
class Stores {
  public:
    explicit Stores(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // `name` is a plain file name such as "auto-backup.json"; anything with a folder part is refused.
    std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name);

    const std::filesystem::path& directory() const { return directory_; }

  private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

}  // namespace shell::store
