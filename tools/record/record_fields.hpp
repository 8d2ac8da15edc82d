// Typed fields of a decoded record, taken from the library's own print calls.
//
// A library prints a record as JSON through a printf-like callback: literal
// pieces ("{", "\"count\": ", ", ", "[", "]", "}") and one conversion per
// value. field_capture is such a printer that keeps the values with their
// paths instead of the text, so that predicates, timeline mappings and table
// schemas all read the record the way the library describes it, and no
// command needs to know a record's layout.
//
//   {"module": {"pipeline_ptr": 7, "module_index": 3}, "sizes": [10, 20]}
//     path "module.pipeline_ptr"  column "module.pipeline_ptr"  index -1
//     path "module.module_index"  column "module.module_index"  index -1
//     path "sizes[0]"             column "sizes"                index 0
//     path "sizes[1]"             column "sizes"                index 1
//
// How: the structure a piece adds (brackets, keys, elements) depends only on
// the texts of the pieces before it, never on the values. So the capture
// keeps a tree of the piece sequences it has read, keyed by format pointer:
// a node is "these pieces, in this order, since clear()", and holds what its
// last piece produced (the fields' paths, columns, indices and conversions).
// A record of a type seen before walks down the tree one pointer compare per
// call and only takes its values, as typed numbers, from the arguments; no
// text is scanned, formatted or built, and nothing is kept of the walk but
// the node it reached: a node knows its parent, so the pieces of the record
// are that node's way back to its root (render and leaves read them so).
// Records of different types begin with the same pieces ("{" of one library)
// and part after them; told its record's type, the capture starts each type
// at a root of its own, so that the step after a shared piece is the one the
// type took last, not a lookup. A piece the tree has not seen after
// this prefix is read as text once (the structure before it replayed from the
// tree's texts) and becomes a node. Only formats in read-only memory become
// nodes (format_table::learn's test), so a node's text cannot change under
// it; any other piece makes the rest of that record read as text, as every
// piece was before.
//
// Owns:       the capture owns the text behind every field's path and column;
//             both stay valid until the next clear(). The tree (bounded by
//             kMaxNodes) lives as long as the capture.
// Invariants: fields appear in print order; a capture that met a piece it
//             cannot read (an unknown conversion, unbalanced brackets) says so
//             in ok() and keeps the fields read before it. Fields are the same
//             whether the tree or the text produced them. A capture must not
//             outlive the libraries whose pieces it has read (as format_table).
// Threads:    one capture per thread.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sv/buffer.h"
#include "tools/record/conversion.hpp"
#include "tools/record/format_table.hpp"
#include "tools/record/printer.hpp"
#include "tools/support/pointer_map.hpp"

namespace svt {

struct field {
  std::string_view path;    // keys joined by '.', array elements as "[i]"
  std::string_view column;  // the path without array indices
  int32_t index = -1;       // position in the innermost array, -1 outside arrays
  field_value value;
};

// A leaf of a record's JSON text: its path as field_capture spells it
// ("module.pipeline_ptr", "sizes[1]", keys as the text has them, escapes
// and all) and its value's text.
using record_member = std::pair<std::string_view, std::string_view>;

// Reads the leaves of a record's JSON text, in text order. Reads what the
// libraries print (objects, arrays, numbers, null); on anything else it
// stops with the leaves read so far. The members' paths live in the reader
// until its next read; their values are views of the text.
class record_reader {
 public:
  void read(std::string_view text, std::vector<record_member>& out);

 private:
  void skip_space();
  bool take(char c);
  bool string(std::string_view& out);
  bool value(int depth);

  std::string_view text_;
  std::size_t at_ = 0;
  std::string path_, paths_;
  struct leaf {
    std::size_t path_begin, path_size;
    std::string_view value;
  };
  std::vector<leaf> found_;
};

// A leaf of a record as field_capture::leaves tells it: the path, in the
// capture's tree, and where the value's text lies in the record's text.
struct record_leaf {
  std::string_view path;
  uint32_t begin, size;
};

class field_capture {
 public:
  field_capture();
  field_capture(const field_capture&) = delete;
  field_capture& operator=(const field_capture&) = delete;

  // The printer to hand to a descriptor's print. Valid while the capture lives.
  const sv_event_printer& printer() const { return printer_; }

