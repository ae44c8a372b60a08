#include "core/strict_json.h"

#include <gtest/gtest.h>

namespace vantrel {

TEST(StrictJson, RejectsTrailingGarbageAndBadUtf8) {
  EXPECT_TRUE(parse_json_strict("  {\"a\": 1}\n "));
  EXPECT_FALSE(parse_json_strict("{\"a\": 1} x"));
  EXPECT_FALSE(parse_json_strict("{\"a\": \"\xFF\"}"));
  EXPECT_FALSE(parse_json_strict(""));
}

TEST(StrictJson, OnlyWhiteSpaceSurroundsTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" \t\r\n{}\r\n\t ", true},
      {"\xEF\xBB\xBF{}", false},     // byte-order mark
      {" \xEF\xBB\xBF{}", false},
      {"{}\0garbage"s, false},        // NUL taken for the end of the text
      {"{}\0"s, false},
      {"\0{}"s, false},
      {"{}\x0B", false},              // vertical tab is no JSON white space
      {"{}\xC2\xA0", false},          // nor is a no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parse_json_strict(c.text)), c.ok) << ::testing::PrintToString(c.text);
}

TEST(StrictJson, NestingIsLimited) {
  auto nested = [](size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonNesting, '[', ']')));
  auto too_deep = parse_json_strict(nested(kMaxJsonNesting + 1, '[', ']'));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nesting deeper than 128 levels");
  std::string objects;
  for (size_t i = 0; i <= kMaxJsonNesting; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_json_strict(objects + "1" + std::string(kMaxJsonNesting + 1, '}')));
  // Ten million unclosed brackets end at the limit, not at the text's end.
  EXPECT_FALSE(parse_json_strict(std::string(10'000'000, '[')));
}

TEST(StrictJson, DuplicateKnownFieldIsAnErrorUnknownIsSkipped) {
  auto v = parse_json_strict(R"({"a": 1, "x": 1, "x": 2, "a": 2})");
  ASSERT_TRUE(v);
  auto r = FieldReader::open(*v, {"a", "b"}, "struct T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `a`");

  auto w = parse_json_strict(R"({"a": 1, "x": 1, "x": 2})");
  auto ok = FieldReader::open(*w, {"a", "b"}, "struct T");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->i64("a"), 1);
  EXPECT_FALSE(ok->has("b"));
  EXPECT_EQ(ok->i64("b").error(), "missing field `b`");
}

TEST(StrictJson, ArrayFormMapsInFieldOrder) {
  auto v = parse_json_strict(R"(["x", true])");
  auto r = FieldReader::open(*v, {"a", "b", "c"}, "struct T");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->string("a"), "x");
  EXPECT_TRUE(*r->boolean("b"));
  EXPECT_FALSE(r->has("c"));
  auto too_long = parse_json_strict(R"([1,2,3,4])");
  EXPECT_FALSE(FieldReader::open(*too_long, {"a", "b", "c"}, "struct T"));
  EXPECT_FALSE(FieldReader::open(*v, {"a", "b", "c"}, "struct T", /*allow_array=*/false));
}

TEST(StrictJson, TypedReadsCheckTypeAndRange) {
  struct Case {
    const char* json;
    bool i64_ok, u64_ok, i32_ok, u32_ok;
  };
  const Case cases[] = {
      {"5", true, true, true, true},
      {"-5", true, false, true, false},
      {"5.0", false, false, false, false},
      {"\"5\"", false, false, false, false},
      {"3000000000", true, true, false, true},
      {"18446744073709551615", false, true, false, false},
      {"null", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(bool(json_as_i64(*v)), c.i64_ok) << c.json;
    EXPECT_EQ(bool(json_as_u64(*v)), c.u64_ok) << c.json;
    EXPECT_EQ(bool(json_as_i32(*v)), c.i32_ok) << c.json;
    EXPECT_EQ(bool(json_as_u32(*v)), c.u32_ok) << c.json;
  }
  EXPECT_EQ(json_as_bool(*parse_json_strict("1")).error(), "invalid type: integer `1`, expected a boolean");
}

TEST(StrictJson, WriterNeverThrowsOnInvalidUtf8) {
  ojson j = {{"t", std::string("a\xFF")}};
  EXPECT_EQ(dump_json(j), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace vantrel

namespace vantrel {

TEST(StrictJson, RootListElementsGoToTheSinkInOrder) {
  struct Case {
    std::string text;
    std::string taken;  // "list=element;" for each element handed over
    std::string tree;   // what is left
  } cases[] = {
      {R"({"a":[{"x":[1,{"y":2}]},3,[4]],"b":{"c":[5]},"a":[]})", R"(a={"x":[1,{"y":2}]};a=3;a=[4];)",
       R"({"a":[],"b":{"c":[5]},"a":[]})"},
      {R"([[{"k":1},{"k":1,"k":2}],"s",[null]])", R"(#0={"k":1};#0={"k":1,"k":2};#2=null;)", R"([[],"s",[]])"},
      {R"([])", "", "[]"},
      {R"("text")", "", R"("text")"},
  };
  for (const auto& c : cases) {
    std::string taken;
    auto tree = parse_json_strict(c.text, [&](const RootList& list, ojson&& element) {
      taken += (list.index ? "#" + std::to_string(*list.index) : list.key) + "=" + dump_json(element) + ";";
    });
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(taken, c.taken) << c.text;
    EXPECT_EQ(dump_json(*tree), c.tree) << c.text;
  }
  EXPECT_FALSE(parse_json_strict(R"({"a":[1,2} )", [](const RootList&, ojson&&) {}));
}

}  // namespace vantrel
