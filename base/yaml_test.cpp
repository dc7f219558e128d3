#include "base/yaml.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace base::yaml {
namespace {

using json::Value;

TEST(YamlRead, DuplicateKeysRefused) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3\n", R"(yaml: line 3: mapping key "a" already defined at line 1)"},
      {"top:\n  x: 1\n  y:\n    z: 1\n    z: 2\n",
       R"(yaml: line 5: mapping key "z" already defined at line 4)"},
      {"list:\n  - id: 1\n    id: 2\n",
       R"(yaml: line 3: mapping key "id" already defined at line 2)"},
      {"{k: 1, k: 2}", R"(yaml: line 1: mapping key "k" already defined at line 1)"},
      {"a: 1\n\"a\": 2\n", R"(yaml: line 2: mapping key "a" already defined at line 1)"},
      {"1: x\n0x1: y\n", R"(yaml: line 2: mapping key "1" already defined at line 1)"},
      {"true: x\nTrue: y\n", R"(yaml: line 2: mapping key "true" already defined at line 1)"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_TRUE(n.error().is(kInvalid));
  }

  // Large mappings look keys up through an index; the refusal must not change.
  std::string big;
  for (int i = 0; i < 40; ++i) big += fmt::format("k{}: {}\n", i, i);
  ASSERT_TRUE(parse(big));
  big += "k7: again\n";
  auto n = parse(big);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), R"(yaml: line 41: mapping key "k7" already defined at line 8)");
}

TEST(YamlRead, CoreSchemaTyping) {
  struct Case {
    std::string text;
    Kind kind;
    Value want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"", Kind::Null, nullptr},
      {"~", Kind::Null, nullptr},
      {"null", Kind::Null, nullptr},
      {"Null", Kind::Null, nullptr},
      {"NULL", Kind::Null, nullptr},
      {"nULL", Kind::String, "nULL"},
      {"true", Kind::Bool, true},
      {"True", Kind::Bool, true},
      {"TRUE", Kind::Bool, true},
      {"false", Kind::Bool, false},
      {"False", Kind::Bool, false},
      {"FALSE", Kind::Bool, false},
      {"tRUE", Kind::String, "tRUE"},
      {"yes", Kind::String, "yes"},
      {"off", Kind::String, "off"},
      {"0", Kind::Int, 0},
      {"-0", Kind::Int, 0},
      {"+12", Kind::Int, 12},
      {"012", Kind::Int, 12},
      {"-9223372036854775808", Kind::Int, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", Kind::Int, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", Kind::Float, 9223372036854775808.0},
      {"0o17", Kind::Int, 15},
      {"0x1F", Kind::Int, 31},
      {"0xff", Kind::Int, 255},
      {"0o", Kind::String, "0o"},
      {"0o8", Kind::String, "0o8"},
      {"0X1F", Kind::String, "0X1F"},
      {"-0x1", Kind::String, "-0x1"},
      {"0b101", Kind::String, "0b101"},
      {"1_000", Kind::String, "1_000"},
      {"1.5", Kind::Float, 1.5},
      {"-1.5", Kind::Float, -1.5},
      {"1.", Kind::Float, 1.0},
      {".5", Kind::Float, 0.5},
      {"+.5", Kind::Float, 0.5},
      {"1e3", Kind::Float, 1000.0},
      {"1E-2", Kind::Float, 0.01},
      {"2.5e+3", Kind::Float, 2500.0},
      {".inf", Kind::Float, inf},
      {"+.Inf", Kind::Float, inf},
      {"-.INF", Kind::Float, -inf},
      {".", Kind::String, "."},
      {"1e", Kind::String, "1e"},
      {"1.2.3", Kind::String, "1.2.3"},
      {"12:30", Kind::String, "12:30"},
      {"2024-01-01", Kind::String, "2024-01-01"},
      {"hello world", Kind::String, "hello world"},
      {"'true'", Kind::String, "true"},
      {"\"1\"", Kind::String, "1"},
      {"'null'", Kind::String, "null"},
      {"''", Kind::String, ""},
      {"!!str 1", Kind::String, "1"},
      {"!!str true", Kind::String, "true"},
      {"!!int \"7\"", Kind::Int, 7},
      {"!!float 3", Kind::Float, 3.0},
      {"!!bool 'false'", Kind::Bool, false},
      {"!!null ''", Kind::Null, nullptr},
      {"!custom 12", Kind::String, "12"},
  };
  for (const auto& c : cases) {
    auto n = parse("v: " + c.text + "\n");
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    const Node* v = n->find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(toJSON(*v), c.want) << c.text;
  }
  auto nan = parse("[.nan, .NaN, .NAN]");
  ASSERT_TRUE(nan);
  for (const auto& i : nan->items) {
    EXPECT_EQ(i.kind, Kind::Float);
    EXPECT_TRUE(std::isnan(i.number));
  }
  // Block scalars are text whatever they hold.
  auto block = parse("a: |\n  123\nb: >-\n  true\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(toJSON(*block), (Value{{"a", "123\n"}, {"b", "true"}}));
}

