/*
 * Compiles a `--where` expression into a filter and applies it to walked events. A lexer and a
 * recursive-descent parser turn the text into a flat tree of nodes. `compile` checks each field
 * operand against the sampled event shapes. For each event name, a specialiser folds that tree
 * into a small postfix program of three-valued tests, keyed by the name and its shape, and the
 * program is cached by name string and by name pointer. `matches` first calls `check`, which
 * answers from the event alone when it can. Otherwise it decodes the record and calls
 * `check_record`, which evaluates the program against the printed field values and re-specialises
 * when a record's layout differs from its type's sample.
 */
#include "tools/walk/where.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "tools/host/host.hpp"

namespace svt {

namespace {

// Three-valued result: `unknown` marks a test whose fields could not be read, and only `t` ever
// selects an event.
enum class tri : uint8_t { f = 0, t = 1, unknown = 2 };

// `unknown` stays `unknown`; `t` and `f` swap.
tri tri_not(tri v) { return v == tri::unknown ? v : v == tri::t ? tri::f : tri::t; }

// `match` and `nmatch` are accepted by the parser only with `name` on the left, so they never
// reach numeric comparison.
enum class cmp : uint8_t { eq, ne, lt, le, gt, ge, match, nmatch };

// Used only to build error messages; the trailing "?" is reached only for a value outside the
// enum.
const char* cmp_text(cmp c) {
  switch (c) {
    case cmp::eq:
      return "==";
    case cmp::ne:
      return "!=";
    case cmp::lt:
      return "<";
    case cmp::le:
      return "<=";
    case cmp::gt:
      return ">";
    case cmp::ge:
      return ">=";
    case cmp::match:
      return "~";
    case cmp::nmatch:
      return "!~";
  }
  return "?";
}

// Exact comparison across the three value kinds: integers through 128 bits,
// anything with a real through long double (64-bit mantissa on x86-64, so
// every 64-bit integer converts exactly). NaN compares unequal to everything.
tri compare(const field_value& a, cmp op, const field_value& b) {
  // Three-way order: -1, 0 or 1, mapped to the operator below.
  int order = 0;
  // With no real on either side, both widen to `__int128`, which holds every uint64 and int64. For
  // example, unsigned 2^64-1 against signed -1 orders as greater instead of wrapping.
  if (a.type != value_type::real && b.type != value_type::real) {
    const __int128 x = a.type == value_type::unsigned_integer ? static_cast<__int128>(a.u) : a.i;
    const __int128 y = b.type == value_type::unsigned_integer ? static_cast<__int128>(b.u) : b.i;
    order = x < y ? -1 : x > y ? 1 : 0;
  } else {
    const auto wide = [](const field_value& v) -> long double {
      switch (v.type) {
        case value_type::unsigned_integer:
          return static_cast<long double>(v.u);
        case value_type::signed_integer:
          return static_cast<long double>(v.i);
        case value_type::real:
          return v.d;
      }
      return 0;
    };
    const long double x = wide(a), y = wide(b);
    // Any NaN makes `!=` true and every other operator false, including `==`, before any order is
    // computed.
    if (std::isnan(x) || std::isnan(y)) return op == cmp::ne ? tri::t : tri::f;
    order = x < y ? -1 : x > y ? 1 : 0;
  }
  // `match`/`nmatch` leave `r` false; name tests are decided in `specialiser::run` and never come
  // here.
  bool r = false;
  switch (op) {
    case cmp::eq:
      r = order == 0;
      break;
    case cmp::ne:
      r = order != 0;
      break;
    case cmp::lt:
      r = order < 0;
      break;
    case cmp::le:
      r = order <= 0;
      break;
    case cmp::gt:
      r = order > 0;
      break;
    case cmp::ge:
      r = order >= 0;
      break;
    case cmp::match:
    case cmp::nmatch:
      break;
  }
  return r ? tri::t : tri::f;
}

// ---- Tokens -----------------------------------------------------------------------

enum class tok : uint8_t { end, number, string, path, lparen, rparen, bang, and_, or_, op };

// `offset` and `length` are byte positions in the expression, used for error columns and to
// recover a number literal's exact text.
struct token {
  tok kind = tok::end;
  std::size_t offset = 0, length = 0;
  cmp op = cmp::eq;    // tok::op
  std::string text;    // string contents (escapes resolved), path text
  std::string glob;    // string contents as fnmatch reads them (escapes kept)
  field_value number;  // tok::number
};

// Carries a `where_error` out of the lexer and parser by exception; `compile` catches it and
// returns null.
struct parse_failure {
  where_error error;
};

// Never returns, which is why the `switch` cases in `lexer::next` that call it need no `break`.
[[noreturn]] void fail(std::size_t offset, std::string message) {
  throw parse_failure{{offset, std::move(message)}};
}

// ASCII-only tests, independent of the locale, unlike `<cctype>`.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

// Produces one token per `next` call; `at_` is the byte position of the next unread character.
class lexer {
 public:
  explicit lexer(std::string_view text) : s_(text) {}

