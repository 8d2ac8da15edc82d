// walk::for_each_decoded: the events of a walk decoded, captured and printed
// (on the workers when there are several), handed to the command in trace
// order on the walk's thread. A record whose fields were captured gets its
// text from the capture (field_capture::render), not from a second print,
// compact when the command asks.
#include <any>
#include <atomic>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

#include "tools/record/printer.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// Numbers the calls of for_each_decoded, for the answers kept in name_info.
std::atomic<uint64_t> g_decoded_calls{0};

// Whether `options` wants the fields of events named `name`: asked once per
// name and call, as the answer depends on the name alone.
bool wants_fields(const walk::decoded_options& options, uint64_t call, name_info& name, const char* text) {
  if (!options.wants_fields) return true;
  if (name.wanted_in != call) {
    name.wanted = options.wants_fields(text);
    name.wanted_in = call;
  }
  return name.wanted;
}

// What a worker hands over of each selected event: everything that does not
// depend on the events before it. The record's text lies in the chunk's
// block, its fields' texts in `paths`. The payload of an event that did not
// decode (which outputs show as hex) is copied into `payloads` when the
// entry it lies in is not kept with the chunk (the one-thread tail reads
// from the walk's own window, which has moved on by the time the chunk is
// laid out).
struct shipped_event {
  walk_event event;                 // `name` is the worker's
  const name_info* name = nullptr;  // the worker's
  std::size_t text_begin = 0, text_size = 0;
  std::size_t payload_begin = SIZE_MAX;  // in `payloads`, when the payload was copied
  uint32_t fields_begin = 0, fields_count = 0;
  decode_outcome outcome = decode_outcome::decoded;
  bool has_fields = false, fields_ok = true;
  bool compact = false;  // the text was rendered compact
};
// The fields are shipped as the consumer reads them, so it adopts them in
// place: copying them again on the consumer's thread, the one every event
// passes through, cost a fifth of its time. A field's texts are either the
// worker's capture's own, which last as long as the worker (the whole walk:
// workers are joined only after the last chunk is consumed), or copied into
// the chunk's `paths`; those views are set in end(), once `paths` no longer
// grows (`placing` says where each one's texts lie until then).
struct placed_texts {
  uint32_t field = 0, path_at = 0, path_size = 0, column_size = 0;  // the column follows the path
};
struct shipped_chunk {
  std::vector<shipped_event> events;
  std::vector<field> fields;
  std::vector<placed_texts> placing;
  std::string paths;
  std::vector<uint8_t> payloads;
  bool placed = false;  // the views into `paths` are set
  std::unique_ptr<walk::event_tally> tally;  // the command's, when it has one
};

// A worker: decodes each event, captures its fields and prints its record.
class ship_body final : public chunk_body {
 public:
  ship_body(const walk& owner, const walk::decoded_options& options, uint64_t call)
      : owner_(owner), options_(options), call_(call) {}

  void begin(render_block& out) override {
    if (!out.state.has_value()) out.state = std::make_shared<shipped_chunk>();
    chunk_ = std::any_cast<std::shared_ptr<shipped_chunk>&>(out.state).get();
    if (options_.make_tally) {
      if (!chunk_->tally) chunk_->tally = options_.make_tally();
      chunk_->tally->clear();
    }
    chunk_->events.clear();
    chunk_->fields.clear();
    chunk_->placing.clear();
    chunk_->paths.clear();
    chunk_->placed = false;
    chunk_->payloads.clear();
  }

