/*
 * Checks the template set by rendering small in-memory templates and comparing the whole output
 * byte for byte. Text goes through Set::Parse into a set, and a named template is then rendered
 * over a tree of Value objects. Parsing and rendering can each fail with an error, so the refusal
 * cases are split by the stage that must report them. The tests share no state.
 */
#include "common/platform/htmltmpl/htmltmpl.h"

#include <gtest/gtest.h>

namespace norva::htmltmpl {
namespace htmltmpl_test {

Result<Set> ParseOne(const std::string& text, std::map<std::string, Function> functions = {}) {
  std::vector<std::pair<std::string, std::string>> sources{{"t.tmpl", text}};
  return Set::Parse(sources, std::move(functions));
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. After a failure
// the caller gets an empty string, with the failure already recorded.
std::string RenderOne(const std::string& text, const Value& data, std::string_view name = "page") {
  auto set = ParseOne(text);
  EXPECT_TRUE(set) << set.error().message();
  if (!set) return {};
  auto out = set->Render(name, data);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

TEST(HTMLTemplate, EscapesEveryWrittenValue) {
  Value data = Value::Object({{"Name", "<script>alert('x')</script> & \"q\""}});
  // The comparison is exact: quotes must come out as the numeric forms &#34; and &#39;, so an
  // equivalent named entity would fail.
  EXPECT_EQ(RenderOne(R"({{#define page}}<p title="{{Name}}">{{Name}}</p>{{/define}})", data),
            "<p title=\"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;\">"
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</p>");
  // A value that looks like a tag of the template language is text too.
  EXPECT_EQ(RenderOne("{{#define page}}{{V}}{{/define}}", Value::Object({{"V", "{{> page}}"}})), "{{&gt; page}}");
}

TEST(HTMLTemplate, BlocksIncludesAndScopes) {
  // The line breaks around the definitions and the top-level comment must be accepted, though
  // other stray text is refused. The break after {{/if}} lies inside page, which is why each
  // expected text has a newline there.
  const std::string text = R"(
{{! the list page }}
{{#define page}}{{#if Title}}<h1>{{Title}}</h1>{{#elif Fallback}}<h2>{{Fallback}}</h2>{{#else}}none{{/if}}
{{#each Items}}[{{> item}}]{{#else}}empty{{/each}}{{#with Extra}}({{.Note}}){{#else}}-{{/with}}{{/define}}
{{#define item}}{{.Name}}{{#if eq .ID Selected}}*{{/if}}{{#if not .Active}}!{{/if}}{{/define}}
)";
  // With Selected "b", item a gives "A", while b gives "B*!": its ID matches and it is not active.
  // Selected is no member of an item, so the included template must find it in the outer values.
  Value items = List{Value::Object({{"ID", "a"}, {"Name", "A"}, {"Active", true}}),
                     Value::Object({{"ID", "b"}, {"Name", "B"}, {"Active", false}})};
  struct Case {
    const char* name;
    Value data;
    std::string want;
  } cases[] = {
      {"title and selection from the outer scope",
       Value::Object({{"Title", "T"}, {"Fallback", ""}, {"Items", items}, {"Selected", "b"}, {"Extra", Value()}}),
       "<h1>T</h1>\n[A][B*!]-"},
      {"elif, empty list, with",
       Value::Object({{"Title", ""}, {"Fallback", "F"}, {"Items", List{}}, {"Selected", ""},
                      {"Extra", Value::Object({{"Note", "n"}})}}),
       "<h2>F</h2>\nempty(n)"},
      {"else branch, absent list",
       Value::Object({{"Title", ""}, {"Fallback", Value()}, {"Items", Value()}, {"Selected", ""}, {"Extra", Value()}}),
       "none\nempty-"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderOne(text, c.data), c.want) << c.name;
}

TEST(HTMLTemplate, CallsFunctionsWithLiteralsAndPaths) {
  // Arguments arrive already evaluated: "ab" and "-<x>" become "AB-<X>". Escaping follows the
  // call, so the result is written as "AB-&lt;X&gt;".
  std::map<std::string, Function> functions{{"upper", [](std::span<const Value> args) -> Result<Value> {
                                               std::string s = *args[0].AsString() + *args[1].AsString();
                                               for (char& c : s) c = static_cast<char>(std::toupper(c));
                                               return Value(s);
                                             }}};
  auto set = ParseOne(R"({{#define page}}{{upper Name "-<x>"}}|{{#if eq View "login"}}L{{/if}}{{/define}})", functions);
  ASSERT_TRUE(set) << set.error().message();
  auto out = set->Render("page", Value::Object({{"Name", "ab"}, {"View", "login"}}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "AB-&lt;X&gt;|L");
}

TEST(HTMLTemplate, RefusesBrokenSourcesAndUnknownNames) {
  const char* broken[] = {
      "{{#define page}}{{#if X}}open{{/define}}",      // block closed by the wrong tag
      "{{#define page}}{{X}}",                        // definition without its end
      "stray text {{#define page}}{{/define}}",       // text outside a definition
      "{{#define page}}{{> missing}}{{/define}}",     // include of an undefined template
      "{{#define page}}{{/define}}{{#define page}}{{/define}}",  // defined twice
      "{{#define page}}{{nofunc A B}}{{/define}}",    // unknown function
      "{{#define page}}{{#loop X}}{{/loop}}{{/define}}",  // unknown block
      "{{#define page}}{{X}{{/define}}",              // bad path
      "{{#define page}}{{\"open}}{{/define}}",        // unterminated text
  };
  // EXPECT lets the remaining sources run after one is wrongly accepted; error() is read only when
  // parsing failed.
  for (const char* text : broken) {
    auto set = ParseOne(text);
    EXPECT_FALSE(set) << text;
    if (!set) {
      EXPECT_TRUE(Is(set.error(), kErrTemplate)) << text;
    }
  }
  // Parsing succeeds because names are checked against the values only while rendering. An empty
  // object lacks Missing, so that is an error, not empty text.
  auto set = ParseOne("{{#define page}}{{Known.Missing}}{{/define}}{{#define top}}{{Unknown}}{{/define}}");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->Render("page", Value::Object({{"Known", Value::Object()}})));
  EXPECT_FALSE(set->Render("top", Value::Object()));
  EXPECT_FALSE(set->Render("absent", Value::Object()));
  // Below an absent value every name is absent.
  auto out = set->Render("page", Value::Object({{"Known", Value()}}));
  // The page that failed over an empty object now renders as empty text, because Known is present
  // but null.
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

}  // namespace htmltmpl_test
}  // namespace norva::htmltmpl