TEST(YamlRead, NodeTree) {
  auto n = parse(
      "# flow\n"
      "name: demo\n"
      "steps:\n"
      "  - id: a\n"
      "    run: !shell make\n"
      "  - id: b\n");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->kind, Kind::Mapping);
  ASSERT_EQ(n->entries.size(), 2u);
  EXPECT_EQ(n->entries[0].key, "name");
  EXPECT_EQ(n->entries[0].line, 2);
  EXPECT_EQ(n->entries[0].column, 1);
  const Node* steps = n->find("steps");
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->kind, Kind::Sequence);
  ASSERT_EQ(steps->items.size(), 2u);
  EXPECT_EQ(steps->items[1].line, 6);
  EXPECT_EQ(steps->items[1].column, 5);
  const Node* run = steps->items[0].find("run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->tag, "!shell");
  EXPECT_EQ(run->text, "make");
  EXPECT_EQ(run->line, 5);
  EXPECT_EQ(run->column, 10);
  EXPECT_EQ(n->find("absent"), nullptr);
  EXPECT_EQ(toJSON(*n),
            (Value{{"name", "demo"}, {"steps", {{{"id", "a"}, {"run", "make"}}, {{"id", "b"}}}}}));
  // Mapping order is the document's.
  auto order = parseJSON("z: 1\na: 2\nm: 3\n");
  ASSERT_TRUE(order);
  EXPECT_EQ(json::encode(*order), R"({"z":1,"a":2,"m":3})");
}

TEST(YamlRead, Documents) {
  auto empty = parse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, Kind::Null);
  auto comment = parse("# nothing\n");
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->kind, Kind::Null);
  auto marked = parseJSON("---\na: 1\n...\n");
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, (Value{{"a", 1}}));
  auto scalar = parseJSON("just text");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, "just text");

  // The first of several documents; what follows it is not even read.
  for (const char* text : {"a: 1\n---\nb: 2\n", "---\na: 1\n---\n[unclosed\n", "a: 1\n...\n"}) {
    auto first = parse(text, Documents::kFirst);
    ASSERT_TRUE(first) << text << ": " << first.error().message();
    EXPECT_EQ(toJSON(*first), (Value{{"a", 1}})) << text;
  }
  auto none = parse("# nothing\n", Documents::kFirst);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, Kind::Null);
  auto broken = parse("a: [1\n---\nb: 2\n", Documents::kFirst);
  EXPECT_FALSE(broken);
}

TEST(YamlRead, PlainScalarsAreMarked) {
  auto n = parse("a: 2001-12-14\nb: \"2001-12-14\"\nc: '2001'\nd: !!str 2001\ne: |\n  x\nf: 7\n");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_TRUE(n->find("a")->plain);
  EXPECT_EQ(n->find("a")->kind, Kind::String);
  EXPECT_FALSE(n->find("b")->plain);
  EXPECT_FALSE(n->find("c")->plain);
  EXPECT_FALSE(n->find("d")->plain);
  EXPECT_FALSE(n->find("e")->plain);
  EXPECT_TRUE(n->find("f")->plain);
  EXPECT_FALSE(n->plain);
}

TEST(YamlRead, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "yaml: expected a single document, found several"},
      {"? [1]\n: 2\n", "yaml: line 1: mapping key must be a scalar"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: end of sequence flow not found"},
      {"a:\n  - b\n c: 1\n", "yaml: line 3: end of map not found"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {"x: !!int abc\n", R"(yaml: line 1: cannot decode "abc" as a !!int)"},
      {"x: !!bool yes\n", R"(yaml: line 1: cannot decode "yes" as a !!bool)"},
      {"a: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      {"a: &x [*x]\n", "yaml: line 1: alias refers to an unfinished anchor"},
      {"a: \"open\nb: 1", "yaml: line 2: illegal EOF in scalar"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().message(), c.want) << c.text;
    EXPECT_TRUE(n.error().is(kInvalid));
  }
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "- ";
  auto d = parse(deep + "x\n");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("yaml: line 1: exceeded max depth", 0), 0u)
      << d.error().message();

  // Junk of every kind yields an error or a value, never an exception or a crash.
  const std::string junk[] = {"\t\tx",
                              "- a\n b: c",
                              "{",
                              "}",
                              "]:",
                              "&",
                              "*",
                              "!<",
                              "%YAML 9\n",
                              std::string("a: \0\xff\xfe", 6),
                              "? ? ? :",
                              "[[[[[[[[[[",
                              std::string(5000, '[')};
  for (const auto& j : junk) (void)parse(j);
}