  // Skips ASCII whitespace, then reads one token; at the end of the text it returns `tok::end`
  // with length 0 at the end offset.
  token next() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
    token t;
    t.offset = at_;
    if (at_ >= s_.size()) return t;
    const char c = s_[at_];
    // One byte of lookahead for two-character operators; past the end it reads as '\0', so a
    // trailing '&' or '=' fails cleanly.
    const char d = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
    // Both lambdas fill `t` by reference, advance the position and return a copy of the token.
    const auto two = [&](tok kind, cmp op = cmp::eq) {
      t.kind = kind;
      t.op = op;
      t.length = 2;
      at_ += 2;
      return t;
    };
    const auto one = [&](tok kind, cmp op = cmp::eq) {
      t.kind = kind;
      t.op = op;
      t.length = 1;
      at_ += 1;
      return t;
    };
    switch (c) {
      case '(':
        return one(tok::lparen);
      case ')':
        return one(tok::rparen);
      case '!':
        if (d == '=') return two(tok::op, cmp::ne);
        if (d == '~') return two(tok::op, cmp::nmatch);
        return one(tok::bang);
      case '&':
        if (d == '&') return two(tok::and_);
        // A lone '&' or '|' is an error, not a bitwise operator.
        fail(at_, "expected '&&'");
      case '|':
        if (d == '|') return two(tok::or_);
        fail(at_, "expected '||'");
      case '=':
        if (d == '=') return two(tok::op, cmp::eq);
        fail(at_, "expected '==' (a single '=' is not a comparison)");
      case '<':
        if (d == '=') return two(tok::op, cmp::le);
        return one(tok::op, cmp::lt);
      case '>':
        if (d == '=') return two(tok::op, cmp::ge);
        return one(tok::op, cmp::gt);
      case '~':
        return one(tok::op, cmp::match);
      // Either quote starts a string, and only the same quote closes it.
      case '\'':
      case '"':
        return string(t, c);
      default:
        break;
    }
    // A number starts with a digit, a sign or dot followed by a digit, or a sign followed by a
    // dot: "7", "-5", "+.5" and ".5" qualify, while a bare '-' falls through to the error at the
    // end.
    if (is_digit(c) ||
        ((c == '-' || c == '+' || c == '.') && (is_digit(d) || (d == '.' && c != '.'))))
      return number(t);
    if (is_ident_start(c)) return path(t);
    // Control and non-ASCII bytes are reported in hex so the message holds no raw byte; a UTF-8
    // lead byte 0xc3 gives "unexpected byte 0xc3".
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      fail(at_, "unexpected byte 0x" + hex(static_cast<unsigned char>(c)));
    fail(at_, std::string("unexpected '") + c + "'");
  }

 private:
  // Two lowercase hex digits; correct only for values below 256, which a byte always is.
  static std::string hex(unsigned v) {
    const char* digits = "0123456789abcdef";
    return {digits[v >> 4], digits[v & 15]};
  }

  // Errors point at the opening quote (`t.offset`). For 'a\*b', `text` becomes "a*b" while `glob`
  // keeps "a\*b", so fnmatch sees a literal star.
  token string(token& t, char quote) {
    ++at_;
    while (true) {
      if (at_ >= s_.size()) fail(t.offset, "this quote is never closed");
      const char c = s_[at_++];
      if (c == quote) break;
      if (c == '\\') {
        if (at_ >= s_.size()) fail(t.offset, "this quote is never closed");
        // One rule for every quoted string: a backslash takes the next byte
        // as it is. fnmatch reads the same rule from the backslash itself,
        // so the glob keeps it and '\*' stays a literal star there.
        t.glob += c;
        t.glob += s_[at_];
        t.text += s_[at_++];
        continue;
      }
      t.text += c;
      t.glob += c;
    }
    t.kind = tok::string;
    // The token length includes both quotes.
    t.length = at_ - t.offset;
    return t;
  }

