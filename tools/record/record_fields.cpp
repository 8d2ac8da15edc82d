#include "tools/record/record_fields.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "tools/support/json_text.hpp"

namespace svt {

// ---- record_reader ----

namespace {

bool ends_scalar(char c) {
  switch (c) {
    case ',': case ']': case '}': case ' ': case '\n': case '\t': case '\r': return true;
    default: return false;
  }
}

}  // namespace

void record_reader::read(std::string_view text, std::vector<record_member>& out) {
  text_ = text;
  at_ = 0;
  paths_.clear();
  path_.clear();
  found_.clear();
  value(0);
  out.clear();
  for (const auto& [begin, size, v] : found_) out.emplace_back(std::string_view(paths_).substr(begin, size), v);
}

void record_reader::skip_space() {
  while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
    ++at_;
}

bool record_reader::take(char c) {
  skip_space();
  if (at_ < text_.size() && text_[at_] == c) {
    ++at_;
    return true;
  }
  return false;
}

// A quoted string's text without its quotes; false when it does not end.
bool record_reader::string(std::string_view& out) {
  const std::size_t begin = ++at_;
  while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
  if (at_ >= text_.size()) return false;
  out = text_.substr(begin, at_ - begin);
  ++at_;
  return true;
}

bool record_reader::value(int depth) {
  skip_space();
  if (at_ >= text_.size() || depth > 64) return false;
  const std::size_t path_size = path_.size();
  if (text_[at_] == '{') {
    ++at_;
    if (take('}')) return true;
    do {
      skip_space();
      std::string_view key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(key) || !take(':')) return false;
      path_.resize(path_size);
      if (!path_.empty()) path_ += '.';
      path_ += key;
      if (!value(depth + 1)) return false;
    } while (take(','));
    path_.resize(path_size);
    return take('}');
  }
  if (text_[at_] == '[') {
    ++at_;
    if (take(']')) return true;
    std::size_t index = 0;
    do {
      path_.resize(path_size);
      path_ += '[';
      append_number(path_, index++);
      path_ += ']';
      if (!value(depth + 1)) return false;
    } while (take(','));
    path_.resize(path_size);
    return take(']');
  }
  const std::size_t begin = at_;
  if (text_[at_] == '"') {
    std::string_view ignored;
    if (!string(ignored)) return false;
  } else {
    while (at_ < text_.size() && !ends_scalar(text_[at_])) ++at_;
  }
  found_.push_back({paths_.size(), path_.size(), text_.substr(begin, at_ - begin)});
  paths_ += path_;
  return true;
}

// ---- field_capture ----

field_capture::field_capture() : printer_{this, &field_capture::write} {
  arena_.reserve(4096);
  nodes_.emplace_back();  // the root: nothing read yet
  hot_.emplace_back();
}

void field_capture::reset_reader() {
  levels_.clear();
  path_.clear();
  column_.clear();
  in_key_ = escaped_ = false;
  key_.clear();
}

void field_capture::clear() {
  fields_.clear();
  adopted_.reset();
  // Only a piece read as text leaves anything in the reader or the arena.
  if (read_as_text_) {
    reset_reader();
    arena_.clear();
    text_fields_ = 0;
    read_as_text_ = false;
  }
  ok_ = true;
  mode_ = mode::tree;
  walking_ = true;
  at_ = 0;
  live_at_ = 0;
}

void field_capture::clear(const void* type) {
  clear();
  if (type == nullptr) return;
  const uint32_t* known = roots_.find(type);  // most types: their home slot
  at_ = live_at_ = known != nullptr ? *known : root_of(type);
}

