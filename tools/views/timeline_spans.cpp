// The timeline's span book: open spans, their lanes, and how they end.
#include <iterator>

#include "tools/views/timeline_books.hpp"

namespace svt {

// Looks a key up by linear probing from its tag's home bucket; the mask needs a power-of-two table
// size. The probe ends at the first empty bucket, which always exists because open keeps the table
// at most half full. Tags are compared before whole keys. Returns null when the key has no open
// span.
span_book::iterator span_book::find(const span_key& key) {
  const uint32_t tag = tag_of(key);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = home_of(tag);; i = (i + 1) & mask) {
    const bucket& b = table_[i];
    if (b.slot == kNone) return nullptr;
    if (b.tag == tag && slots_[b.slot].key == key) return &slots_[b.slot];
  }
}

// Doubles the table, placing every open span anew.
void span_book::grow() {
  // The empty doubled table is swapped in, and the old buckets are then placed anew by tag alone.
  // Keys are not compared here because entries already in the table are distinct.
  std::vector<bucket> old(table_.size() * 2);
  old.swap(table_);
  --shift_;
  const std::size_t mask = table_.size() - 1;
  for (const bucket& b : old) {
    if (b.slot == kNone) continue;
    std::size_t i = home_of(b.tag);
    while (table_[i].slot != kNone) i = (i + 1) & mask;
    table_[i] = b;
  }
}

