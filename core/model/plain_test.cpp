#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/model/model.h"

namespace core::model {
namespace {

// What the tree reads of the text's first value, strictly, as the graph check does.
std::string treeRead(std::string_view json) {
  auto g = parseBlockGraph(json, Members::kStrict);
  if (!g) return "error: " + g.error().message();
  return base::json::encode(toJSON(*g));
}

std::string plainRead(std::string_view json, size_t& end) {
  auto g = readPlainBlockGraph(json, end);
  return g ? base::json::encode(toJSON(*g)) : "not plain";
}

// A document with every member a block can have, values of every kind, escapes and nulls.
const std::string kRich = R"({"id":"g\u00e9\/\ud83d\ude00","root":"b","blocks":[
  {"id":"a","name":"A \"quoted\"\n","version":"1","category":"logic","kind":"deterministic",
   "side":"pure","inputs":[],"outputs":[{"name":"o","type":"T","required":true,
   "description":"out","fields":[{"name":"f","type":"U","fields":[{"name":"g","type":"V"}]}]}],
   "refs":null,"cost":{"model":"fixed","currency":"EUR","fixed":{"amount":-0.5e1},"notes":"n"},
   "metadata":{"z":1,"a":[1,2.5,{"y":null,"b":true}],"big":123456789012345678901,"neg":-0},
   "tests":[{"name":"t","in":{"x":1},"expect":{}},null,{"name":"u","in":null}],
   "language":"shell","entrypoint":"run.sh","capabilities":[{"effect":"llm.infer",
   "scope":"class:reasoning","notes":"why"}],"hash":"h"},
  null,
  {"id" : "b" , "side":"effect", "kind":"non-deterministic", "inputs":[{"name":"o","type":"T",
   "required":false},null], "refs":[{"kind":"uses","to":"a","as":"x"},{"kind":"contains",
   "to":"a"}], "cost":{"model":"metered","metered":{"unit":"read","unitPrice":0.25,
   "includedUnits":10}}, "tests":[], "capabilities":null, "name":null}
]} trailing words)";

TEST(PlainTest, ReadsWhatTheTreeReads) {
  const std::vector<std::string> docs = {
      kRich,
      R"({})",
      R"(  {"id":"g","root":"","blocks":[]}  )",
      R"({"blocks":[{"id":"x","cost":{"fixed":{}}},{"id":"y","cost":{"fixed":null}}]})",
      R"({"blocks":[{"id":"x","metadata":{"k":1e3,"k2":1E-2,"k3":[[],[[]]],"":"\u0000"}}]})",
      R"({"id":"\u00E9\t\b\f\r","blocks":[{"id":"é€😀"}]})",
      // Free values are parsed as the tree parses them: a key again keeps its last value.
      R"({"blocks":[{"metadata":{"b":1,"a":1,"b":{"c":2,"c":3}}}]})",
  };
  for (const auto& doc : docs) {
    size_t end = 0;
    std::string plain = plainRead(doc, end);
    ASSERT_NE(plain, "not plain") << doc;
    EXPECT_EQ(plain, treeRead(std::string_view(doc).substr(0, end))) << doc;
  }
  size_t end = 0;
  ASSERT_TRUE(readPlainBlockGraph(kRich, end));
  EXPECT_EQ(kRich.substr(end), " trailing words");
}

TEST(PlainTest, LeavesEverythingElseToTheTree) {
  std::string deep = R"({"blocks":[{"inputs":)";
  for (int i = 0; i < 70; ++i) deep += R"([{"name":"p","fields":)";
  deep += "[]";
  for (int i = 0; i < 70; ++i) deep += "}]";
  deep += "}]}";
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"a key again", R"({"id":"a","id":"b"})"},
      {"a key again, null first", R"({"blocks":[{"id":null,"id":"b"}]})"},
      {"a key in another case", R"({"ID":"a"})"},
      {"an unknown key", R"({"id":"a","colour":"red"})"},
      {"an unknown key, null", R"({"blocks":[{"colour":null}]})"},
      {"not UTF-8", "{\"id\":\"a\xff\"}"},
      {"a lone surrogate", R"({"id":"\ud800"})"},
      {"a low surrogate first", R"({"id":"\udc00\ud800"})"},
      {"a number for text", R"({"id":5})"},
      {"text for a number", R"({"blocks":[{"cost":{"fixed":{"amount":"5"}}}]})"},
      {"text for a flag", R"({"blocks":[{"inputs":[{"required":"yes"}]}]})"},
      {"an object for a list", R"({"blocks":{}})"},
      {"a list for free values", R"({"blocks":[{"metadata":[]}]})"},
      {"a number for a record", R"({"blocks":[{"cost":{"fixed":5}}]})"},
      {"a trailing comma", R"({"id":"a",})"},
      {"a list", R"([])"},
      {"null", R"(null)"},
      {"nothing", ""},
      {"a byte order mark", "\xEF\xBB\xBF{}"},
      {"a cut document", R"({"id":"a","blocks":[{"id":"b"})"},
      {"a number out of range", R"({"blocks":[{"cost":{"fixed":{"amount":1e400}}}]})"},
      {"a number too small", R"({"blocks":[{"cost":{"fixed":{"amount":1e-400}}}]})"},
      {"a leading zero", R"({"blocks":[{"cost":{"fixed":{"amount":01}}}]})"},
      {"a control byte", "{\"id\":\"a\x01\"}"},
      {"an unknown escape", R"({"id":"\q"})"},
      {"a bad free value", R"({"blocks":[{"metadata":{"a":tru}}]})"},
      {"fields too deep", deep},
  };
  for (const auto& [name, doc] : docs) {
    size_t end = 0;
    EXPECT_EQ(plainRead(doc, end), "not plain") << name;
  }
}

// Whatever a mangled document becomes, what is read plainly is what the tree reads.
TEST(PlainTest, ManglingNeverReadsOtherwise) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\ nul0123456789-+.eEtrfsa\xc3\xa9\xff";
  size_t plain = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc = kRich;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          doc.erase(at, 1 + rng() % 4);
          break;
        default:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    size_t end = 0;
    std::string got = plainRead(doc, end);
    if (got == "not plain") continue;
    ++plain;
    ASSERT_EQ(got, treeRead(std::string_view(doc).substr(0, end))) << doc;
  }
  // Many edits land in text or white space, and those documents are still read plainly.
  EXPECT_GT(plain, 200u);
}

}  // namespace
}  // namespace core::model