uint32_t field_capture::root_of(const void* type) {
  try {
    // 0 until the root is made, and for good when it cannot be: the type
    // then shares root 0, slower, with the same fields. Null past kMaxRoots.
    uint32_t* root = roots_.insert(type);
    if (root == nullptr || nodes_.size() >= kMaxNodes) return 0;
    make_room_for_node();
    nodes_.emplace_back();  // as node 0: no parent, no piece, depth 0
    hot_.emplace_back();
    *root = static_cast<uint32_t>(nodes_.size() - 1);
    return *root;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// hot_ and nodes_ grow together, or neither does: hot_ takes the room
// first, so that its push after nodes_'s cannot fail. By doubling, as a
// push would: room for exactly one more copied the whole table on every
// new node, quadratic in a trace of many layouts.
void field_capture::make_room_for_node() {
  if (hot_.size() == hot_.capacity()) hot_.reserve(std::max<std::size_t>(64, 2 * hot_.capacity()));
}

void field_capture::adopt(std::span<const field> fields, bool ok) {
  clear();
  adopted_ = fields;
  if (!ok) fail();
}

const field* field_capture::find(std::string_view path) const {
  for (const field& f : fields())
    if (f.path == path) return &f;
  return nullptr;
}

// The value that follows belongs to member key_ of the object on top.
void field_capture::enter_key() {
  const level& top = levels_.back();
  path_.resize(top.path_size);
  column_.resize(top.column_size);
  if (!path_.empty()) path_ += '.';
  if (!column_.empty()) column_ += '.';
  path_ += key_;
  column_ += key_;
}

// Follows the JSON structure of the literal pieces: brackets open and close
// levels, a quoted text before ':' names the next member, ',' inside an array
// moves to the next element.
void field_capture::take_literal(std::string_view text) {
  // Most literal pieces of a record are one whole key, "name": , without
  // escapes: take it at once instead of byte by byte.
  if (!in_key_ && text.size() >= 4 && text.front() == '"' && text.substr(text.size() - 3) == "\": ") {
    const std::string_view key = text.substr(1, text.size() - 4);
    if (std::none_of(key.begin(), key.end(), [](char c) { return c == '"' || c == '\\'; })) {
      if (!ok_) return;
      if (levels_.empty() || levels_.back().array) return fail();
      key_.assign(key);
      enter_key();
      return;
    }
  }
  for (const char c : text) {
    if (!ok_) return;
    if (in_key_) {
      if (escaped_) {
        key_ += c;
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_key_ = false;
      } else {
        key_ += c;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const bool array = c == '[';
        levels_.push_back(level{array, 0, 0, path_.size(), column_.size()});
        if (array) path_ += "[0]";
        break;
      }
      case '}':
      case ']':
        if (levels_.empty() || levels_.back().array != (c == ']')) return fail();
        path_.resize(levels_.back().path_size);
        column_.resize(levels_.back().column_size);
        levels_.pop_back();
        break;
      case '"':
        if (levels_.empty() || levels_.back().array) return fail();
        in_key_ = true;
        key_.clear();
        break;
      case ':':
        if (levels_.empty() || levels_.back().array) return fail();
        enter_key();
        break;
      case ',':
        if (levels_.empty()) return fail();
        if (level& top = levels_.back(); top.array) {
          ++top.index;
          path_.resize(top.path_size);
          path_ += '[';
          path_ += std::to_string(top.index);
          path_ += ']';
        }
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:  // a literal value or text this reader does not follow
        return fail();
    }
  }
}

void field_capture::take_value(field_value value, const conversion& conv) {
  if (!ok_) return;
  if (levels_.empty()) return fail();
  int32_t index = -1;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (it->array) {
      index = it->index;
      break;
    }
  }
  const char* before = arena_.data();
  const std::size_t before_size = arena_.size();
  const std::size_t path_at = arena_.size();
  arena_ += path_;
  const std::size_t column_at = arena_.size();
  arena_ += column_;
  if (arena_.data() != before) {  // the arena moved: point the fields read as text at it again
    const auto lo = reinterpret_cast<uintptr_t>(before), hi = lo + before_size;
    const auto moved = [&](std::string_view& v) {
      const auto at = reinterpret_cast<uintptr_t>(v.data());
      if (at >= lo && at <= hi && !v.empty()) v = std::string_view(arena_.data() + (at - lo), v.size());
    };
    for (field& f : fields_) {
      moved(f.path);
      moved(f.column);
    }
  }
  fields_.add() = field{std::string_view(arena_.data() + path_at, path_.size()),
                        std::string_view(arena_.data() + column_at, column_.size()), index, value};
  ++text_fields_;
  piece_convs_.push_back(conv);
}

void field_capture::read_text(const char* format, va_list args) {
  const char* p = format;
  while (ok_ && *p != '\0') {
    const char* percent = ::strchrnul(p, '%');
    take_literal(std::string_view(p, static_cast<std::size_t>(percent - p)));
    if (*percent == '\0') break;
    const conversion conv = read_conversion(percent);
    if (conv.kind == conversion_kind::percent) {
      take_literal("%");
    } else if (conv.is_value()) {
      take_value(svt::take_value(conv, args), conv);
    } else {  // the argument list cannot be followed past it
      fail();
      break;
    }
    p = percent + conv.size;
  }
}

// read_text without the values: the pieces of a node chain were all read
// before, their values are in fields_ already.
void field_capture::read_structure(const char* format) {
  const char* p = format;
  while (ok_ && *p != '\0') {
    const char* percent = ::strchrnul(p, '%');
    take_literal(std::string_view(p, static_cast<std::size_t>(percent - p)));
    if (*percent == '\0') break;
    const conversion conv = read_conversion(percent);
    if (conv.kind == conversion_kind::percent) take_literal("%");
    p = percent + conv.size;
  }
}

void field_capture::replay() {
  replay_.clear();
  for (uint32_t n = at_; nodes_[n].depth != 0; n = nodes_[n].parent) replay_.push_back(nodes_[n].format);
  reset_reader();
  for (auto it = replay_.rbegin(); it != replay_.rend(); ++it) read_structure(*it);
  live_at_ = at_;
}

void field_capture::set_hot(uint32_t parent, const char* format, uint32_t child) {
  hot_node& n = hot_[parent];
  const node& c = nodes_[child];
  n.hot_format = format;
  n.hot_child = child;
  // One value whose description the hot node can index; any other goes to write_rest.
  const bool one_value = c.fields_count == 1 && c.fields_begin <= kMaxHotValue;
  n.kind = c.failed || (c.fields_count != 0 && !one_value) ? step::other
           : one_value                                   ? step::value
                                                         : step::literal;
  if (n.kind == step::value) {
    n.value = static_cast<uint16_t>(c.fields_begin);
    n.read = node_fields_[c.fields_begin].conv.read;
  }
}

uint32_t field_capture::child_of(uint32_t parent, const char* format) {
  const std::size_t mask = edges_.size() - 1;
  for (std::size_t i = edge_hash(parent, format) & mask;; i = (i + 1) & mask) {
    const edge& e = edges_[i];
    if (e.format == nullptr) return kNoNode;
    if (e.format == format && e.parent == parent) {
      set_hot(parent, format, e.child);
      return e.child;
    }
  }
}

void field_capture::add_edge(uint32_t parent, const char* format, uint32_t child) {
  if ((edge_count_ + 1) * 2 > edges_.size()) {
    std::vector<edge> bigger(edges_.size() * 2);
    edges_.swap(bigger);
    edge_count_ = 0;
    for (const edge& e : bigger)
      if (e.format != nullptr) add_edge(e.parent, e.format, e.child);
  }
  const std::size_t mask = edges_.size() - 1;
  std::size_t i = edge_hash(parent, format) & mask;
  while (edges_[i].format != nullptr) i = (i + 1) & mask;
  edges_[i] = edge{format, parent, child};
  ++edge_count_;
}

std::string_view field_capture::keep_text(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > text_room_) {
    const std::size_t size = std::max<std::size_t>(std::size_t{16} << 10, text.size());
    texts_->push_back(std::make_unique<char[]>(size));
    text_at_ = texts_->back().get();
    text_room_ = size;
  }
  std::memcpy(text_at_, text.data(), text.size());
  const std::string_view kept(text_at_, text.size());
  text_at_ += text.size();
  text_room_ -= text.size();
  return kept;
}