  // Reads decimal integers, 0x hex integers and reals, which are marked by a '.' or an exponent. A
  // sign is consumed first, and `digits` marks where the magnitude begins.
  token number(token& t) {
    std::size_t end = at_;
    bool negative = false;
    if (s_[end] == '-' || s_[end] == '+') negative = s_[end++] == '-';
    const std::size_t digits = end;
    bool hex_digits = false, real = false;
    // Hex needs "0x" or "0X"; "0x" alone leaves an empty magnitude and fails below.
    if (end + 1 < s_.size() && s_[end] == '0' && (s_[end + 1] == 'x' || s_[end + 1] == 'X')) {
      hex_digits = true;
      end += 2;
      while (end < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[end]))) ++end;
    } else {
      while (end < s_.size() && is_digit(s_[end])) ++end;
      if (end < s_.size() && s_[end] == '.') {
        real = true;
        ++end;
        while (end < s_.size() && is_digit(s_[end])) ++end;
      }
      // An exponent counts only if a digit follows, so "1e" and "1e+" stop at the 'e' and are
      // rejected by the trailing-character check.
      if (end < s_.size() && (s_[end] == 'e' || s_[end] == 'E')) {
        std::size_t e = end + 1;
        if (e < s_.size() && (s_[e] == '-' || s_[e] == '+')) ++e;
        if (e < s_.size() && is_digit(s_[e])) {
          real = true;
          end = e;
          while (end < s_.size() && is_digit(s_[end])) ++end;
        }
      }
    }
    // A number glued to letters, digits of the wrong base or another dot is rejected: "12abc",
    // "1.2.3" and "0x1g" all fail here.
    if (end < s_.size() && (is_ident(s_[end]) || s_[end] == '.'))
      fail(end, "unexpected '" + std::string(1, s_[end]) + "' in a number");
    const std::string_view text = s_.substr(at_, end - at_);
    t.kind = tok::number;
    t.length = end - at_;
    at_ = end;
    if (real) {
      double v = 0;
      // `std::from_chars` does not accept a leading '+', so it is dropped; a '-' stays in the
      // text.
      const std::string_view body = text.front() == '+' ? text.substr(1) : text;
      const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
      // Overflow such as "1e999" reports an error code, and any non-finite result is rejected too.
      if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(v))
        fail(t.offset, "number out of range");
      t.number = field_value::of_real(v);
      return t;
    }
    // The magnitude excludes the sign and the "0x" prefix, because the unsigned `from_chars` takes
    // neither.
    const std::string_view magnitude =
        s_.substr(hex_digits ? digits + 2 : digits, end - (hex_digits ? digits + 2 : digits));
    uint64_t u = 0;
    const auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u,
                                   hex_digits ? 16 : 10);
    // Checked after the parse; only "0x" with no digits can leave the magnitude empty.
    if (magnitude.empty()) fail(t.offset, "a hex number needs digits after 0x");
    if (r.ec != std::errc() || r.ptr != magnitude.data() + magnitude.size())
      fail(t.offset, "number out of range (64 bits)");
    if (negative) {
      // A negative literal may reach 2^63: "-9223372036854775808" gives u = 2^63, and 0 - u wraps
      // to INT64_MIN. "-0" becomes signed zero.
      if (u > uint64_t{1} << 63) fail(t.offset, "number out of range (64 bits)");
      t.number = field_value::of_signed(static_cast<int64_t>(0 - u));
    } else {
      // Unsigned literals, including those written with '+', keep the full 64-bit range up to
      // 2^64-1.
      t.number = field_value::of_unsigned(u);
    }
    return t;
  }

  // A path is identifiers joined by '.', each optionally followed by decimal indexes, such as
  // "data.a[0][2].b". It is stored verbatim for the parser to interpret.
  token path(token& t) {
    std::size_t end = at_;
    while (true) {
      while (end < s_.size() && is_ident(s_[end])) ++end;
      while (end < s_.size() && s_[end] == '[') {
        const std::size_t open = end++;
        const std::size_t first = end;
        while (end < s_.size() && is_digit(s_[end])) ++end;
        if (end == first || end >= s_.size() || s_[end] != ']')
          fail(open, "expected an index like [0]");
        ++end;
      }
      if (end < s_.size() && s_[end] == '.') {
        // A dot must be followed by an identifier start, so "a." and "a.1" fail at the dot.
        if (end + 1 >= s_.size() || !is_ident_start(s_[end + 1]))
          fail(end, "expected a key after '.'");
        ++end;
        continue;
      }
      break;
    }
    t.kind = tok::path;
    t.length = end - at_;
    t.text = std::string(s_.substr(at_, t.length));
    at_ = end;
    return t;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

// ---- The parsed expression ------------------------------------------------------------

struct operand {
  // `ts`, `id` and `name` are the reserved event properties; every other path is a record field.
  enum kind_t : uint8_t { number, string, field, ts, id, name } kind = number;
  std::size_t offset = 0, length = 0;
  field_value value;  // number
  std::string text;   // string: its contents; field: the record path
  std::string glob;   // string: its contents for fnmatch (name ~ GLOB)
};

// Nodes live in one vector and refer to children by index. Children are always added before their
// parent, so each child's index is below its parent's.
struct where_filter::node {
  enum kind_t : uint8_t { any, all, negate, test, truthy } kind = test;
  std::vector<int> children;  // any, all, negate
  cmp op = cmp::eq;
  operand a, b;  // test: a op b; truthy: a
};

namespace {

using node = where_filter::node;

// Recursive descent with one token of lookahead in `t_`. The constructor reads the first token, so
// a lexer error can throw from construction. Precedence from lowest to highest is `||`, `&&`, then
// `!` and parentheses, then a single comparison.
class parser {
 public:
  parser(std::string_view text, std::vector<node>& nodes) : lex_(text), nodes_(nodes) { advance(); }

  // Anything left after a full expression is an error; a stray ')' gets its own message.
  int parse() {
    const int root = any(0);
    if (t_.kind != tok::end) {
      if (t_.kind == tok::rparen) fail(t_.offset, "')' without a matching '('");
      fail(t_.offset, "expected '&&', '||' or the end of the expression");
    }
    return root;
  }

 private:
  void advance() { t_ = lex_.next(); }

  int add(node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }

  // A single operand is returned unwrapped, and `a || b || c` becomes one n-ary node rather than a
  // nested chain.
  int any(int depth) {
    const int first = all(depth);
    if (t_.kind != tok::or_) return first;
    node n;
    n.kind = node::any;
    n.children.push_back(first);
    while (t_.kind == tok::or_) {
      advance();
      n.children.push_back(all(depth));
    }
    return add(std::move(n));
  }

  int all(int depth) {
    const int first = unary(depth);
    if (t_.kind != tok::and_) return first;
    node n;
    n.kind = node::all;
    n.children.push_back(first);
    while (t_.kind == tok::and_) {
      advance();
      n.children.push_back(unary(depth));
    }
    return add(std::move(n));
  }

  // `depth` counts only '!' and '(' levels, so `kMaxDepth` bounds the recursion here and in
  // `specialiser::run`; "!!!x" uses depth 3.
  int unary(int depth) {
    if (t_.kind == tok::bang || t_.kind == tok::lparen) {
      if (depth >= where_filter::kMaxDepth)
        fail(t_.offset, "nested too deeply (more than " + std::to_string(where_filter::kMaxDepth) +
                            " levels)");
      const token open = t_;
      advance();
      if (open.kind == tok::bang) {
        node n;
        n.kind = node::negate;
        n.children.push_back(unary(depth + 1));
        return add(std::move(n));
      }
      // Parentheses add no node of their own; the inner expression's index is returned.
      const int inner = any(depth + 1);
      // At the end of the input the error points at the unclosed '('; otherwise it points at the
      // unexpected token.
      if (t_.kind != tok::rparen)
        fail(t_.kind == tok::end ? open.offset : t_.offset,
             t_.kind == tok::end ? "this '(' is never closed" : "expected ')'");
      advance();
      return inner;
    }
    return test();
  }

  operand value() {
    operand o;
    o.offset = t_.offset;
    o.length = t_.length;
    switch (t_.kind) {
      case tok::number:
        o.kind = operand::number;
        o.value = t_.number;
        break;
      case tok::string:
        o.kind = operand::string;
        o.text = t_.text;
        o.glob = t_.glob;
        break;
      case tok::path:
        // A reserved word applies only to the exact path, so "ts.x" is a field. A "data." prefix
        // is stripped, so "data.ts" names the record field ts and "data.x" resolves the same as
        // "x".
        if (t_.text == "ts") {
          o.kind = operand::ts;
        } else if (t_.text == "id") {
          o.kind = operand::id;
        } else if (t_.text == "name") {
          o.kind = operand::name;
        } else {
          o.kind = operand::field;
          o.text = t_.text.rfind("data.", 0) == 0 ? t_.text.substr(5) : t_.text;
        }
        break;
      case tok::end:
        fail(t_.offset, "expected a field, a number or a string at the end");
      default:
        fail(t_.offset, "expected a field, a number or a string");
    }
    advance();
    return o;
  }

  static bool textual(const operand& o) {
    return o.kind == operand::name || o.kind == operand::string;
  }

  // An operand with no operator becomes a truthy test (nonzero). For example, a bare field x means
  // x != 0, and a bare "1" folds to true. A name or string cannot stand alone.
  int test() {
    node n;
    n.a = value();
    if (t_.kind != tok::op) {
      if (textual(n.a))
        fail(n.a.offset, n.a.kind == operand::name
                             ? "a name is not a condition: compare it, e.g. name ~ '/pipeline/*'"
                             : "a string is not a condition");
      n.kind = node::truthy;
      return add(std::move(n));
    }
    const token op = t_;
    n.op = op.op;
    advance();
    n.b = value();
    // Glob matching takes only `name ~ 'GLOB'`: the name on the left and a quoted string on the
    // right.
    if (n.op == cmp::match || n.op == cmp::nmatch) {
      if (n.a.kind != operand::name)
        fail(n.a.offset,
             std::string("'") + cmp_text(n.op) + "' matches the name only: name ~ 'GLOB'");
      if (n.b.kind != operand::string) fail(n.b.offset, "expected a quoted glob");
    } else if (textual(n.a) || textual(n.b)) {
      if (n.a.kind == operand::string && n.b.kind == operand::name) std::swap(n.a, n.b);
      if (n.a.kind != operand::name)
        fail(n.a.offset, n.a.kind == operand::string ? "a string compares with the name only"
                                                     : "a number does not compare with a string");
      if (n.b.kind != operand::string) fail(n.b.offset, "the name compares with a quoted string");
      if (n.op != cmp::eq && n.op != cmp::ne)
        fail(op.offset, "the name compares with ==, !=, ~ or !~");
    }
    n.kind = node::test;
    return add(std::move(n));
  }

  lexer lex_;
  token t_;
  std::vector<node>& nodes_;
};

// ---- Paths against a shape ------------------------------------------------------------

enum class found { none, one, ambiguous };

// True when `tail` ends `full` at a '.' boundary and is strictly shorter: "a.b.c" ends with "b.c",
// but "a.bc" does not end with "c", and "c" does not end with itself.
bool suffix_of(std::string_view full, std::string_view tail) {
  return full.size() > tail.size() && full.substr(full.size() - tail.size()) == tail &&
         full[full.size() - tail.size() - 1] == '.';
}

// The fields of `shape` that `path` names: the exact path, else an array's
// exact column (every element), else the one path or column it ends.
found resolve(const event_shape& shape, std::string_view path, std::vector<uint32_t>& out,
              std::vector<std::string>* candidates = nullptr) {
  // The steps run in order and each one stops the search if it finds anything. An exact path
  // returns its first field. Otherwise every array element (`index >= 0`) whose column equals
  // `path` is taken. Last comes the suffix step.
  out.clear();
  const auto& fs = shape.fields;
  for (uint32_t i = 0; i < fs.size(); ++i)
    if (fs[i].path == path) {
      out.push_back(i);
      return found::one;
    }
  for (uint32_t i = 0; i < fs.size(); ++i)
    if (fs[i].index >= 0 && fs[i].column == path) out.push_back(i);
  if (!out.empty()) return found::one;
  // In the suffix step, several elements of one column count as one name, so only hits from two or
  // more distinct paths or columns are ambiguous.
  std::vector<std::string_view> names;  // distinct paths or columns matched by suffix
  for (uint32_t i = 0; i < fs.size(); ++i) {
    std::string_view hit;
    if (suffix_of(fs[i].path, path)) {
      hit = fs[i].path;
    } else if (fs[i].index >= 0 && suffix_of(fs[i].column, path)) {
      hit = fs[i].column;
    } else {
      continue;
    }
    if (std::find(names.begin(), names.end(), hit) == names.end()) names.push_back(hit);
    out.push_back(i);
  }
  // On ambiguity `out` is emptied and the names are appended to `candidates` without clearing it
  // first.
  if (names.size() > 1) {
    if (candidates)
      for (std::string_view n : names) candidates->emplace_back(n);
    out.clear();
    return found::ambiguous;
  }
  return out.empty() ? found::none : found::one;
}

// ---- Programs -------------------------------------------------------------------------

struct slot {
  // An operand resolved for one event type; `fields` with a `count` above 1 stands for every
  // element of an array column.
  enum kind_t : uint8_t { constant, fields, ts, id } kind = constant;
  uint32_t first = 0, count = 0;  // fields: a range of the program's index pool
  field_value value;              // constant
};

// Postfix code for a stack machine of `tri` bytes; each `test` or `push` leaves one value, and
// `all`/`any` pops `arity` values and pushes one.
struct insn {
  enum kind_t : uint8_t { push, test, negate, all, any } kind = push;
  tri value = tri::unknown;  // push
  cmp op = cmp::eq;
  uint32_t arity = 0;  // all, any
  slot a, b;           // test
};

}  // namespace

// The expression specialised for one event type. When `constant` is set, `value` is the answer and
// `code` is not run.
struct where_filter::program {
  bool constant = false;
  tri value = tri::unknown;    // when constant
  bool needs_record = false;   // the code reads record fields
  bool shape_pending = false;  // an event type not in the sample: its first record gives the shape
  // The number of values the type's sampled record printed; `check_record` requires the same count
  // before indexing `pool` into a record's values.
  std::size_t expected_fields = 0;
  std::vector<insn> code;
  // Field indexes into a record's printed values; each field slot refers to a range of it.
  std::vector<uint32_t> pool;
  std::size_t max_stack = 0;
};

namespace {

using program = where_filter::program;

// One piece of a program under construction: a constant or code.
// The values a piece can take, as bits 1 << tri: a test on fields can be
// unknown (the record may not decode), a test on ts and id cannot.
constexpr uint8_t bit(tri v) { return static_cast<uint8_t>(1u << static_cast<unsigned>(v)); }
// `kTrueFalse` suits tests on ts, id and constants; `kAny` suits tests that read record fields.
constexpr uint8_t kTrueFalse = bit(tri::t) | bit(tri::f);
constexpr uint8_t kAny = kTrueFalse | bit(tri::unknown);

// Either a constant `value` or `code` that leaves one value on the stack; `can` is the set of
// values that value can take.
struct piece {
  bool constant = false;
  tri value = tri::unknown;
  uint8_t can = 0;  // possible values
  std::vector<insn> code;
};

// The possible values of a join of two pieces, from theirs.
uint8_t join_can(uint8_t a, uint8_t b, bool all) {
  // Kleene join over every pair of possible values: the decisive value (f for all, t for any)
  // wins, then unknown, else the other value. For example, all of {t, unknown} and {t} gives {t,
  // unknown}.
  uint8_t out = 0;
  for (const tri x : {tri::f, tri::t, tri::unknown}) {
    if ((a & bit(x)) == 0) continue;
    for (const tri y : {tri::f, tri::t, tri::unknown}) {
      if ((b & bit(y)) == 0) continue;
      const tri decisive = all ? tri::f : tri::t;
      out |= bit(x == decisive || y == decisive           ? decisive
                 : x == tri::unknown || y == tri::unknown ? tri::unknown
                                                          : tri_not(decisive));
    }
  }
  return out;
}

// Swaps the t and f bits and keeps unknown: {t, unknown} becomes {f, unknown}.
uint8_t negate_can(uint8_t a) {
  return static_cast<uint8_t>((a & bit(tri::unknown)) | ((a & bit(tri::t)) ? bit(tri::f) : 0) |
                              ((a & bit(tri::f)) ? bit(tri::t) : 0));
}

// Turns the node tree into a piece for one event. Name tests fold to constants, fields are
// resolved against `shape`, constant operands are compared now, and a field that does not resolve
// uniquely makes its test a constant unknown.
struct specialiser {
  const std::vector<node>& nodes;
  const char* name;          // null: an event whose id was never assigned
  const event_shape* shape;  // null: the event type has no record fields
  program& out;
  std::vector<uint32_t> scratch;

  // Returns false for strings and names, which `run` handles before this, and for a field that is
  // absent or ambiguous in this shape. Each resolved field use appends its indexes to the pool,
  // even when it repeats an earlier one.
  bool slot_of(const operand& o, slot& s) {
    switch (o.kind) {
      case operand::number:
        s.kind = slot::constant;
        s.value = o.value;
        return true;
      case operand::ts:
        s.kind = slot::ts;
        return true;
      case operand::id:
        s.kind = slot::id;
        return true;
      case operand::field:
        if (shape == nullptr || resolve(*shape, o.text, scratch) != found::one) return false;
        s.kind = slot::fields;
        s.first = static_cast<uint32_t>(out.pool.size());
        s.count = static_cast<uint32_t>(scratch.size());
        out.pool.insert(out.pool.end(), scratch.begin(), scratch.end());
        out.needs_record = true;
        return true;
      case operand::string:
      case operand::name:
        break;
    }
    return false;
  }

  piece constant(tri v) {
    piece p;
    p.constant = true;
    p.value = v;
    p.can = bit(v);
    return p;
  }

  piece run(int index) {
    const node& n = nodes[static_cast<std::size_t>(index)];
    switch (n.kind) {
      case node::truthy:
      case node::test: {
        if (n.a.kind == operand::name) {
          // Without a known name, name tests stay unknown.
          if (name == nullptr) return constant(tri::unknown);
          // fnmatch with no flags lets '*' match '/' and honours backslash escapes, which is why
          // `glob` keeps them.
          bool r = n.op == cmp::match || n.op == cmp::nmatch
                       ? ::fnmatch(n.b.glob.c_str(), name, 0) == 0
                       : n.b.text == name;
          if (n.op == cmp::ne || n.op == cmp::nmatch) r = !r;
          return constant(r ? tri::t : tri::f);
        }
        insn i;
        i.kind = insn::test;
        // A truthy test is compiled as `a != 0`.
        i.op = n.kind == node::truthy ? cmp::ne : n.op;
        if (!slot_of(n.a, i.a)) return constant(tri::unknown);
        if (n.kind == node::truthy) {
          i.b.kind = slot::constant;
          i.b.value = field_value::of_unsigned(0);
        } else if (!slot_of(n.b, i.b)) {
          return constant(tri::unknown);
        }
        // Two constants are compared now: "1 < 2" becomes constant t.
        if (i.a.kind == slot::constant && i.b.kind == slot::constant)
          return constant(compare(i.a.value, i.op, i.b.value));
        piece p;
        // Tests on ts, id and constants always decide t or f; a field test can be unknown when no
        // record is read.
        p.can = i.a.kind == slot::fields || i.b.kind == slot::fields ? kAny : kTrueFalse;
        p.code.push_back(i);
        return p;
      }
      case node::negate: {
        // A constant operand is negated now, and unknown stays unknown.
        piece p = run(n.children.front());
        if (p.constant) return constant(tri_not(p.value));
        p.can = negate_can(p.can);
        insn i;
        i.kind = insn::negate;
        p.code.push_back(i);
        return p;
      }
      // A constant decisive child decides the whole join: `false && x` is constant f. Constant
      // non-decisive children are dropped as identities. Constant unknown children are remembered
      // and re-added as one `push`, so evaluation still sees the unknown.
      case node::any:
      case node::all: {
        const bool is_all = n.kind == node::all;
        const tri decisive = is_all ? tri::f : tri::t;
        bool unknown = false;
        piece p;
        // The empty join's identity is t for all and f for any. Starting `can` there lets
        // `join_can` fold in each child's set.
        p.can = bit(tri_not(decisive));  // the value of an empty join
        uint32_t arity = 0;
        for (const int child : n.children) {
          piece c = run(child);
          if (c.constant) {
            if (c.value == decisive) return constant(decisive);
            if (c.value == tri::unknown) unknown = true;
            continue;
          }
          p.code.insert(p.code.end(), c.code.begin(), c.code.end());
          p.can = join_can(p.can, c.can, is_all);
          ++arity;
        }
        // When every child folded: for example, all of t and unknown is unknown, and all of t and
        // t is t.
        if (arity == 0) return constant(unknown ? tri::unknown : tri_not(decisive));
        if (unknown) {
          p.can = join_can(p.can, bit(tri::unknown), is_all);
          insn u;
          u.kind = insn::push;
          u.value = tri::unknown;
          p.code.push_back(u);
          ++arity;
        }
        // A single remaining value needs no join instruction; it is already the result.
        if (arity > 1) {
          insn i;
          i.kind = is_all ? insn::all : insn::any;
          i.arity = arity;
          p.code.push_back(i);
        }
        return p;
      }
    }
    return constant(tri::unknown);
  }
};

// Stack depth the program needs: each test or push adds one, a join of n takes n-1.
std::size_t stack_need(const std::vector<insn>& code) {
  // `negate` works in place and leaves the depth unchanged. For "test test all(2)", the depths are
  // 1, 2, then 1, so it returns 2.
  std::size_t depth = 0, most = 0;
  for (const insn& i : code) {
    if (i.kind == insn::push || i.kind == insn::test) most = std::max(most, ++depth);
    if (i.kind == insn::all || i.kind == insn::any) depth -= i.arity - 1;
  }
  return most;
}

// Runs a program. `values` empty with `have_record` false: fields are missing.
tri evaluate(const program& p, const walk_event& ev, std::span<const field_value> values,
             bool have_record, std::vector<uint8_t>& stack) {
  // With no record, every field test pushes unknown while ts and id tests still run. `values` must
  // follow the layout of the shape the program was specialised for, since `pool` indexes into it.
  if (p.constant) return p.value;
  if (stack.size() < p.max_stack) stack.resize(p.max_stack);
  uint8_t* top = stack.data();  // one past the last pushed value
  // Fills a non-field operand: the event's timestamp or id, or the slot's constant.
  const auto single = [&](const slot& s, field_value& v) {
    if (s.kind == slot::ts)
      v = field_value::of_unsigned(ev.timestamp);
    else if (s.kind == slot::id)
      v = field_value::of_unsigned(ev.id);
    else
      v = s.value;
  };
  for (const insn& i : p.code) {
    switch (i.kind) {
      case insn::push:
        *top++ = static_cast<uint8_t>(i.value);
        break;
      case insn::test: {
        if ((i.a.kind == slot::fields || i.b.kind == slot::fields) && !have_record) {
          *top++ = static_cast<uint8_t>(tri::unknown);
          break;
        }
        field_value x, y;
        tri r = tri::f;
        if (i.a.kind == slot::fields && i.b.kind == slot::fields) {
          // Any-of over element pairs: the result is t at the first pair that satisfies `op`, else
          // f. `compare` never yields unknown here.
          for (uint32_t m = 0; m < i.a.count && r != tri::t; ++m)
            for (uint32_t k = 0; k < i.b.count && r != tri::t; ++k)
              r = compare(values[p.pool[i.a.first + m]], i.op, values[p.pool[i.b.first + k]]);
        } else if (i.a.kind == slot::fields) {
          single(i.b, y);
          for (uint32_t m = 0; m < i.a.count && r != tri::t; ++m)
            r = compare(values[p.pool[i.a.first + m]], i.op, y);
        } else if (i.b.kind == slot::fields) {
          single(i.a, x);
          for (uint32_t k = 0; k < i.b.count && r != tri::t; ++k)
            r = compare(x, i.op, values[p.pool[i.b.first + k]]);
        } else {
          single(i.a, x);
          single(i.b, y);
          r = compare(x, i.op, y);
        }
        *top++ = static_cast<uint8_t>(r);
        break;
      }
      case insn::negate:
        // Negation rewrites the top value in place.
        top[-1] = static_cast<uint8_t>(tri_not(static_cast<tri>(top[-1])));
        break;
      case insn::all:
      case insn::any: {
        const tri decisive = i.kind == insn::all ? tri::f : tri::t;
        tri r = tri_not(decisive);
        // Pops `arity` values: a decisive value wins whatever else is seen, an unknown wins over
        // the identity, and the pop order does not matter.
        for (uint32_t k = 0; k < i.arity; ++k) {
          const tri v = static_cast<tri>(*--top);
          if (v == decisive)
            r = decisive;
          else if (v == tri::unknown && r != decisive)
            r = tri::unknown;
        }
        *top++ = static_cast<uint8_t>(r);
        break;
      }
    }
  }
  // Every piece leaves exactly one value, so the result is the only entry left at the bottom of
  // the stack.
  return static_cast<tri>(stack[0]);
}

// Counts UTF-8 code points before `offset` by skipping continuation bytes (10xxxxxx), so the caret
// lines up under multibyte characters.
std::size_t display_column(std::string_view text, std::size_t offset) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return column;
}

}  // namespace

