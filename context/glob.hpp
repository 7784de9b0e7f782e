#pragma once
// Glob patterns for window and web-view labels: '*' matches any run of
// characters (also none), '?' exactly one, "[abc]" / "[a-z]" one of a set and
// "[!abc]" one outside it; every other character stands for itself, and
// "[*]", "[?]", "[[]" match the character literally. A label is matched as a
// whole. Labels are plain text, so '/' is an ordinary character here.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::context {

class GlobPattern {
 public:
  [[nodiscard]] static Result<GlobPattern> compile(std::string_view source);

  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] const std::string& source() const { return compiled_->source; }

 private:
  struct Token {
    enum class Kind : unsigned char { literal, any_one, any_run, set } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges{};  // inclusive byte ranges of a set
  };
  struct Compiled {
    std::string source;
    std::vector<Token> tokens;
  };

  explicit GlobPattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  [[nodiscard]] static bool token_accepts(const Token& token, char c);

  // Compiled once and never changed: the copies of a pattern (one in every
  // grant that names it) share it.
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quorlane::context