TEST(YamlRead, Aliases) {
  auto n = parseJSON("base: &b {x: 1, y: [a]}\ncopy: *b\nname: &n hi\nagain: *n\n");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ((*n)["copy"], (Value{{"x", 1}, {"y", {"a"}}}));
  EXPECT_EQ((*n)["again"], "hi");
  // "<<" is a plain key in the core schema, not a merge.
  auto merge = parseJSON("a: &a {x: 1}\nb:\n  <<: *a\n");
  ASSERT_TRUE(merge);
  EXPECT_EQ((*merge)["b"], (Value{{"<<", {{"x", 1}}}}));

  // Each level multiplies the one before by ten: expansion is stopped, not attempted.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c,
                        c, fmt::arg("p", static_cast<char>(c - 1)));
  }
  auto b = parse(bomb);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("excessive aliasing"), std::string::npos);
}

// How a string value is written after "k: ".
TEST(YamlEmit, Quoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two words", "two words"},
      {"yes", R"("yes")"},
      {"No", R"("No")"},
      {"on", R"("on")"},
      {"y", R"("y")"},
      {"true", R"("true")"},
      {"False", R"("False")"},
      {"null", R"("null")"},
      {"~", R"("~")"},
      {"", R"("")"},
      {"1.5", R"("1.5")"},
      {"12", R"("12")"},
      {"0x1F", R"("0x1F")"},
      {".inf", R"(".inf")"},
      {"-1", R"("-1")"},
      {"2024-01-01", R"("2024-01-01")"},
      {"1_000", R"("1_000")"},
      {"a: b", R"("a: b")"},
      {"ends:", R"("ends:")"},
      {"- item", R"("- item")"},
      {"-", R"("-")"},
      {"---", R"("---")"},
      {"...", R"("...")"},
      {"-v", "-v"},
      {"http://host:80/x", "http://host:80/x"},
      {"# note", R"("# note")"},
      {"x # note", R"("x # note")"},
      {"x#y", "x#y"},
      {"&anchor", R"("&anchor")"},
      {"*ref", R"("*ref")"},
      {"!tag", R"("!tag")"},
      {"@at", R"("@at")"},
      {"%pct", R"("%pct")"},
      {"`tick", R"("`tick")"},
      {"|bar", R"("|bar")"},
      {">gt", R"(">gt")"},
      {"'single'", R"("'single'")"},
      {"\"double\"", R"("\"double\"")"},
      {"{x}", R"("{x}")"},
      {"[x]", R"("[x]")"},
      {"a, b", R"("a, b")"},
      {"<<", R"("<<")"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\x01", R"("\x01")"},
      {std::string("\0", 1), R"("\0")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
      {"\xc2\x85nel", R"("\u0085nel")"},
      {"cr\r\nlf", R"("cr\r\nlf")"},
      {" indented\nblock", R"(" indented\nblock")"},
      {"\n\n", R"("\n\n")"},
  };
  for (const auto& c : cases) {
    Value v = {{"k", c.in}};
    EXPECT_EQ(emit(v), "k: " + c.want + "\n") << quote(c.in);
    auto back = parseJSON(emit(v));
    ASSERT_TRUE(back) << quote(c.in) << ": " << back.error().message();
    std::string want = c.in;
    if (c.in == "bad\xff") want = "bad\xef\xbf\xbd";
    EXPECT_EQ((*back)["k"], want) << quote(c.in);
  }
  // Keys follow the same rules.
  EXPECT_EQ(emit(Value{{"true", 1}, {"", 2}, {"a: b", 3}, {"k", 4}}),
            "\"true\": 1\n\"\": 2\n\"a: b\": 3\nk: 4\n");
}

TEST(YamlEmit, Scalars) {
  struct Case {
    Value v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-7, "-7"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {inf, ".inf"},
      {-inf, "-.inf"},
      {std::nan(""), ".nan"},
      {Value::object(), "{}"},
      {Value::array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emit(Value{{"k", c.v}}), "k: " + c.want + "\n") << c.want;
    auto back = parse(emit(Value{{"k", c.v}}));
    ASSERT_TRUE(back) << c.want;
    const Node* k = back->find("k");
    ASSERT_NE(k, nullptr);
    if (c.v.is_number_float()) {
      EXPECT_EQ(k->kind, Kind::Float) << c.want;
    } else if (c.v.is_number_integer()) {
      EXPECT_EQ(k->kind, Kind::Int) << c.want;
    }
  }
  EXPECT_EQ(emit(Value("text")), "text\n");
  EXPECT_EQ(emit(Value(nullptr)), "null\n");
  EXPECT_EQ(emit(Value::object()), "{}\n");
  EXPECT_EQ(emit(Value("two\nlines")), "\"two\\nlines\"\n");
}

TEST(YamlEmit, Fixture) {
  Value v = Value::object();
  v["name"] = "build";
  v["version"] = "1.5";
  v["count"] = 3;
  v["ratio"] = 0.5;
  v["enabled"] = true;
  v["owner"] = nullptr;
  v["tags"] = {"ci", "yes", "-fast"};
  v["steps"] = Value::array({
      Value{{"id", "compile"}, {"run", "make all\nmake test\n"}, {"env", {{"CC", "gcc"}}}},
      Value{{"id", "ship"}, {"needs", {"compile"}}, {"note", "done"}},
  });
  v["matrix"] = Value::array({Value::array({1, 2}), Value::array()});
  v["script"] = "echo one\n\necho two";
  v["empty"] = Value::object();
  EXPECT_EQ(emit(v),
            "name: build\n"
            "version: \"1.5\"\n"
            "count: 3\n"
            "ratio: 0.5\n"
            "enabled: true\n"
            "owner: null\n"
            "tags:\n"
            "    - ci\n"
            "    - \"yes\"\n"
            "    - -fast\n"
            "steps:\n"
            "    - id: compile\n"
            "      run: |\n"
            "          make all\n"
            "          make test\n"
            "      env:\n"
            "          CC: gcc\n"
            "    - id: ship\n"
            "      needs:\n"
            "          - compile\n"
            "      note: done\n"
            "matrix:\n"
            "    - - 1\n"
            "      - 2\n"
            "    - []\n"
            "script: |-\n"
            "    echo one\n"
            "\n"
            "    echo two\n"
            "empty: {}\n");
  auto back = parseJSON(emit(v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(json::encode(*back), json::encode(v));  // order and types too
}

TEST(YamlEmit, TwoSpaceLayout) {
  Value v = Value::object();
  v["name"] = "f";
  v["blocks"] = Value::array({
      Value{{"name", "a"}, {"in", Value::array({Value{{"name", "x"}, {"type", "string"}}})}},
      Value{{"name", "b"}, {"run", "one\ntwo\n"}, {"args", {{"num", "123"}, {"t", "true"}}}},
  });
  v["matrix"] = Value::array({Value::array({1, 2})});
  v["empty"] = Value::array();
  v["blank"] = "";
  v["lanes"] = {{"lanes", nullptr}};
  std::string y = emit(v, 2);
  EXPECT_EQ(y,
            "name: f\n"
            "blocks:\n"
            "  - name: a\n"
            "    in:\n"
            "      - name: x\n"
            "        type: string\n"
            "  - name: b\n"
            "    run: |\n"
            "      one\n"
            "      two\n"
            "    args:\n"
            "      num: \"123\"\n"
            "      t: \"true\"\n"
            "matrix:\n"
            "  - - 1\n"
            "    - 2\n"
            "empty: []\n"
            "blank: \"\"\n"
            "lanes:\n"
            "  lanes: null\n");
  auto back = parseJSON(y);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::encode(*back), json::encode(v));
}

TEST(YamlEmit, RoundTrip) {
  const std::string texts[] = {"a\n",
                               "a",
                               "a\n\n",
                               "a\n\n\n",
                               "a\n\nb",
                               "\n\nlead",
                               "tab\tin\nblock",
                               "trailing \nspace",
                               "  \n x",
                               "x\n   \ny",
                               "- not\n- list",
                               "key: v\n# c",
                               "caf\xc3\xa9\nline"};
  Value list = Value::array();
  for (const auto& t : texts) list.push_back(t);
  Value v = {
      {"texts", list},
      {"numbers", {0, -1, std::numeric_limits<int64_t>::max(), 1.0, 0.1, 1e300, 5e-324, -2.5}},
      {"nested", {{"a", {{"b", {{"c", Value::array({Value{{"d", "e"}}, "f"})}}}}}}},
      {"mixed", Value::array({nullptr, true, "true", Value::object(), Value::array({Value()})})},
  };
  for (const auto& t : texts) v[t] = t;  // the same texts as keys
  std::string y = emit(v);
  auto back = parseJSON(y);
  ASSERT_TRUE(back) << back.error().message() << "\n" << y;
  EXPECT_EQ(json::encode(*back), json::encode(v)) << y;
  EXPECT_EQ(emit(*back), y);
}

class YamlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yaml_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(YamlFile, ReadFile) {
  auto p = dir_ / "x.flow.yaml";
  std::ofstream(p) << "a: 1\na: 2\n";
  auto n = readFile(p);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            p.string() + R"(: yaml: line 2: mapping key "a" already defined at line 1)");
  EXPECT_TRUE(n.error().is(kInvalid));

  std::ofstream(p) << "a: 1\n";
  auto ok = readFile(p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(toJSON(*ok), (Value{{"a", 1}}));

  auto missing = readFile(dir_ / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotExist));
}

}  // namespace
}  // namespace base::yaml