std::string describe_where_error(std::string_view expression, const where_error& error) {
  // A long expression is quoted around the fault only: the line under it
  // must stay readable, and the expression may be a whole generated file.
  constexpr std::size_t kQuoteBefore = 60, kQuoteAfter = 60;
  // The window spans up to 60 bytes on each side of the fault, then widens to code-point
  // boundaries, so no character is cut. For example, an offset of 100 starts the window at byte 40
  // and shows a leading "...".
  std::size_t begin = 0, end = expression.size();
  const std::size_t at = std::min(error.offset, expression.size());
  if (at > kQuoteBefore) begin = at - kQuoteBefore;
  if (end - at > kQuoteAfter) end = at + kQuoteAfter;
  while (begin > 0 && (static_cast<unsigned char>(expression[begin]) & 0xC0) == 0x80) --begin;
  while (end < expression.size() && (static_cast<unsigned char>(expression[end]) & 0xC0) == 0x80) ++end;
  const std::string_view part = expression.substr(begin, end - begin);
  const std::string lead = begin > 0 ? "..." : "";
  std::string shown = lead;
  // Control bytes are shown as spaces, so a tab or newline cannot shift or break the caret line.
  for (const char c : part) shown += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  if (end < expression.size()) shown += "...";
  // The caret column is the ellipsis width plus the code points from the window start to the
  // fault. The column in the message is 1-based over the whole expression.
  const std::size_t caret = lead.size() + display_column(part, at - begin);
  return "--where: " + error.message + " (column " +
         std::to_string(display_column(expression, error.offset) + 1) + ")\n  " + shown + "\n  " +
         std::string(caret, ' ') + "^";
}

