#include "runtime/command_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravo {
namespace {

BuiltTail Build(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"kestravo"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return BuildCommandTail(static_cast<int>(argv.size()), argv.data());
}

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string tail;
};

TEST(BuildCommandTail, JoinsAndWrapsArguments) {
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"plain words and switches",
       {"-NoEMSI", "/SaveDays:7", "/?", "t-mail.log"},
       "-NoEMSI /SaveDays:7 /? t-mail.log"},
      {"a single-slash switch stays", {"/NoMin"}, "/NoMin"},
      {"absolute path", {"/home/fido/t-mail.log"}, "'/home/fido/t-mail.log'"},
      {"directory path", {"/var/spool/fido/"}, "'/var/spool/fido/'"},
      {"relative path with slashes", {"logs/t-mail.log"}, "logs/t-mail.log"},
      {"blank inside", {"My Logs"}, "'My Logs'"},
      {"tab inside", {"a\tb"}, "'a\tb'"},
      {"apostrophe, one word", {"it's"}, "'it's'"},
      {"apostrophe in the first word", {"it's here"}, "'it's here'"},
      {"apostrophe after the blank", {"a 'b'"}, "\"a 'b'\""},
      {"both quotes after the blank", {"a 'b' \"c\""}, "[a 'b' \"c\"]"},
      {"leading blank", {" x"}, "[ x]"},
      {"trailing blank", {"x "}, "'x '"},
      {"empty argument", {""}, "''"},
      {"bracket word", {"[x]"}, "'[x]'"},
      {"closing bracket alone needs nothing", {"x]"}, "x]"},
      {"switch quoted to its own end stays", {"/Title:'one'"}, "/Title:'one'"},
      {"switch with an open quote", {"/Title:it's"}, "'/Title:it's'"},
      {"switch with a blank", {"-Title:two words"}, "'-Title:two words'"},
      {"path with a blank", {"/var/My Logs/"}, "'/var/My Logs/'"},
      // The settings tell long options from switches; here they are words.
      {"long options as typed", {"--help", "--version", "--"}, "--help --version --"},
      {"long option with a blank", {"--name=a b"}, "'--name=a b'"},
      // The first word 'a already stands in the tail: another opening is used.
      {"first word seen before", {"'a", "a b"}, "''a' \"a b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuiltTail built = Build(c.args);
    EXPECT_EQ(built.tail.View(), c.tail);
    EXPECT_FALSE(built.tooLong);
  }
}

TEST(BuildCommandTail, ArgumentsThatCannotComeBackAreRefused) {
  const std::vector<std::string> refused[] = {
      {"it's 'x'"},       // the apostrophe forces pair 1, whose closer follows
      {"a 'b' \"c\" ]"},  // every closer occurs after the first blank
      {"[", " ["},        // a leading blank needs "[", which the tail holds already
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    const BuiltTail built = Build(args);
    EXPECT_TRUE(built.tooLong);
    // What came before the refused argument is kept, nothing after it.
    EXPECT_EQ(built.tail.len, args.size() == 1 ? 0 : 3);
  }
}

TEST(BuildCommandTail, At255BytesTheLineIsFlaggedNotCut) {
  const std::string a(127, 'a');
  const std::string b(127, 'b');
  BuiltTail fits = Build({a, b});  // 127 + 1 + 127 = 255
  EXPECT_EQ(fits.tail.len, 255);
  EXPECT_FALSE(fits.tooLong);

  BuiltTail over = Build({a, b, "c"});
  EXPECT_TRUE(over.tooLong);
  EXPECT_EQ(over.tail.View(), a + " " + b);

  // The two quote bytes count: 253 bytes wrapped make 255, 254 do not fit.
  EXPECT_FALSE(Build({"/x/" + std::string(250, 'p')}).tooLong);
  BuiltTail wrapped = Build({"/x/" + std::string(251, 'p')});
  EXPECT_TRUE(wrapped.tooLong);
  EXPECT_EQ(wrapped.tail.len, 0);
}

}  // namespace
}  // namespace kestravo
