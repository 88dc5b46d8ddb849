/*
 * Pins the code, the user-facing text and the diagnostic form of the application's error values,
 * then checks that a lock poisoned by an exception turns into one of them.
 */
#include "database/app_error.hpp"

#include <gtest/gtest.h>

namespace velmar::database {
namespace {

TEST(AppError, EveryVariantHasItsCodeAndDisplayText) {
  struct Case {
    AppError error;
    const char* code;
    const char* display;
    const char* debug;
  };
  // The display text puts a prefix for the kind before the detail, except for custom errors, which
  // show their message alone. The SQLite number 1 appears just in the diagnostic form. A poisoned
  // lock is a custom error with a fixed message, hence its INTERNAL code.
  const Case cases[] = {
      {AppError::io(support::IoError{std::error_code(2, std::generic_category()), ""}), "IO_ERROR",
       "IO 错误: No such file or directory (os error 2)",
       R"x(Io(Os { code: 2, kind: NotFound, message: "No such file or directory (os error 2)" }))x"},
      {AppError::database({1, "no such table: x"}), "DATABASE_ERROR", "数据库错误: no such table: x",
       R"x(Database(SqliteFailure(1, "no such table: x")))x"},
      {AppError::json({"missing field `code`"}), "JSON_ERROR", "JSON 解析错误: missing field `code`",
       R"x(Json("missing field `code`"))x"},
      {AppError::not_found("本机一次性密码服务"), "NOT_FOUND", "未找到: 本机一次性密码服务",
       R"x(NotFound("本机一次性密码服务"))x"},
      {AppError::invalid_input("设备 ID 不能为空"), "INVALID_INPUT", "参数无效: 设备 ID 不能为空",
       R"x(InvalidInput("设备 ID 不能为空"))x"},
      {AppError::custom("数据库版本过高"), "INTERNAL", "数据库版本过高", R"x(Custom("数据库版本过高"))x"},
      {AppError::poisoned(), "INTERNAL", "poisoned lock: another task failed inside",
       R"x(Custom("poisoned lock: another task failed inside"))x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(display_message(c.error), c.display);
    EXPECT_EQ(diagnostic_form(c.error), c.debug);
  }
}

TEST(AppError, PoisonedGuardedValueRefusesLaterLocks) {
  support::Guarded<int> value(1);
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
    // The guard is still held at the throw, so unwinding destroys it and leaves the value
    // poisoned. The catch keeps the exception from ending the test.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The lock was released during unwinding, so this call returns with an error and does not wait.
  // The 2 written before the throw cannot be reached through it.
  auto later = value.lock();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(display_message(AppError::poisoned(later.error())), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmar::database
