// The flat document: it reads every text as the tree reader does, and the canonical forms written
// from it are the bytes the forms write from the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/vectors.h"
#include "json/canonical.h"
#include "json/document.h"
#include "json/jcs.h"
#include "json/json.h"

namespace {

using namespace rodad::json;

// Every form of the document against the same form of the tree read from the same text.
void expect_same_forms(const Document& doc, const Value& tree, const std::string& name) {
  EXPECT_EQ(document_canonical_json(doc), canonical_json(tree)) << name;
  EXPECT_EQ(document_canonical_bytes_without_signatures(doc).value(), canonical_bytes_without_signatures(tree).value()) << name;
  const auto jcs_doc = document_jcs_canonicalize(doc);
  const auto jcs_tree = jcs_canonicalize(tree);
  ASSERT_EQ(jcs_doc.has_value(), jcs_tree.has_value()) << name;
  if (jcs_doc)
    EXPECT_EQ(*jcs_doc, *jcs_tree) << name;
  else
    EXPECT_EQ(jcs_doc.error().cause, jcs_tree.error().cause) << name;
}

TEST(DocumentSuite, ReadsAndWritesEveryCaseAsTheTreeDoes) {
  auto files = test_support::suite_files("json_parsing/test_parsing");
  const auto transform = test_support::suite_files("json_parsing/test_transform");
  files.insert(files.end(), transform.begin(), transform.end());
  ASSERT_FALSE(files.empty()) << "no vectors under " << test_support::vectors_dir();
  int accepted = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = test_support::read_file(path);
    for (const Deep deep : {Deep::refuse, Deep::defer}) {
      const auto tree = parse(text, deep);
      // Without positions the reading is the same: only what is kept differs.
      const auto doc = Document::read(text, deep);
      ASSERT_EQ(doc.has_value(), tree.has_value()) << name;
      if (!doc) {
        EXPECT_EQ(doc.error(), tree.error()) << name;
        continue;
      }
      ++accepted;
      EXPECT_EQ(doc->to_value(doc->root()), *tree) << name;
      expect_same_forms(*doc, *tree, name);
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(Document, FormsOfObjectsWithRepeatsSignaturesAndEscapes) {
  const std::vector<std::string> texts = {
      R"({"b":1,"a":2,"b":3,"signature":"s","signature_pqc":"p","n":{"signature":1}})",
      R"({"k\u00e9":"\ud83d\ude00","k\u00e9":"x","\u007f":"\u0001\"\\/","z":[1E+2,-0,1e400]})",
      "{\"\xef\xbd\x9e\":2,\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":3,\"a\\u0000\":4,\"a\":5}",
      R"([{"y":[{"b":0,"a":1}],"x":{}},[],"",true,false,null])",
      // More than the sixteen members sorted in place.
      R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"c":18})",
  };
  for (const auto& text : texts) {
    const auto doc = Document::read(text);
    ASSERT_TRUE(doc.has_value()) << text;
    expect_same_forms(*doc, parse(text).value(), text);
  }
  const auto doc = Document::read(texts[0]);
  EXPECT_EQ(document_canonical_bytes_without_signatures(*doc).value(), R"({"a":2,"b":3,"n":{"signature":1}})");
}