  // Forgets the previous record; call before each print.
  void clear();
  // The same, for a record of the type `type` stands for (its descriptor):
  // each type walks a tree of its own, so that the pieces types share
  // ("{" of one library) do not make every record's next step a lookup.
  void clear(const void* type);
  std::span<const field> fields() const { return adopted_ ? *adopted_ : fields_.view(); }
  // False when the record used a piece this reader does not know.
  bool ok() const { return ok_; }
  // The first field whose path is `path`, or null.
  const field* find(std::string_view path) const;
  // Writes the record's text as the library's print through sink_write
  // writes it, from the captured values, without asking the library again;
  // false (nothing written) when the capture cannot: a piece was read as
  // text, or is not a literal or a lone value conversion, or the fields
  // were adopted. `compact`: without the whitespace between tokens, as
  // append_compact_json would leave the text; false as well when a literal
  // cannot be compacted on its own (it ends in an unfinished escape, or is
  // whitespace alone, which may part two values).
  bool render(text_sink& out, bool compact = false) const;
  // Whether render (not compact) would write the record: the same test,
  // for a caller that renders later, or not at all.
  bool renders() const { return !adopted_ && ok_ && mode_ == mode::tree && nodes_[at_].all_plain; }
  // True when every field's path and column lie in the capture's tree of
  // pieces: they then stay valid (unchanged) for as long as the capture
  // lives, past clear(), so another thread may read them while this one
  // goes on. False for fields read as text, and for adopted ones.
  bool texts_last() const { return !adopted_ && text_fields_ == 0; }
  // The leaves of the record, as record_reader would read them from `text`,
  // the record's text as render (or the library's print) wrote it, found
  // without reading the text's structure: the paths come from the tree, and
  // only the values' texts are looked for in `text`. False (out unspecified)
  // when the capture cannot tell: the conditions of render, or `text` is not
  // the record's. The paths stay valid for as long as the capture lives
  // (past clear()), or as long as a copy of paths_owner() is held; the
  // offsets hold for any copy of `text`. `compact`: `text` is the record's
  // compact text (render's with `compact`).
  bool leaves(std::string_view text, std::vector<record_leaf>& out, bool compact = false) const;
  // The leaves leaves() tells of the record's compact text, for a reader of
  // leaves that never needs the text around them: only the values' texts
  // are rendered, one after another, into `values`, which the call clears
  // first. False (out and `values` unspecified) where leaves() would be,
  // and for a layout of
  // pieces whose compact text leaves() has not yet read once: the reader's
  // check of a layout is made on its text.
  bool value_leaves(text_block& values, std::vector<record_leaf>& out) const;
  // Owns the texts of the tree (the paths leaves() tells): a holder of a
  // copy may keep those paths past the capture's end.
  const std::shared_ptr<const void>& paths_owner() const { return texts_owner_; }
  // Shows fields captured elsewhere (by a worker of a parallel walk) instead
  // of its own, until the next clear(); they are the caller's and must
  // outlive this use.
  void adopt(std::span<const field> fields, bool ok);

 private:
  static void write(void* user_data, const char* format, ...);
  // Every call write's fast path does not take: another child than the
  // hot one, a piece of several values or one that failed, text mode.
  [[gnu::noinline]] void write_rest(const char* format, va_list args);
  struct hot_node;
  // The hot child's one value. Out of line so that write's literal path,
  // most of the calls, saves no registers it does not use.
  [[gnu::noinline]] void take_hot_value(const hot_node& n, va_list args);
  // The nodes of this record's pieces, root excluded, in print order. Valid
  // until the next call.
  std::span<const uint32_t> pieces() const;
  // A piece the tree cannot answer: read as text.
  void take_piece(const char* format, va_list args);
  // The pieces' text loop; values from `args`, or none when `args` is null
  // (a replay, which rebuilds the structure only).
  void read_text(const char* format, va_list args);
  void read_structure(const char* format);
  // Brings the text reader's state to the node the capture is at.
  void replay();
  void take_literal(std::string_view text);
  void enter_key();
  void take_value(field_value value, const conversion& conv);
  void fail() {
    ok_ = false;
    walking_ = false;
  }
  // The rest of the record is read as text.
  void to_text() {
    mode_ = mode::text;
    walking_ = false;
  }
  void reset_reader();

  struct level {
    bool array;
    int32_t index;          // arrays: index of the element being printed
    std::size_t key_begin;  // objects: where the current key starts in path_
    std::size_t path_size;  // size of path_ when this level was entered
    std::size_t column_size;
  };