namespace {

// A decimal number as significant digits and the place of its point:
// "-12.50e1" -> {"125", 3}; zero -> {"", 0}.
std::pair<std::string, long> decimal_digits(std::string_view text) {
  // The sign is dropped, and a failed exponent parse leaves the exponent at 0. Only real literals
  // reach this function, never hex.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  long exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    const std::string_view digits = text.substr(e + 1);
    std::from_chars(digits.data() + (digits.starts_with('+') ? 1 : 0), digits.data() + digits.size(),
                    exponent);
    text = text.substr(0, e);
  }
  std::string digits;
  long point = 0;
  bool after_point = false;
  for (const char c : text) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    digits += c;
    if (!after_point) ++point;
  }
  // `point` counts the digits before the point, shifted by the exponent; removing leading zeros
  // moves it left.
  point += exponent;
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<long>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Zero in any spelling becomes {"", 0}, so "0.0" and "0e5" compare equal to "0".
  if (digits.empty()) point = 0;
  return {digits, point};
}

}  // namespace

where_filter::where_filter() = default;
where_filter::~where_filter() = default;

std::unique_ptr<where_filter> where_filter::compile(std::string_view expression,
                                                    std::span<const event_shape> shapes,
                                                    const name_selection& selected,
                                                    where_error& error) {
  // Parse errors come back through `error` with a null result; lexer errors from the parser's
  // constructor land in the same catch.
  std::unique_ptr<where_filter> f(new where_filter());
  try {
    parser p(expression, f->nodes_);
    f->root_ = p.parse();
  } catch (const parse_failure& e) {
    error = e.error;
    return nullptr;
  }
  // A float literal with more digits than a 64-bit float keeps compares as
  // the nearest float, which can decide a test the other way: say so.
  for (const node& n : f->nodes_) {
    for (const operand* o : {&n.a, &n.b}) {
      if (o->kind != operand::number || o->value.type != value_type::real) continue;
      char shortest[32];
      const auto r = std::to_chars(shortest, shortest + sizeof shortest, o->value.d);
      const std::string_view literal = expression.substr(o->offset, o->length);
      if (decimal_digits(literal) != decimal_digits({shortest, r.ptr}))
        f->warnings_.push_back("--where: " + std::string(literal) + " is not a 64-bit float; it is compared as " +
                               std::string(shortest, r.ptr));
    }
  }
  // The filter keeps its own copy of the shapes; `check_record` appends more as unsampled types
  // appear.
  f->shapes_.assign(shapes.begin(), shapes.end());
  // Every field must be one of some selected event type, and never ambiguous in one.
  std::vector<uint32_t> scratch;
  for (const node& n : f->nodes_) {
    for (const operand* o : {&n.a, &n.b}) {
      if (o->kind != operand::field || (n.kind == node::truthy && o == &n.b)) continue;
      bool somewhere = false;
      for (const event_shape& shape : shapes) {
        // Only selected shapes count; when `selected` converts to false, every shape does.
        if (selected && !selected(shape.event_name)) continue;
        std::vector<std::string> candidates;
        const found r = resolve(shape, o->text, scratch, &candidates);
        // Ambiguity in any one selected shape is an error, even when other shapes resolve the path
        // uniquely.
        if (r == found::ambiguous) {
          std::string list;
          for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
          error = {o->offset,
                   "'" + o->text + "' is ambiguous in " + shape.event_name + ": " + list};
          return nullptr;
        }
        somewhere = somewhere || r == found::one;
      }
      // A field must resolve in at least one selected shape. Where it is absent, its tests become
      // unknown at specialisation.
      if (!somewhere) {
        error = {o->offset, "no selected event type has a field '" + o->text + "'"};
        return nullptr;
      }
    }
  }
  return f;
}

