// Where restored files land, from the paths the service stores and the folders the platform reports.
// The first byte picks the destination kind and what the rest is:
//   bit 2 clear: "base\nstored path\nsource folder" for one file's place, its storage key and KeepBoth
//                names; the place must stay below its base, made of plain names only.
//   bit 2 set:   the text of an XDG user-dirs file; the download folder read from it must be one the
//                system opens as checked (absolute, no NUL).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/applications/restore/restore_paths.hpp"
#include "core/ports/storage.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;
namespace rj = api_types::restore_job;
using namespace quillmere_core;
using namespace quillmere_core::applications::restore;

const foundation::Uuid& owner() {
    static const foundation::Uuid id = *foundation::Uuid::parse("6f1c3a52-7d0e-4b8a-9c2f-1e5d4b3a2f10");
    return id;
}

RestoreTarget target_for(std::uint8_t selector, std::string_view folder) {
    switch (selector % 4) {
        case 0:
            return rj::OriginalPath{};
        case 1:
            return rj::DownloadFolder{};
        case 2:
            return rj::CustomPath{std::string(folder)};
        default:
            return rj::RemoteStorage{owner()};
    }
}

bool plain_names_only(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
        if (name.find('/') != std::string::npos) return false;
    }
    return true;
}

void one_file(std::uint8_t selector, std::string_view rest) {
    const auto [base, after_base] = fuzz::split(rest, '\n');
    const auto [stored_path, source_dir] = fuzz::split(after_base, '\n');
    const RestoreTarget target = target_for(selector, base);

    const UserDirs dirs{fs::path(std::string(base)), fs::path("/home/fuzz")};
    if (auto resolved = resolve_base_destination(target, dirs)) {
        fuzz::check(resolved->is_absolute(), "a restore base folder is relative");
        fuzz::check(resolved->native().find('\0') == std::string::npos, "a restore base folder holds a NUL");
    }
    if (auto place = resolve_file_destination(fs::path(std::string(base)), stored_path, source_dir, target)) {
        fuzz::check(plain_names_only(place->relative), "a restored file's place is not made of plain names");
        if (!std::holds_alternative<rj::OriginalPath>(target)) {
            fuzz::check(place->base == fs::path(std::string(base)), "a restored file leaves its base folder");
        }
    }
    if (auto key = remote_restore_key(owner(), stored_path, source_dir)) {
        fuzz::check(ports::check_object_key(*key).has_value(), "a restore key is not a sound object key");
        fuzz::check(key->as_str().starts_with("quillmere-restored/" + owner().to_string() + "/"),
                    "a restore key lies outside the user's restore prefix");
        (void)with_keep_both_suffix(key->as_str(), selector);
    }
    (void)keep_both_local_name(stored_path, source_dir);
}

// A folder of our own for the user-dirs file, made once per process.
const fs::path& config_home() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qm-fuzz-userdirs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("cannot make a temporary folder");
        setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        setenv("HOME", "/home/fuzz", 1);
        return fs::path(pattern);
    }();
    return folder;
}

void user_dirs_file(std::string_view contents) {
    {
        std::ofstream out(config_home() / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    const UserDirs dirs = platform_user_dirs();
    if (auto folder = resolve_base_destination(rj::DownloadFolder{}, dirs)) {
        fuzz::check(folder->is_absolute(), "the download folder is relative");
        fuzz::check(folder->native().find('\0') == std::string::npos, "the download folder holds a NUL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    if (data[0] & 4) {
        user_dirs_file(rest);
    } else {
        one_file(data[0], rest);
    }
    return 0;
}
