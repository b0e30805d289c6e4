#pragma once
// Query texts with the text form of their tree or the message they fail
// with. The parser test checks every row; the rows are also the seed corpus
// of the parser's fuzz target.
#include <string>
#include <vector>

namespace I2::Test {

struct QueryCase {
    std::string query;
    std::string expected;  // str() of the tree, or what() of the exception
    bool fails;
};

inline QueryCase Parses(std::string query, std::string text) { return {std::move(query), std::move(text), false}; }
inline QueryCase Fails(std::string query, std::string message) {
    return {std::move(query), std::move(message), true};
}

inline const std::vector<QueryCase>& QueryCases() {
    static const std::vector<QueryCase> cases = {
        // Empty and blank texts: the previous token is the initial one.
        Fails("", "Unexpected value  at 1"),
        Fails("   ", "Unexpected value  at 4"),
        Fails("\t\n", "Unexpected value  at 3"),

        // Terms and grouping.
        Parses("filename:a", "filename:a"),
        Parses("(filename:a)", "filename:a"),
        Parses("((filename:a))", "filename:a"),
        Parses("( a:1 )", "a:1"),
        Parses("a:1 AND b:2 \r\n", "(a:1) AND (b:2)"),
        Parses("a:1 AND b:2\n", "(a:1) AND (b:2\n)"),  // only a space ends a word
        Parses("name:caf\xC3\xA9", "name:caf\xC3\xA9"),
        Parses(std::string("a:x\0y", 5), std::string("a:x\0y", 5)),  // a zero byte is an ordinary byte

        // Operators fold left to right with no precedence.
        Parses("a:1 AND b:2 OR c:3", "((a:1) AND (b:2)) OR (c:3)"),
        Parses("a:1 OR b:2 AND c:3", "((a:1) OR (b:2)) AND (c:3)"),
        Parses("a:1 AND_NOTIN b:2", "(a:1) NOTIN (b:2)"),
        Parses("a:1 or b:2", "(a:1) OR (b:2)"),
        Parses("a:1 and b:2 and_notin c:3", "((a:1) AND (b:2)) NOTIN (c:3)"),
        Parses("filename:a AND (ext:b OR ext:c)", "(filename:a) AND ((ext:b) OR (ext:c))"),
        Parses("a:1 AND (b:2) OR c:3", "((a:1) AND (b:2)) OR (c:3)"),
        Parses("(a:1 OR b:2) AND (c:3 OR d:4)", "((a:1) OR (b:2)) AND ((c:3) OR (d:4))"),
        Parses("a:1 AND (b:2 OR (c:3 AND_NOTIN d:4))", "(a:1) AND ((b:2) OR ((c:3) NOTIN (d:4)))"),

        // A second operator replaces one still pending.
        Parses("a:1 AND OR b:2", "(a:1) OR (b:2)"),
        Parses("a:1 OR AND_NOTIN b:2", "(a:1) NOTIN (b:2)"),
        // A word not followed by a colon is replaced by the next word.
        Parses("foo bar:x", "bar:x"),
        Parses("a:1 AND foo b:2", "(a:1) AND (b:2)"),

        // Mixed-case operators, tabs and commas are word characters.
        Fails("a:1 And", "Unexpected value And at 8"),
        Fails("a:1 Or b:2", "Missing operator at 9"),
        Parses("a:x\tAND", "a:x\tAND"),
        Parses("a\tb:1", "a\tb:1"),
        Fails("a:1 AND\tb:2", "Missing operator at 10"),
        Parses("a:x,y", "a:x,y"),

        // The text ends after something other than a term or ")".
        Fails("a:1 AND", "Unexpected value AND at 8"),
        Fails("(a:1) AND", "Unexpected value AND at 10"),
        Fails("a:1 b", "Unexpected value b at 6"),

        // Values that cannot start, and colons without a name.
        Fails("filename:AND", "Invalid value specified for term [ filename ]"),
        Fails("filename:or", "Invalid value specified for term [ filename ]"),
        Parses("filename:\"or\"", "filename:or"),
        Fails("a:1 AND b:", "Invalid value specified for term [ b ]"),
        Fails("a:(b:1)", "Invalid value specified for term [ a ]"),
        Fails("a::", "Invalid value specified for term [ a ]"),
        Fails(":x", "Invalid term found at 1"),
        Fails("(a:1):x", "Invalid term found at 6"),
        Fails("a:1 :b", "Invalid term found at 5"),

        // Tokens that can start neither a term nor an operator.
        Fails("\"abc\":x", "Unexpected value [ \" ]"),
        Fails("a:1 [", "Unexpected value [ [ ]"),
        Fails("a:1 AND }", "Unexpected value [ } ]"),

        // Escapes in bare words keep the backslash.
        Parses("filename:a\\ b", "filename:a\\ b"),
        Parses("file\\:name:x", "file\\:name:x"),
        Parses("a:\\(x\\)", "a:\\(x\\)"),
        Fails("a:b\\", "Unmatched '' escape character at 4"),
        Fails("\\", "Unmatched '' escape character at 1"),

        // Quoted strings drop the backslash only before one of "(){},".
        Parses("filename:\"a b\"", "filename:a b"),
        Parses("filename:\"a\\,b\"", "filename:a,b"),
        Parses("filename:\"a\\\"b\"", "filename:a\\\"b"),
        Parses("a:\"x\\(y\\)\\{\\}\"", "a:x(y){}"),
        Parses("a:\"a\\\\b\"", "a:a\\\\b"),
        Parses("a:\"x:(y) AND z\"", "a:x:(y) AND z"),
        Parses("a:\"\"", "a:"),
        Fails("filename:\"abc", "Unmatched quote at 10"),
        Fails("a:\"x\\", "Unmatched quote at 3"),
        Fails("a:\"x\\\"", "Unmatched quote at 3"),

        // Lists: nothing trimmed, empty items kept except a last one.
        Parses("ext:{doc, txt}", "ext:( doc  txt ) "),
        Parses("ext:{a\\,b}", "ext:( a,b ) "),
        Parses("ext:{a,,b}", "ext:( a  b ) "),
        Parses("ext:{a\\}b,c\\{}", "ext:( a}b c{ ) "),
        Parses("ext:{a\\xb}", "ext:( a\\xb ) "),
        Parses("ext:{a\"b}", "ext:( a\"b ) "),
        Parses("ext:{}", "ext:"),
        Parses("ext:{a,}", "ext:( a ) "),
        Parses("ext:{,a}", "ext:(  a ) "),
        Parses("ext:{,}", "ext:(  ) "),
        Fails("ext:{a,b", "Unmatched Parenthesis at 5"),
        Fails("ext:{a\\", "Unmatched Parenthesis at 5"),
        Fails("ext:{a\\}", "Unmatched Parenthesis at 5"),

        // Ranges: single-word bounds around an upper-case TO.
        Parses("size:[1 TO 2]", "size:1 TO 2"),
        Parses("size:[ 1  TO  9 ]", "size:1 TO 9"),
        Parses("size:[TO TO TO]", "size:TO TO TO"),
        Parses("size:[1 TO 2] AND mtime:[a TO b]", "(size:1 TO 2) AND (mtime:a TO b)"),
        Fails("size:[1 to 2]", "Expected 'TO' in range"),
        Fails("size:[1]", "Expected 'TO' in range"),
        Fails("size:[1 TO 2}", "Invalid Range"),
        Fails("size:[1 TO 2", "Invalid Range"),
        Fails("size:[1 TO 2 3]", "Invalid Range"),
        Fails("size:[\"1\" TO 2]", "Invalid value found in range query"),
        Fails("size:[AND TO 2]", "Invalid value found in range query"),
        Fails("size:[1 TO ]", "Invalid value found in range query"),
        Fails("size:[", "Invalid value found in range query"),

        // Group texts: escaped and quoted parentheses do not count.
        Parses("(name:\"a)b\")", "name:a)b"),
        Parses("(a:\"(\")", "a:("),
        Parses("(a:\\)1)", "a:\\)1"),
        Parses("(ext:{a\\(b})", "ext:( a(b ) "),
        Fails("()", "Unexpected value  at 1"),
        Fails("a:1 AND ()", "Unexpected value  at 1"),

        // Brackets without a partner.
        Fails("(a:1", "Unmatched bracket at 1"),
        Fails("a:1)", "Unmatched bracket at 4"),
        Fails("(a:1 AND (b:2)))", "Unmatched bracket at 16"),
        Fails("(a:b\\)", "Unmatched bracket at 1"),

        // Errors inside a group count positions from the group's first character.
        Fails("x:1 AND (y:)", "Invalid value specified for term [ y ]"),
        Fails("x:1 AND (y:1 AND)", "Unexpected value AND at 8"),
        Fails("x:1 AND (y:1 AND z:\"abc)", "Unmatched bracket at 9"),
        Fails("x:1 AND (y:\"abc\" OR z:{a)", "Unmatched Parenthesis at 14"),
        Fails("x:1 AND (y:1 AND :z)", "Invalid term found at 9"),
        Fails("x:1 AND (y:\"a)", "Unmatched bracket at 9"),  // the ")" is inside the quotes
        Fails("(a:{\"} OR b:\"x)", "Unmatched quote at 12"),
        Fails("(a:1 AND (b:2 c:3))", "Missing operator at 6"),

        // Two operands with no operator between them.
        Fails("a:1 b:2", "Missing operator at 6"),
        Fails("(a:1)(b:2)", "Missing operator at 10"),
        Fails("(a:1) b:2", "Missing operator at 8"),
        Fails("a:1 (b:2)", "Missing operator at 9"),
        Fails("x:1 AND (a:1 b:2)", "Missing operator at 6"),

        // An operator with no left operand at its level.
        Fails("AND a:1", "Missing operand before [ AND ]"),
        Fails("(OR b:2)", "Missing operand before [ OR ]"),
        Fails("a:1 AND (and_notin b:2)", "Missing operand before [ and_notin ]"),
        Fails("foo AND a:1", "Missing operand before [ AND ]"),
        Fails("AND", "Missing operand before [ AND ]"),

        // Nesting: 256 levels parse, the 257th "(" is refused where it stands.
        Parses(std::string(256, '(') + "a:1" + std::string(256, ')'), "a:1"),
        Fails(std::string(257, '(') + "a:1" + std::string(257, ')'), "Query nested too deeply at 1"),
        Fails("x:1 OR (" + std::string(255, '(') + "y:1 AND (z:1)" + std::string(256, ')'),
              "Query nested too deeply at 9"),
    };
    return cases;
}

}  // namespace I2::Test