// Specialises the tree for one event type. `by_name_` owns the result, and `by_pointer_` only
// borrows it.
where_filter::program& where_filter::compile_for(std::string_view name, const event_shape* shape,
                                                 bool known_name) {
  auto p = std::make_unique<program>();
  // The owned copy gives a NUL-terminated name for fnmatch and the `==` test, which a
  // `string_view` does not promise.
  std::string owned(name);
  specialiser s{nodes_, known_name ? owned.c_str() : nullptr, shape, *p, {}};
  piece result = s.run(root_);
  // Only true selects an event: a program that can never be true needs no
  // record. (Without a shape the fields' tests are unknowns that a record
  // may still turn into values, so the type's first record decides.)
  if (shape != nullptr && !result.constant && (result.can & bit(tri::t)) == 0)
    result = s.constant(tri::f);
  p->constant = result.constant;
  p->value = result.value;
  p->code = std::move(result.code);
  p->max_stack = stack_need(p->code);
  // Records whose printed value count differs from this number take the slow path in
  // `check_record`.
  p->expected_fields = shape ? shape->fields.size() : 0;
  // Unnamed events share one program, kept apart from the named ones.
  if (!known_name) {
    unnamed_ = std::move(p);
    return *unnamed_;
  }
  // Assigning here destroys any earlier program under that name; `check_record` repoints the
  // `by_pointer_` entries that still held it.
  auto& slot = by_name_[owned];
  slot = std::move(p);
  return *slot;
}

