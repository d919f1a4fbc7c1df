#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Glob patterns matched against whole relative paths ("/" as separator, no leading "/"), all
// patterns of a set in one pass.
//
//   *        any run of characters, "/" included       ?      one character
//   [a-z]    a class; [!..] or [^..] negates it; a "]" first in the class is literal
//   {a,b}    alternatives (not nested)                  \c     the character c itself
//   **/x     x at any depth, the top one included       x/**   everything below x, not x itself
//   a/**/b   b directly in a or any depth below it
//
// Matching is case-sensitive and covers the whole path.
namespace quillmere_core::applications::backup {

class Glob {
  public:
    // The error text says what is wrong, e.g. "unclosed character class; missing ']'".
    static std::expected<Glob, std::string> parse(std::string_view pattern);

    const std::string& pattern() const { return pattern_; }
    // The equivalent RE2 expression, to be matched anchored at both ends.
    const std::string& regex() const { return regex_; }

  private:
    Glob(std::string pattern, std::string regex) : pattern_(std::move(pattern)), regex_(std::move(regex)) {}

    std::string pattern_;
    std::string regex_;
};

class GlobSet {
  public:
    GlobSet();  // no pattern: matches nothing
    ~GlobSet();
    GlobSet(GlobSet&&) noexcept;
    GlobSet& operator=(GlobSet&&) noexcept;

    // Pattern i of `globs` is index i of the set.
    static std::expected<GlobSet, std::string> build(const std::vector<Glob>& globs);

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    bool is_match(std::string_view path) const;
    // The indexes of every matching pattern, ascending.
    std::vector<std::size_t> matches(std::string_view path) const;

  private:
    struct Impl;
    std::unique_ptr<const Impl> impl_;
    std::size_t size_ = 0;
};

}  // namespace quillmere_core::applications::backup
