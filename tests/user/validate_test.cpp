/*
 * Runs table-driven checks of ValidateInput. Each case starts from a valid Input, changes fields
 * through the with helper, and expects either acceptance or one exact message of plain kind. A
 * final call checks that accepted input comes back trimmed, with the username lower-cased. A
 * second test checks that FromJson<Input> matches keys regardless of case, ignores unknown keys,
 * lower-cases department ids, accepts null, and rejects wrongly typed fields, malformed ids and
 * non-object bodies.
 */
#include <gtest/gtest.h>

#include "user/service.h"

namespace kestrelon::user {
namespace {

// The baseline passes every rule, so each case below fails only for the field it changes.
Input Valid() { return Input{"jane.doe", "Jane Doe", "jane@example.com", "manager", {}}; }

TEST(ValidateInput, Rules) {
  struct Case {
    std::string name;
    Input in;
    bool withUsername;
    std::string want;  // empty: accepted
  };
  // 150 two-byte characters make 300 bytes, so the accepted case shows the full-name limit counts
  // characters, not bytes, and one more character crosses it.
  const std::string accented150 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "é";
    return s;
  }();
  // Applies f to a copy of Valid(), so each case states only its difference.
  auto with = [](auto f) {
    Input in = Valid();
    f(in);
    return in;
  };
  const std::string kUser =
      "Username must be 3 to 50 characters: lowercase letters, digits, dots, dashes or underscores";
  // Usernames are trimmed and lower-cased before the rules run: "  Jane_Doe-2 " passes, while
  // "jane doe" fails on its inner blank. A dot is allowed inside a name but not at its start, and
  // lengths 3 to 50 pass while 2 and 51 fail. With withUsername false the username is not checked
  // at all. An email may be blank or an IP literal, but display names, brackets, lists, quoted
  // local parts, double dots and over-long addresses are refused.
  const Case cases[] = {
      {"valid", Valid(), true, ""},
      {"two chars", with([](Input& i) { i.Username = "ab"; }), true, kUser},
      {"leading dot", with([](Input& i) { i.Username = ".abc"; }), true, kUser},
      {"dot in middle", with([](Input& i) { i.Username = "a.b"; }), true, ""},
      {"fifty", with([](Input& i) { i.Username = std::string(50, 'a'); }), true, ""},
      {"fifty-one", with([](Input& i) { i.Username = std::string(51, 'a'); }), true, kUser},
      {"capitals and blanks", with([](Input& i) { i.Username = "  Jane_Doe-2 "; }), true, ""},
      {"inner blank", with([](Input& i) { i.Username = "jane doe"; }), true, kUser},
      {"username ignored on update", with([](Input& i) { i.Username = "!"; }), false, ""},
      {"blank full name", with([](Input& i) { i.FullName = "   "; }), true, "Full name is required"},
      {"150 accented", with([&](Input& i) { i.FullName = accented150; }), true, ""},
      {"151 characters", with([&](Input& i) { i.FullName = accented150 + "x"; }), true,
       "Full name must be 150 characters or fewer"},
      {"no email", with([](Input& i) { i.Email = "  "; }), true, ""},
      {"display name", with([](Input& i) { i.Email = "Jane <jane@example.com>"; }), true,
       "Enter a valid email address"},
      {"brackets", with([](Input& i) { i.Email = "<jane@example.com>"; }), true, "Enter a valid email address"},
      {"no at", with([](Input& i) { i.Email = "jane.example.com"; }), true, "Enter a valid email address"},
      {"two addresses", with([](Input& i) { i.Email = "a@b.c, d@e.f"; }), true, "Enter a valid email address"},
      {"quoted local", with([](Input& i) { i.Email = "\"jane\"@example.com"; }), true, "Enter a valid email address"},
      {"double dot", with([](Input& i) { i.Email = "jane..doe@example.com"; }), true, "Enter a valid email address"},
      {"plus and dash", with([](Input& i) { i.Email = " jane+tag@mail-1.example.com "; }), true, ""},
      {"ip literal", with([](Input& i) { i.Email = "jane@[192.0.2.1]"; }), true, ""},
      {"too long", with([](Input& i) { i.Email = std::string(250, 'a') + "@b.com"; }), true,
       "Enter a valid email address"},
      {"role", with([](Input& i) { i.Role = "Admin"; }), true, "Role must be admin or manager"},
      // The first failing rule wins.
      {"order", with([](Input& i) {
         // Both the full name and the role break a rule, and the full-name message is the one
         // expected.
         i.FullName = "";
         i.Role = "x";
       }),
       true, "Full name is required"},
  };
  for (const Case& c : cases) {
    auto got = ValidateInput(c.in, c.withUsername);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
      // Every rejection here has ErrorKind::kPlain, not only the expected text.
      EXPECT_EQ(got.error().kind(), ErrorKind::kPlain) << c.name;
    }
  }
  // The returned Input carries the normalised values, not the ones passed in.
  auto norm = ValidateInput(with([](Input& i) {
                              i.Username = "  Jane_Doe-2 ";
                              i.FullName = " Jane ";
                              i.Email = " j@x.org ";
                            }),
                            true);
  ASSERT_TRUE(norm);
  EXPECT_EQ(norm->Username, "jane_doe-2");
  EXPECT_EQ(norm->FullName, "Jane");
  EXPECT_EQ(norm->Email, "j@x.org");
}

TEST(InputBody, TypesAndIds) {
  auto ok =
      models::FromJson<Input>(Json::parse(R"({"USERNAME":"a","department_ids":["6F1C2D4E-0000-4000-8000-000000000001"],"x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Username, "a");
  // Department ids are lower-cased on parsing.
  EXPECT_EQ(ok->DepartmentIDs, std::vector<std::string>{"6f1c2d4e-0000-4000-8000-000000000001"});
  // A null body parses to an empty Input.
  EXPECT_TRUE(models::FromJson<Input>(Json(nullptr)));
  // A non-string username, a department id that is not a UUID and a body that is not an object are
  // each refused.
  EXPECT_FALSE(models::FromJson<Input>(Json::parse(R"({"username":5})")));
  EXPECT_FALSE(models::FromJson<Input>(Json::parse(R"({"department_ids":["nope"]})")));
  EXPECT_FALSE(models::FromJson<Input>(Json::parse(R"([1])")));
}

}  // namespace
}  // namespace kestrelon::user
