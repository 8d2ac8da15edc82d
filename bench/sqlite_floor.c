/* The floor under `svtrace load`: what SQLite alone needs to insert the rows
 * that a load of a trace wrote.
 *
 *   sqlite_floor SOURCE.db TARGET.db [ROWS_PER_STATEMENT]
 *
 * SOURCE is a database that `svtrace load` made. Every row of its tables is
 * read into memory first (so neither decoding nor reading counts), then
 * TARGET is built the way the loader builds a new database: the same pragmas,
 * the same CREATE statements (taken verbatim from SOURCE), the name index kept
 * up while inserting and the ts index built at the end, all in one
 * transaction, one prepared single-row INSERT per table (bind, step, reset),
 * rows in key order, then COMMIT, close and one fsync of the file. With
 * ROWS_PER_STATEMENT above 1, a multi-row INSERT of that many rows is bound
 * and stepped instead (the rows left at the end go one by one), which is
 * what SQLite needs least per row.
 *
 * Prints one line: rows, the insert phase's wall and CPU seconds, rows/s. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kInteger = 1, kReal, kText, kNull };

struct cell {
  int kind;
  int bytes; /* text */
  union {
    sqlite3_int64 i;
    double d;
    size_t at; /* text: offset in the arena */
  } v;
};

struct table {
  char* name;
  char* create;
  int columns;
  struct cell* cells;
  size_t count, capacity; /* cells */
};

static char* arena;
static size_t arena_size, arena_capacity;

static void die(const char* what, sqlite3* db) {
  fprintf(stderr, "sqlite_floor: %s%s%s\n", what, db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  exit(1);
}

static void* grow(void* p, size_t bytes) {
  void* q = realloc(p, bytes);
  if (q == NULL) die("out of memory", NULL);
  return q;
}

static char* copy(const char* text) {
  char* out = grow(NULL, strlen(text) + 1);
  strcpy(out, text);
  return out;
}

static double now(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void exec(sqlite3* db, const char* sql) {
  char* message = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &message) != SQLITE_OK) {
    fprintf(stderr, "sqlite_floor: %s: %s\n", sql, message ? message : "?");
    exit(1);
  }
}

/* Every row of `t` into memory, in key order. */
static void read_rows(sqlite3* db, struct table* t) {
  char sql[512];
  snprintf(sql, sizeof sql, "SELECT * FROM \"%s\"", t->name);
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &s, NULL) != SQLITE_OK) die("cannot read the source", db);
  t->columns = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (t->count + (size_t)t->columns > t->capacity) {
      t->capacity = t->capacity ? t->capacity * 2 : 4096;
      t->cells = grow(t->cells, t->capacity * sizeof *t->cells);
    }
    for (int c = 0; c < t->columns; ++c) {
      struct cell* x = &t->cells[t->count++];
      x->kind = sqlite3_column_type(s, c);
      x->bytes = 0;
      switch (x->kind) {
        case SQLITE_INTEGER: x->kind = kInteger; x->v.i = sqlite3_column_int64(s, c); break;
        case SQLITE_FLOAT: x->kind = kReal; x->v.d = sqlite3_column_double(s, c); break;
        case SQLITE_NULL: x->kind = kNull; break;
        default: {
          const unsigned char* text = sqlite3_column_text(s, c);
          x->kind = kText;
          x->bytes = sqlite3_column_bytes(s, c);
          if (arena_size + (size_t)x->bytes > arena_capacity) {
            arena_capacity = (arena_capacity + (size_t)x->bytes) * 2;
            arena = grow(arena, arena_capacity);
          }
          memcpy(arena + arena_size, text, (size_t)x->bytes);
          x->v.at = arena_size;
          arena_size += (size_t)x->bytes;
        }
      }
    }
  }
  sqlite3_finalize(s);
}

static sqlite3_stmt* prepare_insert(sqlite3* db, const struct table* t, int rows) {
  char* sql = grow(NULL, strlen(t->name) + 32 + (size_t)rows * ((size_t)t->columns * 2 + 3));
  int n = sprintf(sql, "INSERT INTO \"%s\" VALUES ", t->name);
  for (int r = 0; r < rows; ++r) {
    n += sprintf(sql + n, r ? ",(?" : "(?");
    for (int c = 1; c < t->columns; ++c) n += sprintf(sql + n, ",?");
    n += sprintf(sql + n, ")");
  }
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, NULL) != SQLITE_OK)
    die("cannot prepare an insert", db);
  free(sql);
  return s;
}

