/*
 * Compiles a label pattern into tokens and matches texts against them without recursion. compile
 * reads the source once from left to right and fails on a reversed range or an unclosed '['.
 * matches walks text and tokens together, asking token_accepts about single characters and
 * handling any_run itself.
 */
#include "context/glob.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

namespace quorlane::context {

Result<GlobPattern> GlobPattern::compile(std::string_view source) {
  Compiled pattern;
  pattern.source = std::string(source);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '*') {
      // "**" means the same as "*" for labels.
      if (pattern.tokens.empty() || pattern.tokens.back().kind != Token::Kind::any_run) {
        pattern.tokens.push_back({Token::Kind::any_run});
      }
    } else if (c == '?') {
      pattern.tokens.push_back({Token::Kind::any_one});
    } else if (c == '[') {
      Token set{Token::Kind::set};
      std::size_t j = i + 1;
      if (j < source.size() && source[j] == '!') {
        set.negated = true;
        ++j;
      }
      // A ']' right after the opening (or after '!') is a member, not the end.
      const std::size_t first = j;
      // For "[]" the only ']' counts as a member, so j reaches the end and the pattern is reported
      // as unclosed.
      while (j < source.size() && (source[j] != ']' || j == first)) {
        // A '-' forms a range only with a character after it other than ']': "[a-z]" gives one
        // range, "[a-]" the two members 'a' and '-'.
        if (j + 2 < source.size() && source[j + 1] == '-' && source[j + 2] != ']') {
          if (source[j] > source[j + 2]) {
            return std::unexpected(fmt::format("glob pattern \"{}\": reversed range", source));
          }
          set.ranges.emplace_back(source[j], source[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(source[j], source[j]);
          ++j;
        }
      }
      if (j >= source.size())
        return std::unexpected(fmt::format("glob pattern \"{}\": unclosed '['", source));
      pattern.tokens.push_back(std::move(set));
      // Leaves i on the closing ']', which the loop's ++i then steps over.
      i = j;
    } else {
      pattern.tokens.push_back({Token::Kind::literal, c});
    }
  }
  return GlobPattern(std::make_shared<const Compiled>(std::move(pattern)));
}

bool GlobPattern::token_accepts(const Token& token, char c) {
  switch (token.kind) {
    case Token::Kind::literal:
      return c == token.literal;
    case Token::Kind::any_one:
      return true;
    case Token::Kind::set: {
      bool inside = false;
      for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) inside = true;
      }
      return inside != token.negated;
    }
    case Token::Kind::any_run:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::vector<Token>& tokens = compiled_->tokens;
  // Greedy matching with one backtrack point: the last '*' seen.
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  // On a mismatch the last '*' takes one more character and matching restarts behind it. "a*bc" on
  // "abxbc": 'b' matches, 'x' is not 'c', so the '*' grows over "b", then "bx", and "bc" fits.
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::Kind::any_run) {
      star = p++;
      star_text = t;
    } else if (p < tokens.size() && token_accepts(tokens[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::Kind::any_run) ++p;
  // Tokens left over other than '*' still need a character, so the match fails; "main-*" accepts
  // "main-".
  return p == tokens.size();
}

}  // namespace quorlane::context