  // ---- The tree of piece sequences ----
  static constexpr uint32_t kNoNode = UINT32_MAX;
  static constexpr std::size_t kMaxNodes = std::size_t{1} << 17;
  enum class leaves_check : uint8_t { not_yet, same, differ };
  // Never a piece's format (an object of its own, no literal a string
  // merge could share): a node without a hot child matches no call, not
  // even one with a null format.
  static constexpr char kNoFormatMark = 0;
  static constexpr const char* kNoFormat = &kNoFormatMark;
  // What a call at a node reads, apart from the rest of the node, four to
  // a cache line: the step to the child most records take next, with what
  // that child's piece produces when it is a literal or one value. A call
  // then reads the node it is at and, for a value, that value's
  // description; the child is not on the path from one call to the next.
  enum class step : uint8_t {
    literal,  // no value, nothing failed: only the step is taken
    value,    // one value, described here (path, column, index, read)
    other,    // several values, or a piece that failed: write_rest
  };
  struct alignas(16) hot_node {
    const char* hot_format = kNoFormat;  // the child taken last: most records repeat it
    uint32_t hot_child = kNoNode;
    step kind = step::other;  // of the hot child's piece
    value_read read = value_read::int32;  // of the hot child's value (step::value)
    // The hot child's value (step::value), in node_fields_. A value past
    // kMaxHotValue takes write_rest's path instead.
    uint16_t value = 0;
  };
  static_assert(sizeof(hot_node) == 16);
  static constexpr uint32_t kMaxHotValue = UINT16_MAX;
  struct node {
    const char* format = nullptr;  // the piece that led here from the parent
    uint32_t parent = kNoNode;
    uint32_t depth = 0;  // pieces from the root to here
    // Where in piece_lists_ the pieces from the root to here lie, once a
    // record that ended here asked (kNoNode: not yet, or no room).
    mutable uint32_t pieces_at = kNoNode;
    bool failed = false;  // the piece made the record unreadable
    uint32_t fields_begin = 0, fields_count = 0;  // in node_fields_, what this node's piece produced
    compiled_format compiled;  // how the printer writes the piece (render)
    bool plain = false;  // a literal, or one value alone: render can write it
    bool all_plain = true;  // this piece and every one before it are plain (the root: true)
    // The compact form of a literal piece (in texts_): its text without the
    // whitespace outside strings. Whether a byte lies in a string depends
    // on the pieces before it, which the node fixes; values (numbers) never
    // open or close one, nor hold whitespace.
    std::string_view compact;
    bool quoted_after = false;  // the text after this piece is inside a string
    bool all_compact = true;  // every piece up to this one has a compact form (the root: true)
    // Of a record that ends here: whether record_reader reads the same
    // leaves from its text as the capture has (leaves() checks once, with
    // the reader, since the pieces alone fix the record's structure).
    mutable leaves_check leaves_checked = leaves_check::not_yet;
    mutable leaves_check compact_leaves_checked = leaves_check::not_yet;  // the same of its compact text
    // Of a record that ends here: its render plans in plan_heads_, spaced
    // and compact, once a record asked (kNoNode: not yet, or no room).
    mutable uint32_t plan_at[2] = {kNoNode, kNoNode};
  };
  // A record's layout as render writes it, made once per node records end
  // at: runs of literal text (the literal pieces between two values, as
  // one copy) and values, so that rendering a record walks neither the
  // tree nor its pieces. Only layouts whose values are all integers have
  // one: every step then has a known most size.
  struct render_step {
    std::string_view path;  // values: the leaf's path (value_leaves)
    uint32_t at = 0;        // literals: offset in plan_texts_; values: index in fields_
    uint32_t length = 0;    // literals: bytes
    format_kind kind = format_kind::literal;  // literal for a run, else the value's
  };
  struct render_plan {
    uint32_t first = 0, steps = 0;  // in plan_steps_
    uint32_t values = 0;
    uint32_t literal_bytes = 0;
    bool integers = true;  // every value an integer: the plan is used
  };
  // A literal piece's text as render writes it: spaced, or `compact`.
  std::string_view literal_of(const node& n, bool compact) const;
  // The plan of the node the capture is at (spaced or `compact`); null
  // when there is no room for more plans.
  const render_plan* plan(bool compact) const;
  struct node_field {
    std::string_view path, column;  // in texts_
    int32_t index;
    conversion conv;
  };
  // The tree's edges, (parent, piece) -> child, in one open-addressed
  // table: a node after "{" has a child per record type, so records of
  // alternating types look here on most pieces.
  struct edge {
    const char* format = nullptr;  // null: a free slot
    uint32_t parent = 0;
    uint32_t child = kNoNode;
  };
  static std::size_t edge_hash(uint32_t parent, const char* format) {
    return static_cast<std::size_t>(((reinterpret_cast<uintptr_t>(format) ^ (uint64_t{parent} << 40)) *
                                     0x9E3779B97F4A7C15ull) >> 20);
  }
  void add_edge(uint32_t parent, const char* format, uint32_t child);
  uint32_t child_of(uint32_t parent, const char* format);
  // Makes `child` the hot child of `parent`, reached by `format`.
  void set_hot(uint32_t parent, const char* format, uint32_t child);
  void add_node(const char* format, std::size_t fields_before);
  std::string_view keep_text(std::string_view text);

  enum class mode : uint8_t {
    tree,  // at node at_; the text reader's state is that of node live_at_
    text,  // every piece read as text until clear()
  };

