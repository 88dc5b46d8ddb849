// The refusals of unreadable command arguments, byte for byte: the dispatcher's own arguments
// and the fields of the inputs that the commands read themselves.
#include "commands/command_args.hpp"

#include <gtest/gtest.h>

#include "commands/remote_session.hpp"
#include "testing/dispatcher_fixture.hpp"

namespace velmar::commands {
namespace {

using support::Json;

// Gives the refusal table a suite name of its own, while the fixture supplies the dispatcher.
class CommandArgsTest : public testing::DispatcherFixture {};

// Each text names the argument and the command, and the tail after the colon tells what was found
// and what was wanted.
TEST_F(CommandArgsTest, RefusalsOfTheDispatchersArgumentsAndTheInputsFields) {
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  // A readable device code, so that in the cases using it another field is the one at fault.
  const Json code = "123456789";
  // A missing argument and an empty array in place of the arguments end in the same text. Whole
  // numbers are called integer and 1.5 is called number, while -1 fails on its range and not its
  // type. A braced list that is not made of name and value pairs becomes a JSON array, so the
  // inputs starting with code are read by position: six items exceed the five fields, and the 3 in
  // third place is the platform. A null accessPassword or savePassword is refused, not taken as
  // left out.
  const std::vector<Case> cases = {
      {"get_config", Json::object(), "invalid args `key` for command `get_config`: missing required key key"},
      {"get_config", Json::array(), "invalid args `key` for command `get_config`: missing required key key"},
      {"get_config",
       {{"key", nullptr}},
       "invalid args `key` for command `get_config`: invalid type: null, expected a value"},
      {"get_config",
       {{"key", 5}},
       "invalid args `key` for command `get_config`: invalid type: integer, expected a string"},
      {"get_config",
       {{"key", 1.5}},
       "invalid args `key` for command `get_config`: invalid type: number, expected a string"},
      {"set_autostart_enabled",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_autostart_enabled`: invalid type: string, expected a boolean"},
      {"list_remote_session_records",
       {{"limit", -1}},
       "invalid args `limit` for command `list_remote_session_records`: integer out of range for `limit`"},
      {"list_remote_session_records",
       {{"limit", 1.5}},
       "invalid args `limit` for command `list_remote_session_records`: invalid type: number, expected an integer for "
       "`limit`"},
      {"delete_remote_session_records",
       {{"recordIds", "1"}},
       "invalid args `recordIds` for command `delete_remote_session_records`: invalid type: string, expected a "
       "sequence"},
      {"delete_remote_session_records",
       {{"recordIds", Json::array({1, "2"})}},
       "invalid args `recordIds` for command `delete_remote_session_records`: invalid type: string, expected an "
       "integer "
       "for `recordIds`"},
      {"save_remote_service_config",
       {{"input", 5}},
       "invalid args `input` for command `save_remote_service_config`: invalid type: integer, expected a struct"},
      {"save_remote_service_config",
       {{"input", Json::array()}},
       "invalid args `input` for command `save_remote_service_config`: invalid type: array, expected an object for "
       "`input`"},
      {"save_remote_service_config",
       {{"input", {{"controllerEndpoint", "https://a.example"}}}},
       "invalid args `input` for command `save_remote_service_config`: missing field `hostEndpoint`"},
      {"save_remote_service_config",
       {{"input", {{"controllerEndpoint", 1}, {"hostEndpoint", "https://a.example"}}}},
       "invalid args `input` for command `save_remote_service_config`: invalid type: integer, expected a string for "
       "`controllerEndpoint`"},
      {"add_favorite_device",
       {{"input", {{"displayName", "x"}}}},
       "invalid args `input` for command `add_favorite_device`: missing field `deviceCode`"},
      {"add_favorite_device",
       {{"input", {code, "x", nullptr, "", false, "extra"}}},
       "invalid args `input` for command `add_favorite_device`: invalid length 6, expected at most 5 elements"},
      {"add_favorite_device",
       {{"input", {{"deviceCode", 1}, {"displayName", "x"}}}},
       "invalid args `input` for command `add_favorite_device`: invalid type: integer, expected a string for "
       "`deviceCode`"},
      {"add_favorite_device",
       {{"input", {code, "x", 3}}},
       "invalid args `input` for command `add_favorite_device`: invalid type: integer, expected a string for "
       "`platform`"},
      {"add_favorite_device",
       {{"input", {{"deviceCode", code}, {"displayName", "x"}, {"accessPassword", nullptr}}}},
       "invalid args `input` for command `add_favorite_device`: invalid type: null, expected a string for "
       "`accessPassword`"},
      {"add_favorite_device",
       {{"input", {{"deviceCode", code}, {"displayName", "x"}, {"savePassword", nullptr}}}},
       "invalid args `input` for command `add_favorite_device`: invalid type: null, expected a boolean for "
       "`savePassword`"},
      {"update_favorite_device",
       {{"input", {{"deviceCode", code}, {"displayName", "x"}, {"accessPassword", 5}}}},
       "invalid args `input` for command `update_favorite_device`: invalid type: integer, expected a string for "
       "`accessPassword`"},
      {"update_favorite_device",
       {{"input", {{"deviceCode", code}, {"displayName", "x"}, {"clearPassword", 1}}}},
       "invalid args `input` for command `update_favorite_device`: invalid type: integer, expected a boolean for "
       "`clearPassword`"},
      {"set_permanent_access_password",
       {{"input", "x"}},
       "invalid args `input` for command `set_permanent_access_password`: invalid type: string, expected a struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Goes through call, since the whole answer value is compared with a bare JSON string and not
    // with a code and message object.
    auto a = call(c.command, c.args);
    // Without an answer there is nothing to look into, so the test stops here; a mismatch in the
    // checks after it still lets the remaining cases run.
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, Json(c.text));
  }
}

// Runs the input's reader directly, without the dispatcher, so the texts lack the prefix that
// names the command and the argument. The wording differs too: 5 is a number here, where the
// dispatcher's cases say integer.
TEST(CommandArgs, RefusalsOfTheSessionStartsInput) {
  const Json code = "123456789";
  // accessPassword and oneTimePassword name one field, so giving both is a duplicate, and a number
  // under either name is refused. The cases fill in the fields step by step, which shows the order
  // of the missing field checks: accessPassword, deviceCode, mode, clipboardRequested.
  // accessPasswordKind may be left out, but a text outside the three variants is refused. As an
  // array the input needs exactly five items, so two are refused by length.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"x", "invalid type: string, expected struct StartRemoteSessionInput"},
      {5, "invalid type: number, expected struct StartRemoteSessionInput"},
      {Json::array({1, 2}), "invalid length 2, expected 5 elements"},
      {Json::object(), "missing field `accessPassword`"},
      {{{"accessPassword", "1"}, {"oneTimePassword", "2"}}, "duplicate field `accessPassword`"},
      {{{"oneTimePassword", 5}}, "invalid type: number, expected a string"},
      {{{"accessPassword", nullptr}}, "invalid type: null, expected a string"},
      {{{"accessPassword", "123456"}}, "missing field `deviceCode`"},
      {{{"accessPassword", "123456"}, {"deviceCode", 1}}, "invalid type: number, expected a string"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"accessPasswordKind", 3}},
       "invalid type: number, expected a string"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"accessPasswordKind", "other"}},
       "unknown variant `other`, expected one of `one_time`, `permanent`, `manual_approval`"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}}, "missing field `mode`"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"mode", 1}}, "invalid type: number, expected a string"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"mode", "x"}},
       "unknown variant `x`, expected one of `view`, `request_control`, `collaboration`, `full_control`"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"mode", "view"}}, "missing field `clipboardRequested`"},
      {{{"accessPassword", "123456"}, {"deviceCode", code}, {"mode", "view"}, {"clipboardRequested", "yes"}},
       "invalid type: string, expected a boolean"},
      {Json::array({code, "123456", nullptr, "view", "no"}), "invalid type: string, expected a boolean"},
      {Json::array({1, "123456", nullptr, "view", true}), "invalid type: number, expected a string"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input.dump());
    // The table entry is const and the reader may take values out of what it is given, so it works
    // on a copy.
    Json copy = input;
    auto read = take_start_remote_session_input(copy);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), text);
  }
  // By position the items are device code, password, kind, mode and clipboard. The null in third
  // place is the kind, and it is read as one_time.
  Json good = Json::array({code, "123456", nullptr, "view", true});
  auto read = take_start_remote_session_input(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->device_code, "123456789");
  EXPECT_EQ(read->access_password.view(), "123456");
  EXPECT_EQ(read->access_password_kind, "one_time");
  EXPECT_TRUE(read->clipboard_requested);
}

TEST(CommandArgs, MembersByKeyOrByPosition) {
  // The place of a name in this list is the index a positional reader looks at: b is item 1, so it
  // finds "two".
  constexpr std::array<std::string_view, 3> names{"a", "b", "c"};
  // z is not among the names, yet a lookup by key has to find it.
  Json object = {{"a", 1}, {"z", "x"}};
  Json items = Json::array({1, "two"});
  Json other = Json::array({1, 2, 3});  // an array read by key has no members
  auto by_key = ArgReader::fields(object, names, false, "a struct", kFieldWording);
  // Two items for three names are accepted here because the third argument is false; the missing c
  // then counts as absent.
  auto by_position = ArgReader::fields(items, names, false, "a struct", kFieldWording);
  // The readers are reached through these results below, so both must hold a value before the test
  // goes on.
  ASSERT_TRUE(by_key && by_position);
  // Built without names, so it has no positions to map a name to and looks up by key alone.
  const ArgReader plain(other, kArgumentWording);
  // The readers hand out the address of the value inside the source JSON, not a copy, so object
  // and items have to outlive them.
  EXPECT_EQ(by_key->find("z"), &object["z"]);  // any key of an object
  EXPECT_EQ(by_position->find("b"), &items[1]);
  EXPECT_EQ(by_position->find("c"), nullptr);  // past the last item
  EXPECT_EQ(by_position->find("z"), nullptr);  // not a position
  EXPECT_EQ(plain.find("a"), nullptr);
  EXPECT_EQ(by_position->string("b"), "two");
  // The item is there but has the wrong type, so the error names the member it was asked for, a,
  // and not its index 0.
  EXPECT_EQ(by_position->string("a").error(), "invalid type: integer, expected a string for `a`");
  // A member past the end is no error for an optional text: the result holds a value, and that
  // value is an empty optional.
  EXPECT_EQ(by_position->optional_string("c").value(), std::nullopt);
  EXPECT_EQ(by_key->integer<std::uint8_t>("a"), 1);
  // A required member that find does not see becomes an error, with the same tail as in the
  // get_config cases.
  EXPECT_EQ(plain.integer<std::uint8_t>("a").error(), "missing required key a");
  Json four = Json::array({1, 2, 3, 4});
  // More items than names are refused even when the exact length is not asked for.
  EXPECT_EQ(ArgReader::fields(four, names, false, "a struct", kFieldWording).error(),
            "invalid length 4, expected at most 3 elements");
  // With true the length must match exactly, so the same two items that were accepted above are
  // now too few.
  EXPECT_EQ(ArgReader::fields(items, names, true, "a struct", kFieldWording).error(),
            "invalid length 2, expected 3 elements");
}

}  // namespace
}  // namespace velmar::commands
