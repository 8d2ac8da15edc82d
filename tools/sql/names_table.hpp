// The names of --names (tools/support/value_names.hpp) as a table of the
// database that `svtrace load` writes, so that SQL can show words for
// states:
//
//   value_names(event TEXT, field TEXT, value INTEGER, name TEXT,
//               PRIMARY KEY (event, field, value))
//
// Loading with another names file replaces the table's rows; loading without
// one leaves them.
#pragma once

#include <string>

#include "tools/support/value_names.hpp"

struct sqlite3;

namespace svt {

// Writes the table on `db` in a savepoint of its own (inside the load's
// transaction, if one is open); false with `error` set.
bool write_names_table(sqlite3* db, const value_names& names, std::string& error);

}  // namespace svt