// The piece just read as text, after node at_, becomes a child of it with
// the fields it produced (from `fields_before` on).
void field_capture::add_node(const char* format, std::size_t fields_before) {
  node n;
  n.format = format;
  n.parent = at_;
  n.fields_begin = static_cast<uint32_t>(node_fields_.size());
  n.fields_count = static_cast<uint32_t>(fields_.size() - fields_before);
  n.failed = !ok_;
  n.depth = nodes_[at_].depth + 1;
  for (std::size_t i = fields_before; i < fields_.size(); ++i) {
    const field& f = fields_[i];
    node_fields_.push_back(node_field{keep_text(f.path), keep_text(f.column), f.index,
                                      piece_convs_[i - fields_before]});
  }
  if (const compiled_format* f = formats_.find(format)) n.compiled = *f;  // learnt by take_piece
  const format_kind k = n.compiled.kind;
  n.plain = k == format_kind::literal || k == format_kind::long_literal
                ? n.fields_count == 0
                : k != format_kind::other && n.fields_count == 1;
  n.all_plain = n.plain && nodes_[at_].all_plain;
  const node& parent = nodes_[at_];
  n.quoted_after = parent.quoted_after;
  n.all_compact = parent.all_compact && n.plain;
  if (n.all_compact && (k == format_kind::literal || k == format_kind::long_literal)) {
    // As append_compact_json walks the whole text: a quote toggles strings,
    // a backslash takes the next byte along, whitespace outside strings goes.
    const std::string_view text(k == format_kind::literal ? formats_.literal_text(n.compiled) : format,
                                n.compiled.length);
    std::string compact;
    bool quoted = n.quoted_after;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        quoted = !quoted;
        compact += c;
      } else if (c == '\\') {
        if (i + 1 == text.size()) {  // escapes the next piece's first byte: not followed
          n.all_compact = false;
          break;
        }
        compact += c;
        compact += text[++i];
      } else if (quoted || static_cast<unsigned char>(c) > ' ') {
        compact += c;
      }
    }
    n.quoted_after = quoted;
    // Whitespace alone may part two values ("%u", " ", "%u"): compacted
    // away, it would make them read as one.
    if (compact.empty() && !text.empty()) n.all_compact = false;
    if (n.all_compact && !compact.empty()) {
      // Padded to kInlineLiteral readable bytes, so that render moves a
      // short one in one fixed-size copy.
      const std::size_t size = compact.size();
      compact.resize(std::max(size, kInlineLiteral), '\0');
      n.compact = keep_text(compact).substr(0, size);
    }
  }
  const auto id = static_cast<uint32_t>(nodes_.size());
  make_room_for_node();
  nodes_.push_back(n);
  hot_.emplace_back();
  add_edge(at_, format, id);
  set_hot(at_, format, id);
  at_ = live_at_ = id;
}