where_filter::program& where_filter::program_for(const walk_event& ev) {
  // The name pointer is the fast key, and a new pointer falls back to the name string before
  // compiling.
  if (ev.name == nullptr) return unnamed_ ? *unnamed_ : compile_for({}, nullptr, false);
  if (auto it = by_pointer_.find(ev.name); it != by_pointer_.end()) return *it->second;
  program* p = nullptr;
  if (auto it = by_name_.find(ev.name); it != by_name_.end()) {
    p = it->second.get();
  } else {
    const std::string_view name(ev.name);
    const auto shape = std::find_if(shapes_.begin(), shapes_.end(),
                                    [&](const event_shape& s) { return s.event_name == name; });
    if (shape != shapes_.end()) {
      p = &compile_for(name, &*shape, true);
    } else if (ev.descriptor != nullptr) {
      // A type the sample did not show: compiled without fields for events
      // that do not decode; its first record supplies the shape.
      p = &compile_for(name, nullptr, true);
      // An unsampled type with a descriptor waits for its first record's shape, unless the
      // fieldless program is already a definite t or f.
      if (!p->constant || p->value == tri::unknown) p->shape_pending = true;
    } else {
      // Without a descriptor, no record can be decoded, so its field tests stay unknown.
      p = &compile_for(name, nullptr, true);
    }
  }
  by_pointer_.emplace(ev.name, p);
  return *p;
}

