/*
 * Tests the buffer iterator over a scripted fake source. Each advance asks has_more, then tries
 * read_event before read_id_assignment, and keeps going until an event arrives or the source runs
 * dry. Assignments bind ids to names, and names are matched to descriptors registered earlier.
 * Unknown, reassigned, unstorable and null-named ids are reported through the logger captured at
 * creation, not dropped silently. The tests also check how the id tables grow, the raw-data
 * accessor, the order of steps in destroy, and that every failed creation leaves an interface
 * whose functions still work on a null object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/buffer/iterator.hpp"
#include "lib/common/alloc.hpp"
#include "support/fake_source.hpp"
#include "support/recording_logger.hpp"

namespace {

using namespace sv::test;
using testing::ElementsAre;
using testing::EndsWith;

const sv_event_descriptor alpha{"/group/alpha", nullptr, nullptr, nullptr};
const sv_event_descriptor beta{"/group/beta", nullptr, nullptr, nullptr};

std::string pointer_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// One iterator over a scripted source, logging to a recording host logger.
class Iterator : public testing::Test {
 protected:
  // The host logger is installed only while create runs; the iterator keeps using it afterwards
  // (see KeepsTheLoggerItCapturedAtCreation).
  void start(std::vector<entry> script) {
    source.entries = std::move(script);
    scoped_logger use(&host.logger);
    const sv_buffer_source s = source.as_source();
    sv_buffer_iterator_create(&s, &it);
  }
  // Tests that destroy the iterator themselves set destroy to null, so it is not destroyed twice
  // here.
  void TearDown() override {
    if (it.destroy != nullptr) it.destroy(it.object);
  }
  sv::buffer_iterator& object() { return *sv::as_iterator(it.object); }
  // Copies the current payload; null data, as between events, gives an empty vector.
  std::vector<uint8_t> payload() {
    const void* data = nullptr;
    uint32_t size = 0;
    sv_buffer_iterator_get_raw_data(it.object, &data, &size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    return bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{};
  }
  void expect_between_events() {
    EXPECT_EQ(it.event_name(it.object), nullptr);
    EXPECT_EQ(it.event_timestamp(it.object), 0u);
    EXPECT_EQ(it.event_descriptor(it.object), nullptr);
    EXPECT_TRUE(payload().empty());
  }

  recording_logger host;
  fake_source source;
  sv_iterator_interface it{};
};

TEST_F(Iterator, EmptySourceReadsNothing) {
  start({});
  EXPECT_EQ(std::string(it.type_name(nullptr)), "buffer");
  EXPECT_FALSE(it.advance(it.object));
  // One has_more answered false ends the walk without any read.
  EXPECT_THAT(source.calls, ElementsAre("has_more"));
  expect_between_events();
}

TEST_F(Iterator, AsksHasMoreBeforeEveryReadAndTriesEventsFirst) {
  start({assign{5, "/x"}, event{5, 9, {1}}});
  ASSERT_TRUE(it.advance(it.object));
  // read_event fails on the assignment, the assignment is read, and the next loop reads the event:
  // an assignment is read only when no event is next.
  EXPECT_THAT(source.calls, ElementsAre("has_more", "read_event", "read_id_assignment", "has_more",
                                        "read_event"));
}

TEST_F(Iterator, EventOfARegisteredNameCarriesItsDescriptor) {
  static const char assigned[] = "/group/alpha";  // same text, different pointer
  start({assign{5, assigned}, event{5, 1234, {1, 2, 3}}});
  sv_buffer_iterator_register_event(it.object, &alpha);
  ASSERT_TRUE(it.advance(it.object));
  // Compared by pointer: a name with a registered descriptor is reported as the descriptor's own
  // string, not the assigned one.
  EXPECT_EQ(it.event_name(it.object), alpha.name);  // the descriptor's own text
  EXPECT_EQ(it.event_descriptor(it.object), &alpha);
  EXPECT_EQ(it.event_timestamp(it.object), 1234u);
  EXPECT_THAT(payload(), ElementsAre(1, 2, 3));
  EXPECT_FALSE(it.advance(it.object));
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(Iterator, EventOfAnUnregisteredNameIsNamedButHasNoDescriptor) {
  static const char name[] = "/group/unknown";
  start({assign{5, name}, event{5, 1, {7}}});
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(it.event_name(it.object), name);
  EXPECT_EQ(it.event_descriptor(it.object), nullptr);
  EXPECT_TRUE(host.messages.empty());
}

// Id 7 is never assigned, so the event has no name or descriptor, but its timestamp and payload
// still arrive, with one error-severity message.
TEST_F(Iterator, EventWithAnUnboundIdIsReportedAndStillDelivered) {
  start({event{7, 99, {4, 5}}});
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(it.event_name(it.object), nullptr);
  EXPECT_EQ(it.event_descriptor(it.object), nullptr);
  EXPECT_EQ(it.event_timestamp(it.object), 99u);
  EXPECT_THAT(payload(), ElementsAre(4, 5));
  ASSERT_EQ(host.messages.size(), 1u);
  const logged& m = host.messages[0];
  EXPECT_EQ(m.severity, 3);
  EXPECT_EQ(m.tag, "buffer_iterator");
  EXPECT_THAT(m.file, EndsWith("lib/buffer/iterator.cpp"));
  EXPECT_EQ(m.function, "buffer_advance");
  EXPECT_EQ(m.line, 129);
  EXPECT_EQ(m.message, "got data for an event with an unknown id: 7");
}

TEST_F(Iterator, ReassignedIdIsReportedAndRebound) {
  // The second assignment of id 3 replaces the first binding, and the old name appears in the
  // message.
  start({assign{3, "/a"}, assign{3, "/group/alpha"}, event{3, 1, {1}}});
  sv_buffer_iterator_register_event(it.object, &alpha);
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_STREQ(it.event_name(it.object), "/group/alpha");
  EXPECT_EQ(it.event_descriptor(it.object), &alpha);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].function, "buffer_advance");
  EXPECT_EQ(host.messages[0].line, 141);
  EXPECT_EQ(host.messages[0].message,
            "got event id 3 for the '/group/alpha' event, but the id was already assigned to '/a'");
}

TEST_F(Iterator, IdTablesGrowToTwiceOrToTheIdAndNotOnEvents) {
  struct growth_case {
    uint32_t id;
    uint32_t capacity;
  };
  // Worked cases from the default capacity 64: id 100 doubles it to 128, id 1000 exceeds a
  // doubling and takes 1001, and id 63 fits without growth.
  for (auto c : {growth_case{100, 128}, growth_case{1000, 1001}, growth_case{63, 64}}) {
    // The event's id is never assigned, so it must not grow either table; this makes advance
    // succeed without changing their capacity.
    fake_source s({assign{c.id, "/x"}, event{c.id + 5000, 1, {1}}});
    const sv_buffer_source src = s.as_source();
    sv_iterator_interface local;
    scoped_logger use(&host.logger);
    sv_buffer_iterator_create(&src, &local);
    ASSERT_TRUE(local.advance(local.object));
    const sv::buffer_iterator& obj = *sv::as_iterator(local.object);
    EXPECT_EQ(obj.names_by_id.capacity, c.capacity) << c.id;
    EXPECT_EQ(obj.descriptors_by_id.capacity, c.capacity) << c.id;
    for (uint32_t i = 0; i < c.capacity; ++i) {
      const void* name = static_cast<void* const*>(obj.names_by_id.items)[i];
      // Only the assigned id's slot holds a name; every slot added by growth is null.
      ASSERT_EQ(name != nullptr, i == c.id) << i;
    }
    local.destroy(local.object);
  }
}

TEST_F(Iterator, UnstorableIdIsDroppedWithAMessageAndTheWalkGoesOn) {
  // Id 2^32 - 1 needs a table of 2^32 slots, which 32-bit sizes cannot hold.
  start({assign{UINT32_MAX, "/huge"}, assign{2, "/group/alpha"}, event{UINT32_MAX, 1, {1}},
         event{2, 2, {2}}});
  sv_buffer_iterator_register_event(it.object, &alpha);
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(it.event_name(it.object), nullptr);
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(it.event_descriptor(it.object), &alpha);
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_THAT(host.messages[0].message, testing::HasSubstr("cannot bind event id 4294967295 to '/huge'"));
  EXPECT_EQ(host.messages[1].message, "got data for an event with an unknown id: 4294967295");
  // The refused bind leaves the table at its default capacity instead of growing it partway.
  EXPECT_EQ(object().names_by_id.capacity, 64u);
}

TEST_F(Iterator, NullNameInAnAssignmentIsDroppedWithAMessage) {
  // The null-named reassignment is ignored, so id 4 keeps "/named".
  start({assign{4, "/named"}, assign{4, nullptr}, event{4, 1, {1}}});
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_STREQ(it.event_name(it.object), "/named");
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_THAT(host.messages[0].message, testing::HasSubstr("null name"));
}

TEST_F(Iterator, RegistrationReachesOnlyLaterAssignments) {
  start({assign{1, "/group/alpha"}, event{1, 1, {1}}, assign{1, "/group/alpha"}, event{1, 2, {2}}});
  ASSERT_TRUE(it.advance(it.object));
  sv_buffer_iterator_register_event(it.object, &alpha);
  // Registering does not rebind assignments already read, nor the current event; only the second
  // assignment of id 1 picks up alpha.
  EXPECT_EQ(it.event_descriptor(it.object), nullptr);
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(it.event_descriptor(it.object), &alpha);
}

TEST_F(Iterator, RegisteringANameAgainLogsBothAddressesAndKeepsTheNewOne) {
  start({});
  const sv_event_descriptor host_alpha{"/group/alpha", nullptr, nullptr, nullptr};
  sv_buffer_iterator_register_event(it.object, &host_alpha);
  sv_buffer_iterator_register_event(it.object, &beta);
  EXPECT_TRUE(host.messages.empty());
  // Replacing a registration logs both addresses, even when the same descriptor is registered
  // again.
  sv_buffer_iterator_register_event(it.object, &alpha);
  sv_buffer_iterator_register_event(it.object, &alpha);
  EXPECT_EQ(it.find_descriptor(it.object, "/group/alpha"), &alpha);
  EXPECT_EQ(it.find_descriptor(it.object, "/group/beta"), &beta);
  // Lookup matches whole names only: a prefix of a registered name finds nothing.
  EXPECT_EQ(it.find_descriptor(it.object, "/group"), nullptr);
  ASSERT_EQ(host.messages.size(), 2u);
  const logged& m = host.messages[0];
  EXPECT_EQ(m.function, "sv_buffer_iterator_register_event");
  EXPECT_EQ(m.line, 70);
  EXPECT_THAT(m.file, EndsWith("lib/buffer/iterator.cpp"));
  EXPECT_EQ(m.message, "attempting to register event '/group/alpha' with data " + pointer_text(&alpha) +
                           ", previously registered with " + pointer_text(&host_alpha));
  EXPECT_EQ(host.messages[1].message, "attempting to register event '/group/alpha' with data " +
                                          pointer_text(&alpha) + ", previously registered with " +
                                          pointer_text(&alpha));
}

TEST_F(Iterator, RawDataFillsOnlyThePointersGiven) {
  start({assign{1, "/x"}, event{1, 1, {9, 8}}});
  ASSERT_TRUE(it.advance(it.object));
  // Null output pointers are skipped; each non-null one is filled on its own.
  sv_buffer_iterator_get_raw_data(it.object, nullptr, nullptr);
  uint32_t size = 0;
  sv_buffer_iterator_get_raw_data(it.object, nullptr, &size);
  EXPECT_EQ(size, 2u);
  const void* data = nullptr;
  sv_buffer_iterator_get_raw_data(it.object, &data, nullptr);
  EXPECT_NE(data, nullptr);
}

TEST_F(Iterator, AdvanceThatFindsOnlyAssignmentsLeavesNoCurrentEvent) {
  start({assign{1, "/x"}, event{1, 5, {1}}, assign{2, "/y"}, assign{3, "/z"}});
  ASSERT_TRUE(it.advance(it.object));
  // This advance consumes both trailing assignments, finds no event and clears the current one.
  EXPECT_FALSE(it.advance(it.object));
  expect_between_events();
  EXPECT_FALSE(it.advance(it.object));  // exhausted stays exhausted
}

TEST_F(Iterator, KeepsTheLoggerItCapturedAtCreation) {
  start({event{1, 1, {1}}});
  recording_logger later;
  // Installed after creation, this logger never receives the iterator's messages.
  scoped_logger use(&later.logger);
  ASSERT_TRUE(it.advance(it.object));
  EXPECT_EQ(host.messages.size(), 1u);
  EXPECT_TRUE(later.messages.empty());
}

// The source is disposed exactly once, before anything of the iterator is
// freed: a dispose that still looks into the registry must find it intact.
TEST_F(Iterator, DestroyDisposesFirstAndOnce) {
  struct probe {
    fake_source* source;
    sv_iterator_interface* it;
    const sv_event_descriptor* seen;
  } p{&source, &it, nullptr};
  start({});
  sv_buffer_iterator_register_event(it.object, &alpha);
  // Replaces the source callbacks the iterator holds, so destroy calls this probe instead of the
  // fake's dispose.
  object().source.user_data = &p;
  object().source.dispose = [](void* user) {
    auto& q = *static_cast<probe*>(user);
    // The lookup during dispose must still find alpha, which shows the registry is freed only
    // after dispose.
    q.seen = q.it->find_descriptor(q.it->object, "/group/alpha");
    fake_source::dispose(q.source);
  };
  it.destroy(it.object);
  // Stops TearDown from destroying it again.
  it.destroy = nullptr;
  EXPECT_EQ(p.seen, &alpha);
  EXPECT_EQ(source.disposed, 1);
}

// Every allocation of create can fail; none may leave a half-built iterator,
// a leak, or an interface that crashes the host.
TEST_F(Iterator, CreationFailureGivesAnEmptyExhaustedIterator) {
  scoped_logger use(&host.logger);
  // Request n is made to fail on each pass; once n reaches the number of requests create made,
  // nothing failed, creation succeeded and the loop ends.
  for (long n = 0;; ++n) {
    fake_source s({event{1, 1, {1}}});
    const sv_buffer_source src = s.as_source();
    sv_iterator_interface failed{};
    sv::mem::fail_request(n);
    sv_buffer_iterator_create(&src, &failed);
    const long requests = sv::mem::requests_seen();
    sv::mem::fail_request(-1);
    if (n >= requests) {  // every allocation point has been made to fail
      ASSERT_NE(failed.object, nullptr);
      failed.destroy(failed.object);
      break;
    }
    // Every failed creation gives a null object; the calls below check that each function accepts
    // it.
    EXPECT_EQ(failed.object, nullptr) << n;
    EXPECT_STREQ(failed.type_name(failed.object), "buffer");
    EXPECT_FALSE(failed.advance(failed.object));
    EXPECT_EQ(failed.event_name(failed.object), nullptr);
    EXPECT_EQ(failed.find_descriptor(failed.object, "/x"), nullptr);
    sv_buffer_iterator_register_event(failed.object, &alpha);
    sv_buffer_iterator_get_raw_data(failed.object, nullptr, nullptr);
    failed.destroy(failed.object);
    // A failed creation never touches the source.
    EXPECT_TRUE(s.calls.empty());
  }
  EXPECT_FALSE(host.messages.empty());
  EXPECT_EQ(host.messages.back().message, "cannot create a buffer iterator: out of memory");
}

TEST_F(Iterator, UnusableSourcesGiveAnEmptyIteratorAndAMessage) {
  scoped_logger use(&host.logger);
  sv_buffer_source missing_read = source.as_source();
  missing_read.read_event = nullptr;
  for (const sv_buffer_source* s : {static_cast<const sv_buffer_source*>(nullptr),
                                    static_cast<const sv_buffer_source*>(&missing_read)}) {
    sv_iterator_interface made{};
    sv_buffer_iterator_create(s, &made);
    EXPECT_EQ(made.object, nullptr);
    EXPECT_FALSE(made.advance(made.object));
    made.destroy(made.object);
  }
  // A null interface cannot be filled, so only a message results; it is the third of the three
  // counted below.
  sv_buffer_iterator_create(&missing_read, nullptr);  // nothing to fill: logged, no crash
  ASSERT_EQ(host.messages.size(), 3u);
  EXPECT_EQ(host.messages[0].message,
            "cannot create a buffer iterator: the buffer source lacks a callback");
  EXPECT_TRUE(source.calls.empty());
}

}  // namespace