std::span<const uint32_t> field_capture::pieces() const {
  const node& last = nodes_[at_];
  if (last.pieces_at != kNoNode) return {piece_lists_.data() + last.pieces_at, last.depth};
  const bool keep = piece_lists_.size() + last.depth <= kMaxPieceLists;
  std::vector<uint32_t>& into = keep ? piece_lists_ : pieces_;
  if (!keep) into.clear();
  const std::size_t begin = into.size();
  into.resize(begin + last.depth);
  std::size_t i = into.size();
  for (uint32_t n = at_; nodes_[n].depth != 0; n = nodes_[n].parent) into[--i] = n;
  if (keep) last.pieces_at = static_cast<uint32_t>(begin);
  return {into.data() + begin, last.depth};
}

namespace {

bool is_unsigned_kind(format_kind k) {
  return k == format_kind::u8 || k == format_kind::u16 || k == format_kind::u32 || k == format_kind::u64;
}
bool is_signed_kind(format_kind k) { return k == format_kind::i32 || k == format_kind::i64; }

}  // namespace

std::string_view field_capture::literal_of(const node& n, bool compact) const {
  if (compact) return n.compact;
  const compiled_format& f = n.compiled;
  return {f.kind == format_kind::literal ? formats_.literal_text(f) : n.format, f.length};
}