where_filter::verdict where_filter::check(const walk_event& ev) {
  program& p = program_for(ev);
  // A definite constant answers now; a pending shape must see a record first, even when the
  // program is constant.
  if (p.constant && !p.shape_pending) return p.value == tri::t ? verdict::yes : verdict::no;
  // A record is requested only when the program reads fields (or waits for a shape) and the event
  // has a descriptor to decode it.
  if ((p.needs_record || p.shape_pending) && ev.descriptor != nullptr) return verdict::needs_record;
  // Otherwise fields count as missing: ts and id tests decide, and field tests make unknown, which
  // is never a yes.
  return evaluate(p, ev, {}, false, stack_) == tri::t ? verdict::yes : verdict::no;
}

bool where_filter::check_record(const walk_event& ev, const void* record) {
  program* p = &program_for(ev);
  // With nothing to decode, the event is judged as in `check`, with fields unknown.
  if (record == nullptr || ev.descriptor == nullptr)
    return evaluate(*p, ev, {}, false, stack_) == tri::t;
  // Fast path: print the plain values and use the cached program, but only when the count matches
  // the sample's layout.
  if (!p->shape_pending) {
    values_.clear();
    ev.descriptor->print(record, &values_.printer());
    if (values_.ok() && values_.values().size() == p->expected_fields)
      return evaluate(*p, ev, values_.values(), true, stack_) == tri::t;
  }
  // The record printed differently from its type's sample (or there was no
  // sample): read it with its paths and specialise for this record's shape.
  fields_.clear();
  // Slow path: print with paths, so the record's own shape can be built from them.
  ev.descriptor->print(record, &fields_.printer());
  // A record that fails to print is judged with its fields unknown.
  if (!fields_.ok()) return evaluate(*p, ev, {}, false, stack_) == tri::t;
  std::vector<field_value> vs;
  vs.reserve(fields_.fields().size());
  for (const field& f : fields_.fields()) vs.push_back(f.value);
  const std::string name(ev.name);
  const event_shape shape = shape_of(name, fields_.fields());
  // The first record of an unsampled type fixes the shape: it is stored and compiled once, and
  // later records find the new program by name or pointer.
  if (p->shape_pending) {  // keep it: later records of the type use the fast path
    shapes_.push_back(shape);
    p = &compile_for(name, &shapes_.back(), true);
    by_pointer_[ev.name] = p;
    // Other pointers of the same name still hold the old program: drop them.
    for (auto& [pointer, prog] : by_pointer_)
      if (pointer != ev.name && std::string_view(pointer) == name) prog = p;
    return evaluate(*p, ev, vs, true, stack_) == tri::t;
  }
  // Otherwise a one-off program is specialised for this record's layout and discarded, leaving the
  // type's cached program in place.
  program once;
  specialiser s{nodes_, ev.name, &shape, once, {}};
  piece result = s.run(root_);
  once.constant = result.constant;
  once.value = result.value;
  once.code = std::move(result.code);
  once.max_stack = stack_need(once.code);
  return evaluate(once, ev, vs, true, stack_) == tri::t;
}

bool where_filter::matches(trace_walker& walker, const walk_event& ev, void*& record) {
  // `record` is null unless a decode happened; after a decode it holds the walker's result, which
  // may itself be null, so the caller can reuse it.
  record = nullptr;
  switch (check(ev)) {
    case verdict::yes:
      return true;
    case verdict::no:
      return false;
    case verdict::needs_record:
      break;
  }
  record = walker.decode(ev);
  return check_record(ev, record);
}

}  // namespace svt