// Takes the span out of the table and the age order, and frees its slot.
void span_book::forget(open_span& s) {
  // Deletes by backward shift, not with a tombstone. It first finds the bucket that holds this
  // span's slot, probing from the home of the span's own key.
  const std::size_t mask = table_.size() - 1;
  std::size_t i = home_of(tag_of(s.key));
  while (table_[i].slot != s.slot) i = (i + 1) & mask;
  // Entries after the hole that may not be past their home move into it, so
  // that no probe stops short at the hole.
  for (std::size_t j = (i + 1) & mask; table_[j].slot != kNone; j = (j + 1) & mask) {
    const std::size_t home = home_of(table_[j].tag);
    // Moves entry j into the hole at i when i lies on j's probe path from its home. Example with
    // mask 7 and hole 2: an entry at 4 with home 1 gives 3 >= 2, so it moves and 4 becomes the
    // hole. An entry at 4 with home 3 gives 1 < 2, so it stays.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = bucket{};
  --open_;
  (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
  (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  // The slot's contents are left as they are; open overwrites the whole slot when it reuses it.
  free_.push_back(s.slot);
}

span_book::lane_set& span_book::lanes_of(uint32_t entity, uint16_t kind) {
  // Lanes are grouped per entity index, grown on demand, and found by a linear search over the
  // entity's kinds.
  if (entity >= lanes_.size()) lanes_.resize(entity + 1);
  for (lane_set& s : lanes_[entity])
    if (s.kind == kind) return s;
  return lanes_[entity].emplace_back(lane_set{kind, {}});
}

// The lowest free lane of `kind` on the entity for the span `key`, made when
// all are busy (make_room keeps them to max_lanes).
std::pair<uint16_t, uint32_t> span_book::take_lane(uint32_t entity, uint16_t kind, const span_key& key) {
  lane_set& set = lanes_of(entity, kind);
  for (std::size_t i = 0; i < set.lanes.size(); ++i) {
    if (!set.lanes[i].busy) {
      // A free lane keeps its thread id. The ++opened_ stamp records the order in which lanes were
      // opened, and make_room reads it to pick the oldest.
      set.lanes[i] = lane{set.lanes[i].tid, true, ++opened_, key};
      return {static_cast<uint16_t>(i), set.lanes[i].tid};
    }
  }
  const std::size_t n = set.lanes.size();
  // A new lane takes index n, and its thread comes from the entity table, named by the span kind
  // and the lane index.
  const uint32_t tid = entities_.lane_thread(entity, timeline_span_kinds()[kind], n);
  set.lanes.push_back(lane{tid, true, ++opened_, key});
  return {static_cast<uint16_t>(n), tid};
}

// When every lane of `kind` on the entity is taken, gives up the span that
// opened first, so that an entity's threads stay few.
void span_book::make_room(uint32_t entity, uint16_t kind, const moment& at) {
  lane_set& set = lanes_of(entity, kind);
  // Evicts only when the kind already has max_lanes lanes and every one is busy. Example: with
  // max_lanes 4 and stamps 7, 3, 9, 5, the span in the lane stamped 3 is closed.
  if (set.lanes.size() < env_.options.max_lanes) return;
  const lane* oldest = nullptr;
  for (const lane& l : set.lanes) {
    if (!l.busy) return;
    if (oldest == nullptr || l.opened < oldest->opened) oldest = &l;
  }
  if (!warned_lanes_ && env_.options.warn) {
    env_.options.warn("more than " + std::to_string(env_.options.max_lanes) +
                      " spans of one kind open at once on one entity; the oldest are written as starts "
                      "without an end");
  }
  // The warning is given at most once per book; every eviction still counts.
  warned_lanes_ = true;
  ++env_.counts.evicted;
  close(find(oldest->occupant), span_status::no_end, at, {}, "too many spans of its kind open at once");
}

std::string_view span_book::title_of(const open_span& s) {
  // A kind is its own title: only a state's is made.
  if (s.rule->action != rule_action::transition) return timeline_span_kinds()[s.kind];
  // title_ is shared with unmatched_end. The returned view lasts only until the next title is
  // made.
  title_.clear();
  append_state_title(title_, *s.rule, s.value, env_.options.names);
  return title_;
}

// Keeps an event's record text and leaves in an open span's copies, in
// storage a closed span left when there is some.
void span_book::keep_record(const event_view& record, std::string& data, record_leaves& leaves) {
  // When the kept string is too small, it takes a spare's larger string and leaves list. The old
  // pair ends up in the spare, which is then dropped.
  if (data.capacity() < record.data.size() && !spare_.empty()) {
    data.swap(spare_.back().data);
    leaves.list.swap(spare_.back().leaves);
    spare_.pop_back();
  }
  data.assign(record.data);
  if (record.leaves != nullptr) {
    leaves.list.assign(record.leaves->list.begin(), record.leaves->list.end());
    leaves.owner = record.leaves->owner;
  } else {
    leaves.list.clear();
    leaves.owner.reset();
  }
}

void span_book::recycle(std::string& data, record_leaves& leaves) {
  constexpr std::size_t kMaxSpare = 1024;
  // The owner is always released, so a closed span no longer holds the capture's path texts.
  leaves.owner.reset();
  // Keeps at most 1024 spares. A string whose capacity is no more than an empty string's has
  // nothing worth reusing.
  if (spare_.size() >= kMaxSpare || data.capacity() <= std::string().capacity()) return;
  spare_.push_back(spare_record{std::move(data), std::move(leaves.list)});
}

void span_book::open(const span_key& key, const timeline_rule& rule, uint16_t kind, const timeline_name& name,
                     uint32_t entity, const moment& at, const event_view& record, field_value value, bool keyed) {
  // The global bound on open spans comes first, then the per-entity lane bound. Either may close
  // an older span before this one takes a slot.
  if (open_ >= env_.options.max_open_spans && oldest_ != kNone) {
    if (!warned_spans_ && env_.options.warn) {
      env_.options.warn("more than " + std::to_string(env_.options.max_open_spans) +
                        " spans open at once; the oldest are written as starts without an end");
    }
    warned_spans_ = true;
    ++env_.counts.evicted;
    close(&slots_[oldest_], span_status::no_end, at, {}, "too many spans open at once");
  }
  make_room(entity, kind, at);
  const auto [lane, tid] = take_lane(entity, kind, key);
  uint32_t slot;
  if (free_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    // This may move slots_, so the reference s is taken only after it.
    slots_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  open_span& s = slots_[slot];
  // updates starts at 1 for the opening event, and close_window relies on this.
  s = open_span{&rule, &name, &name, entity, kind, lane, tid, at, at, 1, value, keyed, record.seq, record.seq};
  s.key = key;
  s.slot = slot;
  s.older = newest_;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
  if (env_.options.keep_records) keep_record(record, s.first_data, s.first_leaves);
  // Keeps the table at most half full. Example: with 16 buckets, open_ 7 gives 16, so no growth;
  // open_ 8 gives 18, so the table grows to 32.
  if (2 * (open_ + 1) > table_.size()) grow();
  const uint32_t tag = tag_of(key);
  const std::size_t mask = table_.size() - 1;
  std::size_t i = home_of(tag);
  while (table_[i].slot != kNone) i = (i + 1) & mask;
  table_[i] = bucket{slot, tag};
  ++open_;
}

void span_book::close(iterator it, span_status status, const moment& end, const event_view& last,
                      std::string_view reason, const timeline_rule* closing) {
  open_span& s = *it;
  span_piece p;
  p.status = status;
  p.rule = s.rule;
  // Only a complete span names the rule that closed it. A no-end span also ends at its own begin,
  // so it has zero length.
  p.closing = status == span_status::complete ? closing : nullptr;
  p.entity_index = s.entity;
  if (s.keyed) p.key = s.value;
  p.kind = timeline_span_kinds()[s.kind];
  p.title = title_of(s);
  p.group = s.first_name->group;
  p.group_json = s.first_name->group_json;
  p.entity = entities_.label(s.entity);
  p.shared_entity = entities_.shared(s.entity);
  p.track = {entities_.pid(s.entity), s.tid};
  p.begin = s.begin;
  p.end = status == span_status::complete ? end : s.begin;
  p.first = event_view{s.first_name->name, s.first_data, s.first_name->name_json, nullptr, s.first_seq,
                       leaves_of(s.first_leaves)};
  p.last = last;
  p.updates = s.updates;
  if (s.rule->action == rule_action::transition) p.state = s.value;
  p.reason = reason;
  if (status == span_status::complete) {
    ++env_.counts.spans;
  } else {
    ++env_.counts.unmatched_starts;
  }
  // The piece's views point into the span's kept strings and into title_. The sink therefore gets
  // it before recycle moves those strings and forget frees the slot.
  env_.sink.span(p);
  lane_set& set = lanes_of(s.entity, s.kind);
  if (s.lane < set.lanes.size()) set.lanes[s.lane].busy = false;
  recycle(s.first_data, s.first_leaves);
  recycle(s.last_data, s.last_leaves);
  forget(s);
}

void span_book::extend(open_span& s, const timeline_name& name, const moment& at, const event_view& record) {
  s.last = at;
  s.last_seq = record.seq;
  ++s.updates;
  s.last_name = &name;
  if (env_.options.keep_records) keep_record(record, s.last_data, s.last_leaves);
}

void span_book::close_window(iterator it) {
  // A window keeps its first and last record; one of a single event is both.
  const open_span& s = *it;
  // A window that was never extended has no last copy, so its first record stands for both ends.
  // It ends at the moment of its last extending event.
  const bool one = s.updates == 1;
  const event_view last{s.last_name->name, one ? s.first_data : s.last_data, s.last_name->name_json, nullptr,
                        s.last_seq, leaves_of(one ? s.first_leaves : s.last_leaves)};
  close(it, span_status::complete, s.last, last, {});
}

void span_book::unmatched_end(const timeline_rule& rule, uint16_t kind, const timeline_name& name, uint32_t entity,
                              const moment& at, const event_view& ev, std::string_view reason,
                              std::optional<field_value> state, std::optional<field_value> key) {
  span_piece p;
  p.status = span_status::no_start;
  p.rule = &rule;
  p.entity_index = entity;
  p.key = key;
  p.kind = timeline_span_kinds()[kind];
  if (state) {
    title_.clear();
    append_state_title(title_, rule, *state, env_.options.names);
    p.title = title_;
  } else {
    p.title = p.kind;
  }
  p.group = name.group;
  p.group_json = name.group_json;
  p.entity = entities_.label(entity);
  p.shared_entity = entities_.shared(entity);
  // A span with no start has no lane, so it is drawn on the entity's base track, with zero length
  // at the ending event.
  p.track = entities_.base_track(entity);
  p.begin = p.end = at;
  p.last = ev;
  p.state = state;
  p.reason = reason;
  ++env_.counts.unmatched_ends;
  env_.sink.span(p);
}

void span_book::finish() {
  // Each close calls forget, which moves oldest_ to the next span, so the loop drains every open
  // span from oldest to newest. Windows end complete at their last event; any other span ends as
  // no_end.
  while (oldest_ != kNone) {
    open_span* it = &slots_[oldest_];
    if (it->rule->action == rule_action::window) {
      close_window(it);
    } else {
      close(it, span_status::no_end, it->begin, {}, "no end before the trace ended");
    }
  }
}

}  // namespace svt