const field_capture::render_plan* field_capture::plan(bool compact) const {
  uint32_t& at = nodes_[at_].plan_at[compact ? 1 : 0];
  if (at != kNoNode) return &plan_heads_[at];
  const std::span<const uint32_t> ids = pieces();
  if (plan_steps_.size() + ids.size() > kMaxPlanSteps || plan_texts_.size() > kMaxPlanTexts) return nullptr;
  render_plan head;
  head.first = static_cast<uint32_t>(plan_steps_.size());
  const std::size_t texts_before = plan_texts_.size();
  // A failed allocation leaves the plans as they were (the padding too,
  // which a shrink and a regrow within the old size restore).
  struct undo {
    const field_capture& self;
    std::size_t steps, texts;
    bool done = false;
    ~undo() {
      if (done) return;
      self.plan_steps_.resize(steps);
      self.plan_texts_.resize(texts, '\0');
    }
  } undo{*this, head.first, texts_before};
  // The padding of the plans before this one is where this one's texts go.
  if (!plan_texts_.empty()) plan_texts_.resize(plan_texts_.size() - kInlineLiteral);
  bool in_run = false;
  std::size_t value = 0;
  for (const uint32_t id : ids) {
    const node& n = nodes_[id];
    const compiled_format& f = n.compiled;
    if (f.kind == format_kind::literal || f.kind == format_kind::long_literal) {
      const std::string_view text = literal_of(n, compact);
      if (text.empty()) continue;
      if (!in_run) {
        plan_steps_.push_back(render_step{{}, static_cast<uint32_t>(plan_texts_.size()), 0, format_kind::literal});
        in_run = true;
      }
      plan_texts_ += text;
      plan_steps_.back().length += static_cast<uint32_t>(text.size());
      head.literal_bytes += static_cast<uint32_t>(text.size());
    } else {
      in_run = false;
      plan_steps_.push_back(
          render_step{node_fields_[nodes_[id].fields_begin].path, static_cast<uint32_t>(value), 0, f.kind});
      ++head.values;
      head.integers = head.integers && (is_unsigned_kind(f.kind) || is_signed_kind(f.kind));
    }
    value += nodes_[id].fields_count;
  }
  plan_texts_.append(kInlineLiteral, '\0');
  head.steps = static_cast<uint32_t>(plan_steps_.size()) - head.first;
  plan_heads_.push_back(head);
  undo.done = true;
  at = static_cast<uint32_t>(plan_heads_.size() - 1);
  return &plan_heads_.back();
}

bool field_capture::render(text_sink& out, bool compact) const {
  if (!renders() || (compact && !nodes_[at_].all_compact)) return false;
  if (const render_plan* p = plan(compact); p != nullptr && p->integers) {
    // One reservation for the whole record: a value takes at most
    // kValueRoom, and a short run's fixed-size move kInlineLiteral.
    if (!out.reserve(p->literal_bytes + std::size_t{p->values} * kValueRoom + kInlineLiteral))
      return true;  // no room: the sink has dropped the text and says so
    char* w = out.p;
    const char* const texts = plan_texts_.data();
    for (const render_step& step : std::span(plan_steps_).subspan(p->first, p->steps)) {
      if (step.kind == format_kind::literal) {
        std::memcpy(w, texts + step.at, step.length <= kInlineLiteral ? kInlineLiteral : step.length);
        w += step.length;
      } else if (is_unsigned_kind(step.kind)) {
        w = write_decimal(w, fields_[step.at].value.u);
      } else {
        w = write_decimal(w, fields_[step.at].value.i);
      }
    }
    out.p = w;
    return true;
  }
  std::size_t value = 0;
  for (const uint32_t id : pieces()) {
    const node& n = nodes_[id];
    const compiled_format& f = n.compiled;
    switch (f.kind) {
      case format_kind::literal:
      case format_kind::long_literal:
        if (compact) {
          // An empty one has no text to copy (it was never kept).
          if (!n.compact.empty() && n.compact.size() <= kInlineLiteral && out.reserve(kInlineLiteral)) {
            std::memcpy(out.p, n.compact.data(), kInlineLiteral);  // kept padded, as the table's copies
            out.p += n.compact.size();
          } else if (!n.compact.empty()) {
            out.append(n.compact.data(), n.compact.size());
          }
        } else if (f.kind == format_kind::literal && out.reserve(kInlineLiteral)) {
          // As sink_write: a fixed-size move of the table's padded copy;
          // only the length counts.
          std::memcpy(out.p, formats_.literal_text(f), kInlineLiteral);
          out.p += f.length;
        } else {
          out.append(f.kind == format_kind::literal ? formats_.literal_text(f) : n.format, f.length);
        }
        break;
      default:
        put_value(out, f.kind, fields_[value].value);
        break;
    }
    value += nodes_[id].fields_count;
  }
  return true;
}

