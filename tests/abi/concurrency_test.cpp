// Both libraries used from several threads at once, the way a parallel host
// uses them: each thread has its own iterators over the same trace bytes,
// while the logger and the clock of each library are shared. Meant to run
// under ThreadSanitizer (the tsan preset); without it, it still checks that
// every thread sees exactly the single-threaded result.
//
// Each test loads private copies of the libraries, so that first-use paths
// (installing the default logger, setting the clock's origin) happen here,
// concurrently, and not in whichever test ran first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/event_host.hpp"
#include "support/library.hpp"

namespace {

using sv::test::counting_allocator;
using sv::test::loaded_library;
using sv::test::recording_printer;

constexpr int kThreads = 4;
constexpr int kRounds = 3;

// Names from both catalogues, one that neither knows, and a payload long
// enough for any record (extra bytes are not read).
constexpr const char* kNames[] = {
    "/pipeline/acquired_output",       "/stream_controller/fragment_received",
    "/stream_sockets/send_gather",     "/tcp_network/sent",
    "/media_track/frame_produced",     "/stream_flow/encode",
    "/audio_stream/frame_produced",    "/audio_encoder_opus/encoded",
    "/nobody/knows_this_event",
};
constexpr uint32_t kUnassignedId = 77;

struct entry {
  bool assignment;
  uint32_t id;
  const char* name;  // assignments
  uint64_t timestamp;
  std::vector<uint8_t> payload;
};

// Every name assigned, events of each, events of an id never assigned (each
// logs), and one id rebound to another name (logs too).
std::vector<entry> make_trace() {
  std::vector<entry> t;
  const uint32_t count = sizeof kNames / sizeof kNames[0];
  for (uint32_t id = 0; id < count; ++id) t.push_back({true, id, kNames[id], 0, {}});
  uint64_t ts = 1000;
  for (int round = 0; round < 40; ++round) {
    for (uint32_t id = 0; id < count; ++id) {
      std::vector<uint8_t> payload(512);
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + id * 7 + round);
      t.push_back({false, id, nullptr, ts += 10, std::move(payload)});
    }
    t.push_back({false, kUnassignedId, nullptr, ts += 10, std::vector<uint8_t>(8, 1)});
    if (round == 20) t.push_back({true, 0, kNames[4], 0, {}});
  }
  return t;
}

// A buffer source over shared, read-only entries; its position is its own.
struct shared_source {
  const std::vector<entry>* entries;
  std::size_t next = 0;

  sv_buffer_source as_source() {
    return {this,
            [](void* p) { return self(p).next < self(p).entries->size(); },
            [](void* p, sv_id_assignment* out) {
              const entry& e = (*self(p).entries)[self(p).next];
              if (!e.assignment) return false;
              out->id = e.id;
              out->name = e.name;
              ++self(p).next;
              return true;
            },
            [](void* p, sv_event_entry* out) {
              const entry& e = (*self(p).entries)[self(p).next];
              if (e.assignment) return false;
              out->id = e.id;
              out->timestamp = e.timestamp;
              out->data = e.payload.data();
              out->size = static_cast<uint32_t>(e.payload.size());
              ++self(p).next;
              return true;
            },
            [](void*) {}};
  }
  static shared_source& self(void* p) { return *static_cast<shared_source*>(p); }
};

// Walks the whole trace with one library: the text of every event (name,
// timestamp, record or "-"), as one string.
std::string walk(const loaded_library& lib, const std::vector<entry>& trace) {
  shared_source source{&trace};
  const sv_buffer_source s = source.as_source();
  sv_iterator_interface it{};
  lib.sv_buffer_iterator_create(&s, &it);
  lib.zizarurar_register_events(it.object, it.type_name(it.object));
  counting_allocator allocator;
  const sv_event_allocator a = allocator.as_allocator();
  std::string text;
  while (it.advance(it.object)) {
    const char* name = it.event_name(it.object);
    text += name ? name : "(unknown)";
    text += ' ' + std::to_string(it.event_timestamp(it.object)) + ' ';
    const sv_event_descriptor* d = it.event_descriptor(it.object);
    void* record = d ? d->decode(it.object, &a) : nullptr;
    if (record != nullptr) {
      recording_printer printer;
      const sv_event_printer p = printer.as_printer();
      d->print(record, &p);
      d->release(record, &a);
      text += printer.text;
    } else {
      text += '-';
    }
    text += '\n';
  }
  it.destroy(it.object);
  return text;
}

