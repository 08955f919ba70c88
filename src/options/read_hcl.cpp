// The part of HCL a configuration file needs: "key = value" pairs and blocks
// "name { ... }" (also with labels, name "label" { ... }, and "key = { ... }"),
// nested to any sensible depth. Values are "strings" with escapes, numbers,
// true and false, and lists (read, but no field takes them). Comments are #,
// // and /* */. Entries may be separated by commas.
#include <charconv>
#include <cstdlib>
#include <string>

#include "options/readers.h"
#include "options/utf8.h"

namespace velmor::options::detail {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader over a view of the text. pos_ walks forward, line_ counts newlines
// for messages, and each accepted value goes into out_ under the path of its enclosing block keys
// and its own key.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole text is one unbraced body at depth 1; out_ is returned only when every entry read
  // without error.
  verrors::Result<Settings> Run() {
    if (!Body("", 1, false)) return std::unexpected(err_);
    return std::move(out_);
  }

 private:
  bool Fail(std::string_view message) {
    // Only the first failure is kept, so a message set deep in the recursion survives the false
    // returns that unwind through the callers.
    if (!err_) err_ = LineError(line_, message);
    return false;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  // Skips blanks, line ends and comments.
  bool Skip() {
    while (!AtEnd()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_, ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!AtEnd() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        // Newlines inside a block comment are still counted, so line numbers in later messages
        // match the text.
        for (std::size_t i = pos_; i < end; ++i) line_ += s_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Strings cannot span lines: a raw newline ends the loop and reports an unterminated string.
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) break;
      const char e = s_[pos_++];
      std::uint32_t cp;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
        case '\\':
          out += e;
          break;
        case 'u':
        case 'U': {
          const int n = e == 'u' ? 4 : 8;
          if (!ReadHex(s_, pos_, n, cp)) return Fail("malformed unicode escape");
          pos_ += n;
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Fail("unknown escape in string");
      }
    }
    return Fail("unterminated string");
  }

  // An identifier or a quoted string.
  bool Key(std::string& out) {
    if (Peek() == '"') return String(out);
    if (!IsIdentStart(Peek())) return Fail("expected a key");
    while (!AtEnd() && IsIdentChar(s_[pos_])) out += s_[pos_++];
    return true;
  }

  // Entries up to the end of the text (top level) or up to the closing brace.
  bool Body(const std::string& prefix, int depth, bool braced) {
    if (depth > kMaxDepth) {
      err_ = TooDeepError();
      return false;
    }
    for (;;) {
      if (!Skip()) return false;
      // The end of the text is fine at top level but means a missing brace inside a block.
      if (AtEnd()) return braced ? Fail("expected '}'") : true;
      if (Peek() == '}') {
        if (!braced) return Fail("unexpected '}'");
        ++pos_;
        return true;
      }
      if (!Entry(prefix, depth)) return false;
      if (!Skip()) return false;
      // One comma may follow an entry and is optional; a second comma in a row fails with
      // "expected a key".
      if (Peek() == ',') ++pos_;
    }
  }

  bool Entry(const std::string& prefix, int depth) {
    std::string key;
    if (!Key(key)) return false;
    std::string path = JoinKey(prefix, key);
    const int parts = depth;  // the enclosing blocks' keys and this one
    if (!Skip()) return false;
    if (Peek() == '=' || Peek() == ':') {
      ++pos_;
      if (!Skip()) return false;
      return Assign(path, parts, depth);
    }
    // A block, possibly with labels that nest it further.
    while (Peek() == '"' || IsIdentStart(Peek())) {
      std::string label;
      if (!Key(label) || !Skip()) return false;
      path = JoinKey(path, label);
    }
    if (Peek() != '{') return Fail("expected '=' or '{' after a key");
    ++pos_;
    // The block itself is recorded before its body, then its entries are read one level deeper.
    return MarkObject(path, parts) && Body(path, depth + 1, true);
  }

  bool Assign(const std::string& path, int parts, int depth) {
    const char c = Peek();
    if (c == '{') {
      ++pos_;
      return MarkObject(path, parts) && Body(path, depth + 1, true);
    }
    Value value;
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      value = Value::String(std::move(text));
    } else if (c == '[') {
      if (!List(depth + 1)) return false;
      value = Value::Other();
    } else if (!Scalar(value)) {
      return false;
    }
    // Values inside a list are parsed for syntax only and never stored.
    if (discard_ > 0) return true;
    if (!out_.Set(path, parts, std::move(value))) {
      err_ = TooManyKeysError();
      return false;
    }
    return true;
  }

  // A block or object is itself a value no field converts from.
  bool MarkObject(const std::string& path, int parts) {
    if (discard_ > 0 || out_.Set(path, parts, Value::Other())) return true;
    err_ = TooManyKeysError();
    return false;
  }

  // true, false or a number.
  bool Scalar(Value& value) {
    const std::size_t start = pos_;
    while (!AtEnd() && (IsIdentChar(s_[pos_]) || s_[pos_] == '+')) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "true" || word == "false") {
      value = Value::Bool(word == "true");
      return true;
    }
    std::size_t i = 0;
    if (i < word.size() && word[i] == '-') ++i;
    const std::size_t int_start = i;
    while (i < word.size() && IsDigit(word[i])) ++i;
    bool is_float = false;
    if (i < word.size() && word[i] == '.') {
      is_float = true;
      ++i;
      while (i < word.size() && IsDigit(word[i])) ++i;
    }
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
      const std::size_t exp = i;
      while (i < word.size() && IsDigit(word[i])) ++i;
      // An exponent without digits sets i to npos so that the check below rejects it: "1e" fails.
      if (exp == i) i = std::string_view::npos;
    }
    // Besides trailing junk, this rejects a bare "-" and a missing leading digit, as in ".5" or
    // "-.5"; "0x1" fails at the x.
    if (word.empty() || i != word.size() || int_start == word.size() || !IsDigit(word[int_start])) {
      // pos_ goes back to the start of the word, leaving the failed word unread.
      pos_ = start;
      return Fail("expected a value");
    }
    if (!is_float) {
      std::int64_t n;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
      if (ec == std::errc() && p == word.data() + word.size()) {
        value = Value::Int(n);
        return true;
      }
    }
    // Floats, and integers too large for 64 bits such as 99999999999999999999, are stored as
    // doubles read by strtod.
    value = Value::Float(std::strtod(std::string(word).c_str(), nullptr));
    return true;
  }

  // [ value, value, ... ] with a trailing comma allowed; nothing is kept.
  bool List(int depth) {
    if (depth > kMaxDepth) {
      err_ = TooDeepError();
      return false;
    }
    ++pos_;  // the bracket
    // discard_ is a counter, so nested lists restore it level by level.
    ++discard_;
    for (;;) {
      if (!Skip()) return false;
      if (AtEnd()) return Fail("expected ']'");
      if (Peek() == ']') {
        ++pos_;
        --discard_;
        return true;
      }
      // Elements go through Assign with an empty path, and objects in a list are parsed as blocks.
      // Neither Assign nor MarkObject stores anything while discard_ is positive.
      if (!Assign("", 1, depth)) return false;
      if (!Skip()) return false;
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != ']') {
        return Fail("expected ',' or ']'");
      }
    }
  }

  // A view, so the text must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int discard_ = 0;  // inside a list: values are checked, not kept
  Settings out_;
  verrors::Error err_;
};

}  // namespace

// A fresh Parser per call, so no state is shared between reads.
verrors::Result<Settings> ReadHCL(std::string_view text) { return Parser(text).Run(); }

}  // namespace velmor::options::detail
