// The timeline rules table: its lookups by event name agree with the table,
// and docs/timeline.md shows the table the code has.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/views/timeline_rules.hpp"

namespace svt {
namespace {

// A name is skipped only when it repeats the one just before, so an event whose rules sit together
// appears once, in table order.
std::vector<std::string> events_in_table_order() {
  std::vector<std::string> out;
  for (const timeline_rule& r : timeline_rules())
    if (out.empty() || out.back() != r.event) out.emplace_back(r.event);
  return out;
}

// Every event's slice is its rules, in table order, and what the lookups say
// of it follows from those rules; names near a known one match nothing.
TEST(TimelineRules, LookupsByEventNameAgreeWithTheTable) {
  const auto all = timeline_rules();
  for (const std::string& event : events_in_table_order()) {
    std::vector<const timeline_rule*> expected;
    for (const timeline_rule& r : all)
      if (r.event == event) expected.push_back(&r);
    const auto found = timeline_rules_for(event);
    ASSERT_EQ(found.size(), expected.size()) << event;
    bool reads_all = false, reads_traffic = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Addresses are compared, so the lookup must return the table's own entries in table order,
      // not copies.
      EXPECT_EQ(&found[i], expected[i]) << event << " rule " << i;
      // The event-level answer for each flag must be the OR of its rules' answers, as checked
      // after the loop.
      reads_all |= reads_fields(found[i], true);
      reads_traffic |= reads_fields(found[i], false);
      if (opens_or_closes(found[i].action)) {
        // For each rule that opens or closes a span, its span kind must index the kinds list at
        // the rule's own name.
        EXPECT_EQ(timeline_span_kinds()[span_kind_of(found[i])], found[i].name) << event;
      }
    }
    EXPECT_EQ(timeline_reads_fields(event, true), reads_all) << event;
    EXPECT_EQ(timeline_reads_fields(event, false), reads_traffic) << event;
  }
  // Near misses are tested: empty, a prefix, a trailing slash, a missing leading slash, upper case
  // and an unknown name. A lookup matches only the exact name.
  for (const char* other : {"", "/", "/pipeline/", "/pipeline/acquired", "/pipeline/acquired_output/",
                            "pipeline/acquired_output", "/PIPELINE/ACQUIRED_OUTPUT", "/zzz/last"}) {
    EXPECT_TRUE(timeline_rules_for(other).empty()) << other;
    EXPECT_FALSE(timeline_reads_fields(other, true)) << other;
  }
  // Span kinds are the span rules' names, each once.
  const auto kinds = timeline_span_kinds();
  // The set drops duplicates, so equal sizes mean no kind repeats.
  EXPECT_EQ(std::set<std::string_view>(kinds.begin(), kinds.end()).size(), kinds.size());
  for (std::size_t a = 0; a < kRuleActions; ++a) EXPECT_FALSE(info_of(static_cast<rule_action>(a)).name.empty());
}

// A row of the page's table: event, actions (expanded: "counter ×3" is three),
// entity kinds.
struct doc_row {
  // A multiset, because one event can have the same action several times.
  std::multiset<std::string> actions;
  std::set<std::string> entities;
};

// Only spaces are trimmed. An all-space string gives an empty one.
std::string trim(std::string s) {
  const auto a = s.find_first_not_of(' ');
  const auto b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Empty items are kept and at least one item is always returned. For example, "a,,b" gives "a",
// "", "b".
std::vector<std::string> split(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  std::string item;
  for (const char c : text) {
    if (separators.find(c) != std::string::npos) {
      out.push_back(trim(item));
      item.clear();
    } else {
      item += c;
    }
  }
  out.push_back(trim(item));
  return out;
}

std::map<std::string, doc_row> rows_of_page() {
  std::ifstream in(std::string(SVT_SOURCE_DIR) + "/docs/timeline.md");
  std::map<std::string, doc_row> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    // The table starts after its header row, and its first line not starting with '|' ends it.
    // Lines before the header are skipped whatever they hold.
    if (line.rfind("| event | action |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    // The leading '|' is dropped so that cells[0] is the event. A trailing '|' adds an empty cell
    // past the three used.
    const auto cells = split(line.substr(1), "|");
    if (cells.size() < 3) continue;
    doc_row& row = rows[cells[0]];
    // Accepts one word, optionally followed by " ×N". Any other action text is stored as
    // "unreadable: …", which can never match the code's row, so the test fails.
    static const std::regex times(R"((\w+)(?: ×(\d+))?)");
    for (const std::string& a : split(cells[1], ",;")) {
      std::smatch m;
      if (!std::regex_match(a, m, times)) {
        row.actions.insert("unreadable: " + a);
        continue;
      }
      // For example, "counter ×3" inserts counter three times, matching one entry per rule on the
      // code side.
      const int n = m[2].matched ? std::stoi(m[2].str()) : 1;
      for (int i = 0; i < n; ++i) row.actions.insert(m[1].str());
    }
    for (const std::string& e : split(cells[2], ",")) row.entities.insert(e);
  }
  return rows;
}

TEST(TimelineRules, ThePageShowsTheTableOfTheCode) {
  const auto rows = rows_of_page();
  ASSERT_FALSE(rows.empty()) << "no rule table found in docs/timeline.md";
  std::map<std::string, doc_row> code;
  for (const timeline_rule& r : timeline_rules()) {
    // Rules of one event merge into one row, and each rule adds its action once.
    doc_row& row = code[std::string(r.event)];
    row.actions.insert(std::string(info_of(r.action).name));
    row.entities.insert(std::string(r.entity->kind));
  }
  for (const auto& [event, row] : code) {
    const auto it = rows.find(event);
    if (it == rows.end()) {
      ADD_FAILURE() << event << ": in the table, not on the page";
      continue;
    }
    EXPECT_EQ(it->second.actions, row.actions) << event;
    EXPECT_EQ(it->second.entities, row.entities) << event;
  }
  // Both directions are checked: each event of the code must be on the page, and each page row
  // must be in the code.
  for (const auto& [event, row] : rows)
    EXPECT_TRUE(code.count(event)) << event << ": on the page, not in the table";
}

}  // namespace
}  // namespace svt