// Private copies of both libraries, loaded for one test.
class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("sv_concurrency_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    for (const char* path : {SV_CORE_LIBRARY_PATH, SV_MODULE_LIBRARY_PATH}) {
      const auto copy = dir_ / std::filesystem::path(path).filename();
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      libs_.push_back(std::make_unique<loaded_library>(copy.c_str()));
    }
  }
  void TearDown() override {
    libs_.clear();
    std::filesystem::remove_all(dir_);
  }

  // Runs kThreads threads, all released at once, each doing kRounds walks of
  // the trace with every library; returns each walk's text.
  std::vector<std::string> run_threads(const std::vector<entry>& trace) {
    std::vector<std::string> results(kThreads * kRounds * libs_.size());
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        int64_t last = 0;
        for (int round = 0; round < kRounds; ++round) {
          for (std::size_t l = 0; l < libs_.size(); ++l) {
            const int64_t now = libs_[l]->sv_get_timestamp();  // the shared clock, too
            if (l == 0) {
              EXPECT_GE(now, last);
              last = now;
            }
            results[(t * kRounds + round) * libs_.size() + l] = walk(*libs_[l], trace);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return results;
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<loaded_library>> libs_;
};

// A host logger shared by every iterator of both libraries.
struct counting_logger {
  std::atomic<int> messages{0};
  std::atomic<int> unknown_ids{0};
  sv_logger logger{this, &counting_logger::log, nullptr};
  static void log(void* self, const sv_log_message* m) {
    auto& c = *static_cast<counting_logger*>(self);
    c.messages.fetch_add(1, std::memory_order_relaxed);
    if (std::string(m->message).find("unknown id") != std::string::npos)
      c.unknown_ids.fetch_add(1, std::memory_order_relaxed);
  }
};

TEST_F(Concurrency, IteratorsOfBothLibrariesInManyThreadsGiveTheSingleThreadedResult) {
  const std::vector<entry> trace = make_trace();
  counting_logger logger;
  for (auto& lib : libs_) lib->sv_set_logger(&logger.logger);

  std::vector<std::string> expected;
  for (auto& lib : libs_) expected.push_back(walk(*lib, trace));
  const int messages_per_walk = logger.messages.load() / static_cast<int>(libs_.size());
  ASSERT_GT(logger.unknown_ids.load(), 0);
  ASSERT_GT(messages_per_walk, logger.unknown_ids.load() / static_cast<int>(libs_.size()));  // the rebinding
  for (const std::string& text : expected) ASSERT_NE(text.find("{\""), std::string::npos);  // records printed

  logger.messages = 0;
  const std::vector<std::string> results = run_threads(trace);
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], expected[i % libs_.size()]) << "walk " << i;
  EXPECT_EQ(logger.messages.load(),
            messages_per_walk * kThreads * kRounds * static_cast<int>(libs_.size()));
  for (auto& lib : libs_) lib->sv_set_logger(nullptr);
}

TEST_F(Concurrency, TheDefaultLoggerAndTheClockServeConcurrentFirstUse) {
  // No logger installed in these fresh copies: the first iterators, made in
  // several threads at once, install the default one, which writes to stderr
  // and reads the clock. Its lines go to a file here.
  const std::vector<entry> trace = make_trace();
  const std::string log_path = (dir_ / "stderr").string();
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* log_file = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log_file, nullptr);
  ::dup2(::fileno(log_file), 2);
  const std::vector<std::string> results = run_threads(trace);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(log_file);

  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], results[i % libs_.size()]);
  std::ifstream in(log_path);
  int lines = 0, unknown = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_NE(line.find("[error/buffer_iterator]: "), std::string::npos) << line;
    if (line.find("unknown id: 77") != std::string::npos) ++unknown;
  }
  // Every walk logs one line per event of the unassigned id, plus the rebinding.
  const int walks = kThreads * kRounds * static_cast<int>(libs_.size());
  EXPECT_EQ(unknown, walks * 40);
  EXPECT_EQ(lines, walks * 41);
}

}  // namespace