bool field_capture::leaves(std::string_view text, std::vector<record_leaf>& out, bool compact) const {
  if (adopted_ || !ok_ || mode_ != mode::tree || !nodes_[at_].all_plain || nodes_[at_].depth == 0 ||
      text.size() > UINT32_MAX || (compact && !nodes_[at_].all_compact))
    return false;
  out.clear();
  std::size_t at = 0;
  for (const uint32_t id : pieces()) {
    const node& n = nodes_[id];
    const compiled_format& f = n.compiled;
    if (f.kind == format_kind::literal || f.kind == format_kind::long_literal) {
      const std::string_view literal = literal_of(n, compact);
      if (text.size() - at < literal.size() ||
          (!literal.empty() && std::memcmp(text.data() + at, literal.data(), literal.size()) != 0))
        return false;
      at += literal.size();
      continue;
    }
    // A value (render's nodes hold one each): its text runs as the reader's
    // scalar does; the next literal's text must then follow.
    const std::size_t begin = at;
    while (at < text.size() && !ends_scalar(text[at])) ++at;
    if (at == begin || text[begin] == '{' || text[begin] == '[' || text[begin] == '"') return false;
    out.push_back(record_leaf{node_fields_[nodes_[id].fields_begin].path, static_cast<uint32_t>(begin),
                              static_cast<uint32_t>(at - begin)});
  }
  if (at != text.size()) return false;
  // The pieces fix the text's structure and each value is one scalar, so
  // what the reader makes of one record of this sequence of pieces it
  // makes of all: whether its leaves are the capture's is asked once.
  // The compact text is asked apart: without the spaces the reader may
  // read two values as one.
  const node& last = nodes_[at_];
  leaves_check& checked = compact ? last.compact_leaves_checked : last.leaves_checked;
  if (checked == leaves_check::not_yet) {
    record_reader reader;
    std::vector<record_member> read;
    reader.read(text, read);
    const bool same = std::equal(read.begin(), read.end(), out.begin(), out.end(),
                                 [&](const record_member& m, const record_leaf& l) {
                                   return m.first == l.path && m.second == text.substr(l.begin, l.size);
                                 });
    checked = same ? leaves_check::same : leaves_check::differ;
  }
  return checked == leaves_check::same;
}

