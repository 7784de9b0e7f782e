#pragma once
// Glob patterns for window and web-view labels: '*' matches any run of
// characters (also none), '?' exactly one, "[abc]" / "[a-z]" one of a set and
// "[!abc]" one outside it; every other character stands for itself, and
// "[*]", "[?]", "[[]" match the character literally. A label is matched as a
// whole. Labels are plain text, so '/' is an ordinary character here.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::context {

class GlobPattern {
 public:
  [[nodiscard]] static Result<GlobPattern> compile(std::string_view source);

  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& source() const { return source_; }

 private:
  struct Token {
    enum class Kind : unsigned char { literal, any_one, any_run, set } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges{};  // inclusive byte ranges of a set
  };

  GlobPattern() = default;
  [[nodiscard]] static bool token_accepts(const Token& token, char c);

  std::string source_;
  std::vector<Token> tokens_;
};

}  // namespace quorlane::context