  // The record's fields in slots kept from record to record: a value is
  // written into its slot member by member, the slot never first made
  // empty (a vector's emplace_back would value-initialise it, then the
  // capture overwrite every member). add() hands out a slot holding an
  // earlier record's field: its caller writes every member.
  class field_slots {
   public:
    std::size_t size() const { return count_; }
    field& operator[](std::size_t i) { return slots_[i]; }
    const field& operator[](std::size_t i) const { return slots_[i]; }
    field* begin() { return slots_.data(); }
    field* end() { return slots_.data() + count_; }
    std::span<const field> view() const { return {slots_.data(), count_}; }
    void clear() { count_ = 0; }
    field& add() {
      if (count_ == room_) grow();
      return slots_[count_++];
    }

   private:
    void grow() {
      slots_.resize(std::max<std::size_t>(64, 2 * room_));
      room_ = slots_.size();
    }
    std::vector<field> slots_;
    std::size_t count_ = 0;
    std::size_t room_ = 0;  // slots_.size(), kept: the vector's own is a division
  };

  sv_event_printer printer_;
  field_slots fields_;
  std::optional<std::span<const field>> adopted_;
  std::vector<level> levels_;
  std::string path_, column_;  // the path of the value being printed
  std::string arena_;          // texts of fields read as text; views point here
  std::size_t text_fields_ = 0;  // fields of this record whose texts are in arena_
  bool read_as_text_ = false;    // a piece of this record was read as text (take_piece)
  bool in_key_ = false, escaped_ = false;
  std::string key_;
  bool ok_ = true;

  mode mode_ = mode::tree;
  // mode_ is tree and ok_ holds: the one test write's fast path makes.
  // Set by clear(), unset by fail() and to_text(), the only ways out.
  bool walking_ = true;
  uint32_t at_ = 0;  // the node of the pieces read since clear(); a root (depth 0) before any
  // The node whose pieces the text reader has followed: a step down the
  // tree leaves it behind without a store, and a piece read as text after
  // it must first replay the pieces to at_.
  uint32_t live_at_ = 0;
  std::vector<hot_node> hot_;  // by node id, as nodes_
  std::vector<node> nodes_;
  // The pieces of the nodes records ended at, as pieces() tells them: a
  // node's way back from it never changes, so it is walked once per node,
  // not once per record. Bounded by kMaxPieceLists; past it, pieces()
  // walks into pieces_ each time.
  static constexpr std::size_t kMaxPieceLists = std::size_t{1} << 20;
  mutable std::vector<uint32_t> piece_lists_;
  mutable std::vector<uint32_t> pieces_;
  std::vector<node_field> node_fields_;
  // Render plans (plan()): their heads, steps and literal texts, the texts
  // padded at the end by kInlineLiteral bytes so that a short run is
  // copied with one fixed-size move. Bounded (8 MB of steps, 4 MB of
  // texts): a trace of many layouts (arrays of every length) renders the
  // rest piece by piece.
  static constexpr std::size_t kMaxPlanSteps = std::size_t{1} << 18;
  static constexpr std::size_t kMaxPlanTexts = std::size_t{4} << 20;
  mutable std::vector<render_step> plan_steps_;
  mutable std::vector<render_plan> plan_heads_;
  mutable std::string plan_texts_;
  std::vector<edge> edges_ = std::vector<edge>(1024);  // a power of two, at most half full
  std::size_t edge_count_ = 0;
  // The roots of the record types clear(type) has met: node 0 is every
  // other record's, and that of the types past kMaxRoots.
  static constexpr std::size_t kMaxRoots = 4096;
  uint32_t root_of(const void* type);
  void make_room_for_node();
  pointer_map<uint32_t> roots_{kMaxRoots};
  using text_blocks = std::vector<std::unique_ptr<char[]>>;  // blocks of node texts; never move
  std::shared_ptr<text_blocks> texts_ = std::make_shared<text_blocks>();
  std::shared_ptr<const void> texts_owner_ = texts_;
  std::size_t text_room_ = 0;
  char* text_at_ = nullptr;
  std::vector<conversion> piece_convs_;  // of the values the piece being read took
  std::vector<const char*> replay_;      // scratch: pieces from the root to at_
  format_table formats_;                 // says which pieces may become nodes
};

// Writes a captured record's text into `out` from its capture: compact
// when `compact` asks and the capture can (`made_compact` says so), else
// spaced. False, nothing written, when there is no capture or it cannot
// render: the library prints the record then.
inline bool render_captured(const field_capture* fields, bool compact, text_sink& out, bool& made_compact) {
  made_compact = compact && fields != nullptr && fields->render(out, true);
  return made_compact || (fields != nullptr && fields->render(out));
}

}  // namespace svt
