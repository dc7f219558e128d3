#include "base/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/json_first.h"

namespace base::json {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonEncode, Strings) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0x", 2), R"("\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence: one per byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Value(c.in)), c.want) << "input " << quote(c.in);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, EveryControlByte) {
  for (int b = 0; b < 0x20; ++b) {
    std::string want;
    switch (b) {
      case '\n':
        want = R"("\n")";
        break;
      case '\r':
        want = R"("\r")";
        break;
      case '\t':
        want = R"("\t")";
        break;
      default:
        want = fmt::format("\"\\u{:04x}\"", b);
    }
    EXPECT_EQ(encode(Value(std::string(1, static_cast<char>(b)))), want) << b;
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {-42, "-42"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.v), c.want);
}

TEST(JsonEncode, NullIsNotEmpty) {
  std::optional<std::vector<std::string>> never;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  std::optional<std::vector<std::string>> one = std::vector<std::string>{"a"};
  Value v = Value::object();
  v["never"] = nullable(never);
  v["empty"] = nullable(empty);
  v["one"] = nullable(one);
  v["plain"] = std::vector<int>{};
  EXPECT_EQ(encode(v), R"({"never":null,"empty":[],"one":["a"],"plain":[]})");
}

TEST(JsonEncode, MemberOrder) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = 2;
  v["mid"] = Value::object({{"b", true}, {"a", false}});
  EXPECT_EQ(encode(v), R"({"zeta":1,"alpha":2,"mid":{"b":true,"a":false}})");

  std::unordered_map<std::string, int> free;
  for (int i = 0; i < 50; ++i) free[fmt::format("k{:02}", 49 - i)] = i;
  std::string got = encode(sortedObject(free));
  std::string want = "{";
  for (int i = 0; i < 50; ++i) want += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, 49 - i);
  want += "}";
  EXPECT_EQ(got, want);

  // The std::map based value is ordered by key already.
  nlohmann::json sorted = {{"b", 1}, {"a", "<"}};
  EXPECT_EQ(encode(sorted), R"({"a":"\u003c","b":1})");
}