/* Rows `per_statement` at a time (one multi-row INSERT), the rest one by one. */
static void insert_rows(sqlite3* db, const struct table* t, int per_statement) {
  const size_t columns = (size_t)t->columns;
  sqlite3_stmt* one = prepare_insert(db, t, 1);
  sqlite3_stmt* many = per_statement > 1 ? prepare_insert(db, t, per_statement) : NULL;
  for (size_t at = 0; at < t->count;) {
    const int batch = many && t->count - at >= columns * (size_t)per_statement;
    sqlite3_stmt* s = batch ? many : one;
    const size_t cells = batch ? columns * (size_t)per_statement : columns;
    for (size_t k = 0; k < cells; ++k) {
      const struct cell* x = &t->cells[at + k];
      const int param = (int)k + 1;
      switch (x->kind) {
        case kInteger: sqlite3_bind_int64(s, param, x->v.i); break;
        case kReal: sqlite3_bind_double(s, param, x->v.d); break;
        case kNull: sqlite3_bind_null(s, param); break;
        default: sqlite3_bind_text(s, param, arena + x->v.at, x->bytes, SQLITE_STATIC);
      }
    }
    if (sqlite3_step(s) != SQLITE_DONE) die("insert failed", db);
    sqlite3_reset(s);
    at += cells;
  }
  sqlite3_finalize(one);
  sqlite3_finalize(many);
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: sqlite_floor SOURCE.db TARGET.db [ROWS_PER_STATEMENT]\n");
    return 2;
  }
  const int per_statement = argc == 4 ? atoi(argv[3]) : 1;
  if (per_statement < 1 || per_statement > 1000) die("rows per statement: 1 to 1000", NULL);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); /* as the loader sets it */
  sqlite3* source = NULL;
  if (sqlite3_open_v2(argv[1], &source, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) die(argv[1], source);

  /* Tables in the order they were created (files, events, then one per
   * event type), and the indexes of events. */
  struct table* tables = NULL;
  size_t table_count = 0;
  char* name_index = NULL;
  char* ts_index = NULL;
  sqlite3_stmt* list = NULL;
  if (sqlite3_prepare_v2(source, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid",
                         -1, &list, NULL) != SQLITE_OK)
    die(argv[1], source);
  while (sqlite3_step(list) == SQLITE_ROW) {
    const char* type = (const char*)sqlite3_column_text(list, 0);
    const char* name = (const char*)sqlite3_column_text(list, 1);
    const char* sql = (const char*)sqlite3_column_text(list, 2);
    if (strcmp(type, "index") == 0) {
      if (strcmp(name, "events:name") == 0) name_index = copy(sql);
      if (strcmp(name, "events:ts") == 0) ts_index = copy(sql);
      continue;
    }
    if (strcmp(type, "table") != 0) continue;
    tables = grow(tables, (table_count + 1) * sizeof *tables);
    memset(&tables[table_count], 0, sizeof *tables);
    tables[table_count].name = copy(name);
    tables[table_count].create = copy(sql);
    ++table_count;
  }
  sqlite3_finalize(list);
  size_t rows = 0;
  for (size_t i = 0; i < table_count; ++i) {
    read_rows(source, &tables[i]);
    rows += tables[i].count / (size_t)(tables[i].columns ? tables[i].columns : 1);
  }
  sqlite3_close(source);

  unlink(argv[2]);
  const double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, NULL) !=
      SQLITE_OK)
    die(argv[2], db);
  exec(db,
       "PRAGMA page_size=16384; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
       " PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-65536;");
  for (size_t i = 0; i < table_count; ++i) exec(db, tables[i].create);
  if (name_index) exec(db, name_index);
  exec(db, "BEGIN");
  for (size_t i = 0; i < table_count; ++i) insert_rows(db, &tables[i], per_statement);
  if (ts_index) exec(db, ts_index);
  exec(db, "COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) die("cannot close the target", db);
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0 || fsync(fd) != 0) die("cannot sync the target", NULL);
  close(fd);
  const double wall = now(CLOCK_MONOTONIC) - wall0, cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  printf("%zu rows %.3f s wall %.3f s CPU %.0f rows/s\n", rows, wall, cpu, (double)rows / wall);
  return 0;
}