  void event(walk_view& v, render_block& out) override {
    shipped_event& e = chunk_->events.emplace_back();
    e.event = v.event();
    e.name = &v.name();
    const bool wanted = wants_fields(options_, call_, v.name(), e.event.name);
    const field_capture* fields = wanted ? v.fields() : nullptr;
    e.outcome = v.outcome();
    if (e.outcome != decode_outcome::decoded) {
      if (!out.entries_kept) {
        e.payload_begin = chunk_->payloads.size();
        chunk_->payloads.insert(chunk_->payloads.end(), e.event.data, e.event.data + e.event.size);
      }
      tally(e, v.name(), fields, {});
      return;
    }
    if (fields != nullptr) {
      e.has_fields = true;
      e.fields_ok = fields->ok();
      e.fields_begin = static_cast<uint32_t>(chunk_->fields.size());
    }
    if (fields != nullptr && options_.ship_fields) {
      e.fields_count = static_cast<uint32_t>(fields->fields().size());
      const bool lasting = fields->texts_last();
      for (const field& f : fields->fields()) {
        field& g = chunk_->fields.emplace_back(f);
        if (!lasting) {
          const auto path_at = static_cast<uint32_t>(chunk_->paths.size());
          chunk_->placing.push_back(placed_texts{static_cast<uint32_t>(chunk_->fields.size() - 1), path_at,
                                                 static_cast<uint32_t>(f.path.size()),
                                                 static_cast<uint32_t>(f.column.size())});
          chunk_->paths.append(f.path).append(f.column);
          g.path = g.column = {};  // until end(): the capture's texts change with its next record
        }
      }
    }
    if (options_.text) {
      e.text_begin = out.size();
      if (!render_captured(fields, options_.compact, out, e.compact)) v.print(make_printer(out));
      e.text_size = out.size() - e.text_begin;
    }
    tally(e, v.name(), fields, out.view().substr(e.text_begin, e.text_size));
  }

  // The command's tally takes the event with its record's text as this
  // chunk holds it (a view for this call only: the block may move). The
  // walk's start is read only here: a chunk with an event was split after
  // it was set.
  void tally(const shipped_event& e, name_info& name, const field_capture* fields, std::string_view text) {
    if (chunk_->tally)
      chunk_->tally->add(walk::decoded_event{&e.event, &name, e.outcome, fields, text, e.compact},
                         owner_.first_timestamp());
  }

  void end(render_block&) override {
    const std::string_view paths = chunk_->paths;
    for (const placed_texts& p : chunk_->placing) {
      field& f = chunk_->fields[p.field];
      f.path = paths.substr(p.path_at, p.path_size);
      f.column = paths.substr(p.path_at + p.path_size, p.column_size);
    }
    chunk_->placed = true;
  }

 private:
  const walk& owner_;
  const walk::decoded_options& options_;
  const uint64_t call_;
  shipped_chunk* chunk_ = nullptr;
};

}  // namespace

void walk::for_each_decoded(output* out, const decoded_options& options,
                            const std::function<void(const decoded_event& event)>& body) {
  const uint64_t call = ++g_decoded_calls;
  if (!parallel()) {
    format_table formats;
    text_block text;  // the record's text, as the workers print it
    text.formats = &formats;
    const sv_event_printer printer = make_printer(text);
    for_each(out, [&] {
      const bool wanted = wants_fields(options, call, name(), event().name);
      const field_capture* captured = wanted ? fields() : nullptr;
      text.clear();
      bool compact = false;
      const bool later = options.text && options.text_later && captured != nullptr && captured->renders();
      if (options.text && !later && outcome() == decode_outcome::decoded &&
          !render_captured(captured, options.compact, text, compact))
        print(printer);
      if (text.failed()) throw std::bad_alloc();  // it could not grow
      body(decoded_event{&event(), &name(), outcome(), captured, text.view(), compact, later});
    });
    return;
  }
  field_capture adopted;
  for_each_chunk(
      out, [&] { return std::make_unique<ship_body>(*this, options, call); },
      [&](rendered_chunk& chunk) {
        const auto& shipped = *std::any_cast<const std::shared_ptr<shipped_chunk>&>(chunk.block->state);
        if (!shipped.placed) throw std::logic_error("a chunk's fields were handed over unfinished");
        if (shipped.tally && options.take_tally) options.take_tally(*shipped.tally);
        const std::string_view text = chunk.text();
        const std::span<const field> fields = shipped.fields;
        for (const shipped_event& e : shipped.events) {
          chunk.say_through(e.event.offset);  // the libraries' lines come where they would
          walk_event ev = e.event;
          name_info& name = name_for(*e.name);
          ev.name = name.known ? name.text.data() : nullptr;
          ev.iterator = nullptr;  // the worker's, gone
          if (e.payload_begin != SIZE_MAX) ev.data = shipped.payloads.data() + e.payload_begin;
          const field_capture* captured = nullptr;
          if (e.has_fields) {
            adopted.adopt(fields.subspan(e.fields_begin, e.fields_count), e.fields_ok);
            captured = &adopted;
          }
          body(decoded_event{&ev, &name, e.outcome, captured, text.substr(e.text_begin, e.text_size), e.compact});
          if (out != nullptr && !out->maybe_flush()) return false;
        }
        return true;
      });
}

}  // namespace svt