TEST(JsonEncode, Forms) {
  Value v = Value::object();
  v["name"] = "x";
  v["list"] = {1, 2};
  v["none"] = Value::array();
  v["obj"] = Value::object();
  v["deep"] = Value::object({{"k", Value::array({Value::object({{"a", nullptr}})})}});
  EXPECT_EQ(encode(v), R"({"name":"x","list":[1,2],"none":[],"obj":{},"deep":{"k":[{"a":null}]}})");
  EXPECT_EQ(encodeLine(v), encode(v) + "\n");
  Value html = Value::object({{"<k>", "a<b>&\"c\"\n\u2028\xff"}});
  EXPECT_EQ(encodeLine(html), R"({"\u003ck\u003e":"a\u003cb\u003e\u0026\"c\"\n\u2028\ufffd"})"
                              "\n");
  EXPECT_EQ(encodeLineLiteral(html), R"({"<k>":"a<b>&\"c\"\n\u2028\ufffd"})"
                                     "\n");
  EXPECT_EQ(encodeIndent(v), R"({
  "name": "x",
  "list": [
    1,
    2
  ],
  "none": [],
  "obj": {},
  "deep": {
    "k": [
      {
        "a": null
      }
    ]
  }
})");
  EXPECT_EQ(encodeIndent(Value("s")), R"("s")");
  EXPECT_EQ(encode(Value()), "null");
  EXPECT_EQ(encode(Value::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
}

TEST(JsonEncode, OmitEmpty) {
  Value v = Value::object();
  omitEmpty(v, "s", std::string());
  omitEmpty(v, "s2", "x");
  omitEmpty(v, "n", 0);
  omitEmpty(v, "n2", 7);
  omitEmpty(v, "b", false);
  omitEmpty(v, "b2", true);
  omitEmpty(v, "list", std::vector<std::string>{});
  omitEmpty(v, "opt", std::optional<std::vector<int>>{});
  omitEmpty(v, "opt2", std::optional<std::vector<int>>{std::vector<int>{}});
  omitEmpty(v, "val", Value());
  EXPECT_EQ(encode(v), R"({"s2":"x","n2":7,"b2":true,"opt2":[]})");

  struct Case {
    Value in;
    std::string want;
  } values[] = {
      {Value(), "{}"},
      {Value(false), R"({"v":false})"},
      {Value(true), R"({"v":true})"},
      {Value(0), R"({"v":0})"},
      {Value(0.0), R"({"v":0})"},
      {Value(0u), R"({"v":0})"},
      {Value(""), R"({"v":""})"},
      {Value::array(), R"({"v":[]})"},
      {Value::object(), R"({"v":{}})"},
      {Value::array({nullptr}), R"({"v":[null]})"},
      {Value(1), R"({"v":1})"},
  };
  for (const auto& c : values) {
    Value obj = Value::object();
    omitEmpty(obj, "v", c.in);
    EXPECT_EQ(encode(obj), c.want) << c.want;
  }
}

TEST(JsonParse, Values) {
  auto v = parse(R"(  {"a": [1, -2, 1.5, true, false, null, "s\u00e9\n"], "b": {}} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(encode(*v), R"({"a":[1,-2,1.5,true,false,null,"sé\n"],"b":{}})");

  struct Case {
    std::string text;
    nlohmann::detail::value_t type;
    std::string back;
  };
  using T = nlohmann::detail::value_t;
  const Case numbers[] = {
      {"0", T::number_integer, "0"},
      {"-0", T::number_integer, "0"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"9223372036854775808", T::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "18446744073709552000"},
      {"-9223372036854775809", T::number_float, "-9223372036854776000"},
      {"1.0", T::number_float, "1"},
      {"-0.0", T::number_float, "-0"},
      {"1E2", T::number_float, "100"},
      {"1e-400", T::number_float, "0"},
      {"5e-324", T::number_float, "5e-324"},
  };
  for (const auto& c : numbers) {
    auto n = parse(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->type(), c.type) << c.text;
    EXPECT_EQ(encode(*n), c.back) << c.text;
  }
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\/\b\f\"\\")", "/\b\f\"\\"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
}

TEST(JsonParse, ParseTextRefusesWhatIsNotUtf8) {
  for (std::string bad :
       {std::string(R"("\ud83d")"), std::string(R"("\ud83dx")"), std::string(R"("\ud83d\u0041")"),
        std::string(R"("\ude00")"),
        std::string("\"a\xff"
                    "b\""),
        std::string("{\"k\xc0\x80\": 1}"), std::string("[\"ok\", \"\xed\xa0\x80\"]")}) {
    auto v = parseText(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().is(kNotText)) << bad;
    EXPECT_EQ(v.error().message(), "invalid UTF-8 in string") << bad;
    EXPECT_TRUE(parse(bad)) << bad;  // the lenient reader takes it with U+FFFD
  }
  for (std::string good :
       {std::string(R"("\ud83d\ude00")"), std::string(R"("\ufffd")"),
        std::string("\"\xef\xbf\xbd\xe2\x82\xac\""), std::string(R"({"a":[1,"b"]})")}) {
    EXPECT_EQ(parseText(good).value(), parse(good).value()) << good;
  }
  EXPECT_TRUE(parseText("{").error().is(kInvalid));
}

TEST(JsonParse, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"1 x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"{\"a\":1}\n\"b\"", "invalid character '\"' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
      {"[-1e400]", "json: cannot unmarshal number -1e400 into value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << quote(c.text);
    EXPECT_EQ(v.error().message(), c.want) << quote(c.text);
    EXPECT_TRUE(v.error().is(kInvalid));
  }
}

TEST(JsonParse, FirstValueAndWhereItEnds) {
  struct Case {
    std::string text;
    Value want;
    size_t end;
  };
  for (const Case& c : {
           Case{" {\"a\":1} {\"b\":2}", Value{{"a", 1}}, 8},
           Case{"[1,2]x", Value{1, 2}, 5},
           Case{"null\n", Value(), 4},
           Case{"\"s\"\"t\"", Value("s"), 3},
           Case{"12 34", Value(12), 2},
       }) {
    size_t end = 0;
    auto v = parseFirst(c.text, end);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
  for (const char* bad : {"", "  ", "{\"a\":}", "[1 2]"}) {
    size_t end = 0;
    auto v = parseFirst(bad, end);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().is(kInvalid));
  }
}

TEST(JsonParse, Depth) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto v = parse(ok);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(encode(*v), ok);

  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(parse(deep).error().message(), "exceeded max depth");
  // Far too deep must still fail cleanly rather than exhaust the stack.
  EXPECT_FALSE(parse(std::string(1000000, '{')));
}

TEST(JsonParse, DuplicateKeysLastWins) {
  auto v = parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(encode(*v), R"({"a":{"x":3},"b":2})");

  // Past the size where lookups switch to a hash index.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k3":"again","k39":"last","k40":40})";
  auto big = parse(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 41u);
  EXPECT_EQ((*big)["k3"], "again");
  EXPECT_EQ((*big)["k39"], "last");
  EXPECT_EQ(big->begin().key(), "k0");
}

TEST(JsonParse, RoundTrip) {
  std::string tricky = "<&>\u2028 \x01 caf\xc3\xa9 \"q\" \\ \t";
  Value v = Value::object();
  v["s"] = tricky;
  v["n"] = {0.1,
            1e21,
            5e-324,
            -0.0,
            std::numeric_limits<uint64_t>::max(),
            std::numeric_limits<int64_t>::min()};
  auto back = parse(encode(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ((*back)["s"].get<std::string>(), tricky);
  auto pretty = parse(encodeIndent(v));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, v);
}

TEST(JsonEncode, SortedOrdersMembersAtEveryLevel) {
  auto v = parse(R"({"z":1,"a":{"y":[{"q":1,"b":2}],"B":null},"m":"\u00e9","\u00e9":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(encode(sorted(*v)),
            "{\"a\":{\"B\":null,\"y\":[{\"b\":2,\"q\":1}]},\"m\":\"\xc3\xa9\",\"z\":1,"
            "\"\xc3\xa9\":true}");
  EXPECT_EQ(encode(sorted(Value::array({Value{{"b", 1}, {"a", 2.5}}, "s"}))),
            R"([{"a":2.5,"b":1},"s"])");
  EXPECT_EQ(sorted(Value(7)), Value(7));
}

TEST(JsonLenient, MembersOfTheWrongTypeReadAsAbsent) {
  auto v = parse(R"({"s":"text","n":3,"neg":-4,"whole":2.0,"frac":2.5,"big":18446744073709551615,
    "huge":1e19,"on":true,"off":false,"o":{"k":"v"},"a":[1],"none":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(strAt(*v, "s"), "text");
  EXPECT_EQ(strAt(*v, "n"), "");
  EXPECT_EQ(strAt(*v, "missing", "dflt"), "dflt");
  EXPECT_EQ(strAt(*v, "none", "dflt"), "dflt");

  struct IntCase {
    const char* key;
    int64_t want;
  };
  const IntCase ints[] = {{"n", 3},    {"neg", -4}, {"whole", 2}, {"frac", 0}, {"big", 0},
                          {"huge", 0}, {"s", 0},    {"on", 0},    {"none", 0}, {"missing", 0}};
  for (const auto& c : ints) EXPECT_EQ(i64At(*v, c.key), c.want) << c.key;
  EXPECT_EQ(i64At(*v, "frac", -1), -1);

  EXPECT_TRUE(boolAt(*v, "on"));
  EXPECT_FALSE(boolAt(*v, "off", true));
  EXPECT_FALSE(boolAt(*v, "n"));
  EXPECT_TRUE(boolAt(*v, "missing", true));

  EXPECT_EQ(objectAt(*v, "o"), (Value{{"k", "v"}}));
  EXPECT_EQ(objectAt(*v, "a"), Value::object());
  EXPECT_EQ(objectAt(*v, "missing"), Value::object());
  EXPECT_EQ(arrayAt(*v, "a"), Value::array({1}));
  EXPECT_EQ(arrayAt(*v, "o"), Value::array());

  ASSERT_NE(member(*v, "a"), nullptr);
  EXPECT_EQ(*member(*v, "a"), Value::array({1}));
  EXPECT_EQ(member(*v, "none"), nullptr);
  EXPECT_EQ(member(*v, "missing"), nullptr);

  // Nothing but an object has members.
  for (const Value& notObject : {Value(), Value("s"), Value::array({Value{{"s", "x"}}})}) {
    EXPECT_EQ(member(notObject, "s"), nullptr);
    EXPECT_EQ(strAt(notObject, "s"), "");
    EXPECT_EQ(objectAt(notObject, "s"), Value::object());
  }
}

TEST(JsonReader, ReadsTypedMembers) {
  auto v = parse(R"({"name":"n","count":3,"big":18446744073709551615,"ratio":0.5,"on":true,
    "tags":["a","b"],"whole":2.0,"labels":{"x":"1"},"nums":[1,null,3],"none":null,"any":[1]})");
  ASSERT_TRUE(v);
  Reader r(*v);
  EXPECT_EQ(r.str("name"), "n");
  EXPECT_EQ(r.i64("count"), 3);
  EXPECT_EQ(r.get<int>("count"), 3);
  EXPECT_EQ(r.u64("big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.f64("ratio"), 0.5);
  EXPECT_TRUE(r.boolean("on"));
  EXPECT_EQ(r.strList("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.i64("whole"), 2);  // an integral float is accepted for an integer
  EXPECT_EQ((r.get<std::map<std::string, std::string>>("labels")),
            (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(r.get<std::vector<int64_t>>("nums"), (std::vector<int64_t>{1, 0, 3}));
  EXPECT_EQ(r.str("none", "dflt"), "dflt");
  EXPECT_EQ(r.str("missing", "dflt"), "dflt");
  EXPECT_EQ(r.i64("missing", 9), 9);
  EXPECT_FALSE(r.opt<std::vector<std::string>>("none").has_value());
  ASSERT_NE(r.raw("any"), nullptr);
  EXPECT_EQ(*r.raw("any"), Value::array({1}));
  EXPECT_TRUE(r.has("name"));
  EXPECT_FALSE(r.has("none"));
  r.strict();
  EXPECT_TRUE(r.ok()) << r.error()->message();
  EXPECT_TRUE(r.status());
}

TEST(JsonReader, NullEmptyAndMissingLists) {
  auto v = parse(R"({"empty":[],"null":null})");
  ASSERT_TRUE(v);
  Reader r(*v);
  auto empty = r.opt<std::vector<std::string>>("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(r.opt<std::vector<std::string>>("null").has_value());
  EXPECT_FALSE(r.opt<std::vector<std::string>>("missing").has_value());
  EXPECT_TRUE(r.ok());
}

TEST(JsonReader, NestedAndEach) {
  auto v = parse(R"({"spec":{"n":4,"k":"v"},"items":[{"id":"a"},{"id":"b","x":1}]})");
  ASSERT_TRUE(v);
  Reader r(*v);
  Reader spec = r.object("spec");
  EXPECT_EQ(spec.i64("n"), 4);
  EXPECT_EQ(spec.str("k"), "v");
  spec.strict();
  std::vector<std::string> ids;
  r.each("items", [&](Reader& item) { ids.push_back(item.str("id")); });
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  r.strict();
  EXPECT_TRUE(r.ok()) << r.error()->message();

  // Unknown members of an element are reported with its path.
  Reader r2(*v);
  r2.each("items", [&](Reader& item) {
    item.str("id");
    item.strict();
  });
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error()->message(), R"(json: unknown field "items[1].x")");
}

TEST(JsonReader, Refusals) {
  struct Case {
    std::string text;
    std::function<void(Reader&)> read;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"x","extra":1})",
       [](Reader& r) {
         r.str("name");
         r.strict();
       },
       R"(json: unknown field "extra")"},
      {R"({"count":1.5})", [](Reader& r) { r.i64("count"); },
       R"(json: cannot unmarshal number 1.5 into field "count" of type int64)"},
      {R"({"n":300})", [](Reader& r) { r.get<uint8_t>("n"); },
       R"(json: cannot unmarshal number 300 into field "n" of type uint8)"},
      {R"({"n":-1})", [](Reader& r) { r.u64("n"); },
       R"(json: cannot unmarshal number -1 into field "n" of type uint64)"},
      {R"({"n":9223372036854775808})", [](Reader& r) { r.i64("n"); },
       R"(json: cannot unmarshal number 9223372036854775808 into field "n" of type int64)"},
      {R"({"n":1e19})", [](Reader& r) { r.i64("n"); },
       R"(json: cannot unmarshal number 10000000000000000000 into field "n" of type int64)"},
      {R"({"n":2147483648})", [](Reader& r) { r.get<int>("n"); },
       R"(json: cannot unmarshal number 2147483648 into field "n" of type int32)"},
      {R"({"name":5})", [](Reader& r) { r.str("name"); },
       R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"count":"5"})", [](Reader& r) { r.i64("count"); },
       R"(json: cannot unmarshal string into field "count" of type int64)"},
      {R"({"on":"true"})", [](Reader& r) { r.boolean("on"); },
       R"(json: cannot unmarshal string into field "on" of type bool)"},
      {R"({"r":"0.5"})", [](Reader& r) { r.f64("r"); },
       R"(json: cannot unmarshal string into field "r" of type float64)"},
      {R"({"tags":["a",1]})", [](Reader& r) { r.strList("tags"); },
       R"(json: cannot unmarshal number into field "tags[1]" of type string)"},
      {R"({"tags":"a"})", [](Reader& r) { r.strList("tags"); },
       R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"m":{"a":1}})", [](Reader& r) { r.get<std::map<std::string, std::string>>("m"); },
       R"(json: cannot unmarshal number into field "m" of type string)"},
      {R"([1])", [](Reader&) {}, "json: cannot unmarshal array into value of type object"},
      {R"("s")", [](Reader&) {}, "json: cannot unmarshal string into value of type object"},
      {R"({})", [](Reader& r) { r.need<std::string>("id"); },
       R"(json: missing required field "id")"},
      {R"({"id":null})", [](Reader& r) { r.need<std::string>("id"); },
       R"(json: missing required field "id")"},
      {R"({"spec":{"n":1.5}})", [](Reader& r) { r.object("spec").i64("n"); },
       R"(json: cannot unmarshal number 1.5 into field "spec.n" of type int64)"},
      {R"({"spec":{"x":1}})",
       [](Reader& r) {
         Reader s = r.object("spec");
         s.strict();
       },
       R"(json: unknown field "spec.x")"},
      {R"({"spec":[]})", [](Reader& r) { r.object("spec"); },
       R"(json: cannot unmarshal array into field "spec" of type object)"},
      {R"({"items":[{"a":1},"x"]})", [](Reader& r) { r.each("items", [](Reader&) {}); },
       R"(json: cannot unmarshal string into field "items[1]" of type object)"},
      {R"({"items":{}})", [](Reader& r) { r.each("items", [](Reader&) {}); },
       R"(json: cannot unmarshal object into field "items" of type []object)"},
      {R"({"mode":"fast"})", [](Reader& r) { r.reject("mode", "must be \"a\" or \"b\""); },
       R"(json: field "mode": must be "a" or "b")"},
      // Only the first error is kept.
      {R"({"a":"x","b":"y"})",
       [](Reader& r) {
         r.i64("a");
         r.i64("b");
         r.strict();
       },
       R"(json: cannot unmarshal string into field "a" of type int64)"},
      // Keys from outside are quoted with escapes.
      {"{\"a\\nb\":1}", [](Reader& r) { r.strict(); }, R"(json: unknown field "a\nb")"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    Reader r(*v);
    c.read(r);
    ASSERT_NE(r.error(), nullptr) << c.text;
    EXPECT_EQ(r.error()->message(), c.want) << c.text;
    EXPECT_TRUE(r.error()->is(kInvalid));
    EXPECT_FALSE(r.status());
  }
}

TEST(JsonMatchFields, ExactlyElseUnderSimpleCaseFolding) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"id":1})", R"({"id":1})"},  // an exact match beats an earlier folded one
      {R"({"ID":1})", R"({"ID":1})"},
      {R"({"Id":1})", R"({"ID":1})"},  // else the first field that folds to it
      {"{\"\u017Fource\":\"s\"}", R"({"source":"s"})"},
      {"{\"\u017FOURCE\":\"s\"}", R"({"source":"s"})"},
      {"{\"\u212Aind\":\"k\"}", R"({"kind":"k"})"},  // the Kelvin sign
      {"{\"\u212AIND\":\"k\"}", R"({"kind":"k"})"},
      {"{\"\u0130D\":1,\"\u0131d\":2}", "{}"},  // dotted and dotless i fold to themselves
      {"{\"sssource\":1,\"\u017F\":2}", "{}"},
      {"{\"SOURCE\":\"a\",\"\u017Fource\":\"b\"}", R"({"source":"b"})"},  // the later wins
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    auto got = matchFields(*v, {"ID", "id", "source", "kind"});
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(encode(*got), c.want) << c.in;
  }
  EXPECT_FALSE(matchFields(*parse("[]"), {"id"}));
}

