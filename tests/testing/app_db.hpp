#pragma once
// A migrated app.db in a private folder, and a way to run fixture SQL on it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/schema/migrations.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::testing {

class AppDb {
 public:
  AppDb() {
    auto opened = database::open_database_in(dir.path());
    if (!opened) std::abort();
    db = std::make_shared<database::Database>(std::move(opened->connection));
  }
  // Runs fixture SQL; a failure fails the test.
  void exec(const std::string& sql) {
    auto conn = db->lock();
    auto r = (*conn)->execute(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  }
  // The first column of the first row as text ("<none>" without a row, "<null>" for NULL).
  std::string scalar(const std::string& sql) {
    auto conn = db->lock();
    auto stmt = (*conn)->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0).value_or("<null>");
  }

  TempDir dir;
  database::SharedDatabase db;
};

}  // namespace velmar::testing
