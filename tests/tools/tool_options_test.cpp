/*
 * Checks the argument readers that the tools share: plain values, integers, three-state booleans,
 * comma-separated lists and pagination, then the getters with fixed names and the result builder.
 * Apart from the last, the tests build a request from JSON text, call a reader directly and
 * compare the value or the exact failure text. The failure texts differ by reader: single values
 * and integers give the type failure alone, while three-state booleans, lists and pagination put a
 * prefix with the argument's name in front.
 */
#include <gtest/gtest.h>

#include "tools/tool_options.h"

namespace tools {
namespace {

// Fills the request by position, name first. arguments must be valid JSON but need not be an
// object, which ArgumentsTest relies on.
mcp::CallToolRequest request(const std::string& arguments) {
  return mcp::CallToolRequest{"t", mcp::Json::parse(arguments)};
}

TEST(OptionalParamTest, KindsAndTypeWords) {
  const mcp::CallToolRequest r =
      request(R"({"s":"text","b":true,"n":2.5,"a":["x"],"o":{},"z":null,"e":""})");
  const struct {
    const char* name;
    std::string text;  // the text form's value, or its failure
  } texts[] = {
      {"s", "text"},
      {"e", ""},
      {"missing", ""},
      {"b", "parameter b is not of type string, is bool"},
      {"n", "parameter n is not of type string, is number"},
      {"a", "parameter a is not of type string, is array"},
      {"o", "parameter o is not of type string, is object"},
      {"z", "parameter z is not of type string, is null"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = optionalParam<std::string>(r, c.name);
    // Folds value and failure into one text. A present empty string and a missing member both read
    // as "", without a failure.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.text);
  }

  base::Result<bool> b = optionalParam<bool>(r, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(*b);
  // A missing boolean reads as false, so this reader cannot tell it from a given false;
  // optionalBoolParam can.
  base::Result<bool> noBool = optionalParam<bool>(r, "missing");
  ASSERT_TRUE(noBool.ok());
  EXPECT_FALSE(*noBool);
  base::Result<bool> badBool = optionalParam<bool>(r, "s");
  ASSERT_FALSE(badBool.ok());
  EXPECT_EQ(badBool.error().message(), "parameter s is not of type bool, is string");

  base::Result<double> n = optionalParam<double>(r, "n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2.5);
  base::Result<double> badNumber = optionalParam<double>(r, "z");
  ASSERT_FALSE(badNumber.ok());
  EXPECT_EQ(badNumber.error().message(), "parameter z is not of type number, is null");
}

// Fractions are cut toward zero, so -2.9 gives -2, and results are held within the signed 32-bit
// range though the type is 64 bits wide: 1e10 gives 2147483647. The default replaces a result of
// zero, not just a missing member: 0.4 is cut to 0 and then becomes 7.
TEST(IntParamTest, TruncatesClampsAndDefaults) {
  const struct {
    const char* arguments;
    std::int64_t plain;        // optionalIntParam
    std::int64_t withDefault;  // optionalIntParamWithDefault, default 7
  } cases[] = {
      {R"({})", 0, 7},
      {R"({"p":2.9})", 2, 2},
      {R"({"p":-2.9})", -2, -2},
      {R"({"p":0})", 0, 7},
      {R"({"p":0.4})", 0, 7},
      {R"({"p":-0.9})", 0, 7},
      {R"({"p":-3})", -3, -3},
      {R"({"p":100})", 100, 100},
      {R"({"p":2147483647.9})", 2147483647, 2147483647},
      {R"({"p":1e10})", 2147483647, 2147483647},
      {R"({"p":-1e10})", -2147483648, -2147483648},
      {R"({"p":18446744073709551615})", 2147483647, 2147483647},
      {R"({"p":1e308})", 2147483647, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const mcp::CallToolRequest r = request(c.arguments);
    base::Result<std::int64_t> plain = optionalIntParam(r, "p");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, c.plain);
    base::Result<std::int64_t> withDefault = optionalIntParamWithDefault(r, "p", 7);
    ASSERT_TRUE(withDefault.ok());
    EXPECT_EQ(*withDefault, c.withDefault);
  }
  // The default does not stand in for a value of the wrong type; even the text "3" fails and is
  // not converted.
  base::Result<std::int64_t> bad = optionalIntParamWithDefault(request(R"({"p":"3"})"), "p", 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parameter p is not of type number, is string");
}

// Missing, false and true are three separate results. A JSON null is not the same as missing: it
// fails as a wrong type.
TEST(BoolParamTest, ThreeStates) {
  const struct {
    const char* arguments;
    std::optional<bool> want;
    std::string failure;
  } cases[] = {
      {R"({})", std::nullopt, ""},
      {R"({"f":false})", false, ""},
      {R"({"f":true})", true, ""},
      {R"({"f":"true"})", std::nullopt,
       "failed to get f argument: parameter f is not of type bool, is string"},
      {R"({"f":null})", std::nullopt,
       "failed to get f argument: parameter f is not of type bool, is null"},
      {R"({"f":1})", std::nullopt,
       "failed to get f argument: parameter f is not of type bool, is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    base::Result<std::optional<bool>> got = optionalBoolParam(request(c.arguments), "f");
    // An empty failure text marks a row that must succeed; want is compared only then.
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
}

// A value is split at commas, each piece is trimmed and empty pieces are dropped: " github_cloud ,
// ,slack,," gives two entries. Missing, empty and blank-only texts give an empty list without a
// failure, but a JSON array is refused.
TEST(ArrayParamTest, CommaSeparatedTextOnly) {
  using List = std::vector<std::string>;
  // The JSON text is left open after the values, so that each row can add its own tail and the
  // closing quote and brace.
  std::string most = R"({"l":"a)";
  // Starts at 1 because the first a is already there: 9999 more make 10000 values, exactly the
  // limit. The row that adds only blank and empty pieces still passes, and the one that adds b
  // makes 10001 and fails.
  for (int i = 1; i < 10000; ++i) most += ",a";
  const List tenThousand(10000, "a");
  const struct {
    std::string arguments;
    List want;
    std::string failure;
  } cases[] = {
      {R"({})", {}, ""},
      {R"({"l":""})", {}, ""},
      {R"({"l":" github_cloud , ,slack,,"})", {"github_cloud", "slack"}, ""},
      {R"({"l":" , ,\t,\n"})", {}, ""},
      {R"({"l":"zel, agent"})", {"zel", "agent"}, ""},
      // Case, duplicates and unknown values are kept as given.
      {R"({"l":"B,b,B,no such value"})", {"B", "b", "B", "no such value"}, ""},
      // Unicode white space trims too; inner blanks stay.
      {"{\"l\":\"\\u00a0high\\u3000,\\u2003low \\u0085\"}", {"high", "low"}, ""},
      {"{\"l\":\"\\u00e9t\\u00e9 , a b\"}", {"\u00e9t\u00e9", "a b"}, ""},
      {R"({"l":["github_cloud","slack"]})",
       {},
       "failed to get l argument: parameter l is not of type string, is array"},
      {R"({"l":null})", {}, "failed to get l argument: parameter l is not of type string, is null"},
      {R"({"l":3})", {}, "failed to get l argument: parameter l is not of type string, is number"},
      // Ten thousand values at most; empty pieces do not count.
      {most + R"(, ,"})", tenThousand, ""},
      {most + R"(,b"})", {}, "failed to get l argument: more than 10000 comma-separated values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    base::Result<List> got = getArrayParam(request(c.arguments), "l");
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
}

// No range is enforced: page -3 and limit 100 pass as given. Zero is replaced by the default, 1
// for page and 10 for limit, also when it comes from cutting a fraction, as with page 0.4.
TEST(PaginationTest, DefaultsWithoutBounds) {
  const struct {
    const char* arguments;
    models::PaginationParams want;
    std::string failure;
  } cases[] = {
      {R"({})", {1, 10}, ""},
      {R"({"page":2.9,"limit":5})", {2, 5}, ""},
      {R"({"page":0.4,"limit":0})", {1, 10}, ""},
      {R"({"page":-3,"limit":100})", {-3, 100}, ""},
      {R"({"page":"2"})",
       {},
       "failed to get page argument: parameter page is not of type number, is string"},
      {R"({"page":null})",
       {},
       "failed to get page argument: parameter page is not of type number, is null"},
      {R"({"page":1,"limit":[10]})",
       {},
       "failed to get limit argument: parameter limit is not of type number, is array"},
      // Page is read first, so its failure wins.
      {R"({"page":true,"limit":"x"})",
       {},
       "failed to get page argument: parameter page is not of type number, is bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    base::Result<models::PaginationParams> got = getPaginationParams(request(c.arguments));
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
}

// A request whose arguments are not an object behaves as if no argument had been given, even for
// an array or text that contains the word page. One reader of each kind is tried: list, single
// text, flag and pagination.
TEST(ArgumentsTest, MissingOrNotAnObjectReadsAsAbsent) {
  for (const char* arguments : {"null", R"(["page",3])", R"("page=3")", "7"}) {
    SCOPED_TRACE(arguments);
    const mcp::CallToolRequest r = request(arguments);
    base::Result<std::vector<std::string>> list = getDataSourceTypes(r);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    base::Result<std::string> text = getGroupBy(r);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "");
    base::Result<std::optional<bool>> flag = optionalBoolParam(r, "is_managed_secret");
    ASSERT_TRUE(flag.ok());
    EXPECT_FALSE(flag->has_value());
    base::Result<models::PaginationParams> pagination = getPaginationParams(r);
    ASSERT_TRUE(pagination.ok());
    EXPECT_EQ(*pagination, (models::PaginationParams{1, 10}));
  }
}

TEST(GettersTest, ReadTheirFixedNamesWithTheirReaders) {
  const mcp::CallToolRequest r = request(
      R"({"data_source_types":"a,b","detector_types":"zel","visibilities":" x ",)"
      R"("group_by":" g ","order_by":"high_count,critical_count","order_direction":"asc"})");
  // The results are dereferenced without an ok check, so the arguments in this request must stay
  // valid ones.
  EXPECT_EQ(*getDataSourceTypes(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*getDetectorTypes(r), (std::vector<std::string>{"zel"}));
  EXPECT_EQ(*getResourceVisibilities(r), (std::vector<std::string>{"x"}));
  // Single texts pass unchanged: not trimmed, not split.
  EXPECT_EQ(*getGroupBy(r), " g ");
  EXPECT_EQ(*getOrderBy(r), "high_count,critical_count");
  EXPECT_EQ(*getOrderDirection(r), "asc");

  // Single texts fail bare; lists fail wrapped.
  const mcp::CallToolRequest bad =
      request(R"({"group_by":1,"order_by":[],"order_direction":null,"detector_types":{}})");
  EXPECT_EQ(getGroupBy(bad).error().message(),
            "parameter group_by is not of type string, is number");
  EXPECT_EQ(getOrderBy(bad).error().message(),
            "parameter order_by is not of type string, is array");
  EXPECT_EQ(getOrderDirection(bad).error().message(),
            "parameter order_direction is not of type string, is null");
  EXPECT_EQ(getDetectorTypes(bad).error().message(),
            "failed to get detector_types argument: parameter detector_types is not of type "
            "string, is object");
}

// The builder wraps the text as given, neither quoting nor parsing it, and leaves isError false.
TEST(ResultTest, OneTextItemHoldingExactlyTheText) {
  const mcp::CallToolResult result = newToolResultWithoutDisclaimer("[]");
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text, "[]");
  EXPECT_FALSE(result.isError);
}

}  // namespace
}  // namespace tools