TEST(JsonReader, DefaultsAfterError) {
  auto v = parse(R"({"a":"x","b":5})");
  ASSERT_TRUE(v);
  Reader r(*v);
  EXPECT_EQ(r.i64("a", 1), 1);
  EXPECT_EQ(r.i64("b", 2), 2);  // valid, but the reader has failed already
}

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "json_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(JsonFile, ReadsValidFile) {
  auto v = readFile(write("ok.json", "{\"a\": [1, 2]}\n"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(encode(*v), R"({"a":[1,2]})");
}

TEST_F(JsonFile, MalformedFileIsAnError) {
  auto p = write("bad.json", "{\n  \"a\": 1,\n  \"b\" 2\n}\n");
  auto v = readFile(p);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            p.string() + ": line 3, column 7: invalid character '2' after object key");
  EXPECT_TRUE(v.error().is(kInvalid));

  auto cut = readFile(write("cut.json", "{\"a\": [1,"));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("unexpected end of JSON input"), std::string::npos);
  EXPECT_FALSE(readFile(write("empty.json", "")));
  EXPECT_FALSE(readFile(write("binary.json", std::string("\0\xff\x01", 3))));
}

TEST_F(JsonFile, MissingFileAndFolder) {
  auto v = readFile(dir_ / "absent.json");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(kNotExist));
  EXPECT_FALSE(readFile(dir_));
}

}  // namespace
}  // namespace base::json