TEST(Document, NodesChildrenAndTexts) {
  const std::string text = R"([1.50,{"a":[true,"x\ny"],"b":null},"plain","caf)" "\xc3\xa9" R"("])";
  const auto doc = Document::read(text);
  ASSERT_TRUE(doc.has_value());
  const auto root = doc->root();
  EXPECT_EQ(doc->kind(root), Kind::array);
  EXPECT_EQ(doc->children(root), 4u);
  EXPECT_EQ(doc->end(root), doc->size());
  const auto number = root + 1;
  EXPECT_EQ(doc->text(number), "1.50");
  const auto object = doc->end(number);
  EXPECT_EQ(doc->kind(object), Kind::object);
  EXPECT_EQ(doc->children(object), 4u);  // two keys and their values
  EXPECT_EQ(doc->text(object + 1), "a");
  const auto inner = object + 2;
  EXPECT_EQ(doc->children(inner), 2u);
  EXPECT_TRUE(doc->as_bool(inner + 1));
  EXPECT_EQ(doc->text(inner + 2), "x\ny");
  EXPECT_EQ(doc->text(doc->end(inner)), "b");
  EXPECT_EQ(doc->kind(doc->end(inner) + 1), Kind::null_);
  const auto plain = doc->end(object);
  const auto accented = doc->end(plain);
  EXPECT_EQ(doc->end(accented), doc->size());

  // Strings without escapes are views into the text; only an escape makes a decoded copy.
  const auto in_text = [&](std::string_view s) { return s.data() >= text.data() && s.data() < text.data() + text.size(); };
  EXPECT_TRUE(in_text(doc->text(plain)));
  EXPECT_TRUE(in_text(doc->text(accented)));
  EXPECT_TRUE(in_text(doc->text(number)));
  EXPECT_FALSE(in_text(doc->text(inner + 2)));
  // Only printable ASCII read without escapes may be copied by the writers as it stands.
  EXPECT_TRUE(doc->is_plain_string(plain));
  EXPECT_FALSE(doc->is_plain_string(accented));
  EXPECT_FALSE(doc->is_plain_string(inner + 2));
  EXPECT_EQ(document_canonical_json(*doc), R"([1.50,{"a":[true,"x\ny"],"b":null},"plain","caf\u00e9"])");
}

TEST(Document, PositionsOnlyWhenAskedFor) {
  const std::string text = "{\n \"k\": [1]}";
  const auto bare = Document::read(text);
  const auto kept = Document::read(text, Deep::refuse, /*positions=*/true);
  ASSERT_TRUE(bare && kept);
  EXPECT_FALSE(bare->begin_position(0).known());
  EXPECT_EQ(kept->begin_position(0), (Position{1, 1}));
  EXPECT_EQ(kept->end_position(1), (Position{2, 4}));  // the key's closing quote
  EXPECT_EQ(kept->begin_position(2), (Position{2, 7}));
  EXPECT_EQ(kept->end_position(2), (Position{2, 9}));
}

// The reader passes over up to sixteen bytes at a time inside strings: a byte that needs attention
// must be found at every place in and across those blocks, and an error reported at its own column.
TEST(Document, StringBytesNeedingAttentionAtEveryOffset) {
  struct Special {
    std::string source;   // as written inside the string
    std::string decoded;  // what the string then holds, or
    std::string error;    // the error it causes at the special's first byte
  };
  const std::vector<Special> specials = {
      {"\\n", "\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\\\"", "\"", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\x7f", "\x7f", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
      {"\\x", "", "invalid escape"},
  };
  for (size_t before = 0; before < 40; ++before) {
    for (const auto& sp : specials) {
      const std::string tail(45 - before, 'b');
      const std::string text = "\"" + std::string(before, 'a') + sp.source + tail + "\"";
      const auto doc = Document::read(text);
      const auto tree = parse(text);
      if (sp.error.empty()) {
        ASSERT_TRUE(doc && tree) << text;
        EXPECT_EQ(doc->text(doc->root()), std::string(before, 'a') + sp.decoded + tail) << text;
        EXPECT_EQ(tree->as_string(), doc->text(doc->root())) << text;
      } else {
        ASSERT_FALSE(doc.has_value()) << text;
        // An escape is reported at its second byte, any other byte at itself.
        const size_t column = before + 2 + (sp.source[0] == '\\' ? 1 : 0);
        EXPECT_EQ(doc.error().to_string(), sp.error + " at line 1 column " + std::to_string(column)) << text;
        EXPECT_EQ(tree.error(), doc.error()) << text;
      }
    }
  }
}

}  // namespace