bool field_capture::value_leaves(text_block& values, std::vector<record_leaf>& out) const {
  if (adopted_ || !ok_ || mode_ != mode::tree || !nodes_[at_].all_plain || !nodes_[at_].all_compact ||
      nodes_[at_].depth == 0 || nodes_[at_].compact_leaves_checked != leaves_check::same)
    return false;
  // The layout's literals and its values' places are what leaves() checked
  // once; per record only the values change, and a value's text is a
  // scalar the reader reads whole (a number, never a bracket, quote or
  // separator), as leaves() asks of each.
  out.clear();
  values.clear();
  if (const render_plan* p = plan(true); p != nullptr && p->integers) {
    // Integers' texts are scalars the reader reads whole: no look at them.
    if (!values.reserve(std::size_t{p->values} * kValueRoom)) return false;
    char* const start = values.p;
    char* w = start;
    for (const render_step& step : std::span(plan_steps_).subspan(p->first, p->steps)) {
      if (step.kind == format_kind::literal) continue;
      char* const begin = w;
      w = is_unsigned_kind(step.kind) ? write_decimal(w, fields_[step.at].value.u)
                                      : write_decimal(w, fields_[step.at].value.i);
      out.push_back(record_leaf{step.path, static_cast<uint32_t>(begin - start), static_cast<uint32_t>(w - begin)});
    }
    values.p = w;
    return values.size() <= UINT32_MAX;
  }
  std::size_t value = 0;
  for (const uint32_t id : pieces()) {
    const compiled_format& f = nodes_[id].compiled;
    if (f.kind != format_kind::literal && f.kind != format_kind::long_literal) {
      const std::size_t begin = values.size();
      put_value(values, f.kind, fields_[value].value);
      const std::string_view text = values.view().substr(begin);
      if (text.empty() || text.front() == '{' || text.front() == '[' || text.front() == '"' ||
          std::any_of(text.begin(), text.end(), ends_scalar))
        return false;
      out.push_back(record_leaf{node_fields_[nodes_[id].fields_begin].path, static_cast<uint32_t>(begin),
                                static_cast<uint32_t>(text.size())});
    }
    value += nodes_[id].fields_count;
  }
  return !values.failed() && values.size() <= UINT32_MAX;
}

void field_capture::take_piece(const char* format, va_list args) {
  piece_convs_.clear();
  read_as_text_ = true;
  if (mode_ == mode::text) return read_text(format, args);
  if (live_at_ != at_) replay();
  const bool keep = nodes_.size() < kMaxNodes && formats_.learn(format) != nullptr;
  const std::size_t before = fields_.size();
  read_text(format, args);
  if (!keep) return to_text();
  try {
    add_node(format, before);
  } catch (const std::bad_alloc&) {
    to_text();  // the fields are whole; only the tree did not grow
  }
}

// A call costs what the printer's does, or less: one line, of the node it
// is at, and the field's store. The node a call reaches is all the next
// call waits for, so nothing else is loaded on that path. Everything else
// is write_rest's, out of line.
void field_capture::write(void* user_data, const char* format, ...) {
  auto& self = *static_cast<field_capture*>(user_data);
  if (self.walking_) [[likely]] {
    // Most records repeat the piece their type took last after this one.
    const hot_node& n = self.hot_[self.at_];
    if (n.hot_format == format) [[likely]] {
      if (n.kind == step::literal) {
        self.at_ = n.hot_child;
        return;
      }
      if (n.kind == step::value) {
        self.at_ = n.hot_child;
        va_list args;
        va_start(args, format);
        self.take_hot_value(n, args);
        va_end(args);
        return;
      }
    }
  }
  va_list args;
  va_start(args, format);
  self.write_rest(format, args);
  va_end(args);
}

void field_capture::take_hot_value(const hot_node& n, va_list args) {
  const field_value v = svt::take_value(n.read, args);
  const node_field& f = node_fields_[n.value];
  // Member by member: a value made in a temporary and copied whole is read
  // back in one wide load right after its narrow stores, which the
  // processor cannot forward (a stall on every value).
  field& out = fields_.add();
  out.path = f.path;
  out.column = f.column;
  out.index = f.index;
  out.value.type = v.type;
  out.value.bits = v.bits;
  out.value.u = v.u;
}

void field_capture::write_rest(const char* format, va_list args) {
  if (!ok_) return;
  if (format == nullptr) return fail();
  if (mode_ == mode::tree) {
    const uint32_t child = hot_[at_].hot_format == format ? hot_[at_].hot_child : child_of(at_, format);
    if (child != kNoNode) [[likely]] {
      const node& n = nodes_[child];
      at_ = child;
      for (uint32_t i = 0; i < n.fields_count; ++i) {
        const node_field& f = node_fields_[n.fields_begin + i];
        field& out = fields_.add();
        out.path = f.path;
        out.column = f.column;
        out.index = f.index;
        const field_value v = svt::take_value(f.conv, args);
        out.value.type = v.type;
        out.value.bits = v.bits;
        out.value.u = v.u;
      }
      if (nodes_[child].failed) fail();
      return;
    }
  }
  take_piece(format, args);
}

}  // namespace svt
