#pragma once
// The parser of the file-system query language.
//
//   query    := operand { operator operand }
//   operand  := name ":" value | "(" query ")"
//   operator := AND | OR | AND_NOTIN        (also in lower case)
//   value    := word | "quoted" | "{" item { "," item } "}" | "[" word "TO" word "]"
//
// Operators fold strictly from left to right with no precedence:
// `a:1 OR b:2 AND c:3` is `(a:1 OR b:2) AND c:3`. Every syntax error throws
// QParseException; positions in its messages count bytes from 0 in the text
// of the parser that meets the error, which inside a group is the group's
// inner text.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "CTreeDatabase/QueryExpr.h"

namespace I2 {

// Kinds of token. Values are part of the debug text of a token.
enum class QPToken : int32_t {
    NONE = 0,  // no token read yet
    WORD = 2,
    COLON = 3,
    QUOTE = 4,
    OPEN_BRACKET = 5,
    CLOSE_BRACKET = 6,
    OPEN_BRACE = 7,
    CLOSE_BRACE = 8,
    OPEN_PAREN = 9,
    CLOSE_PAREN = 10,
    AND = 11,        // "AND" or "and"
    OR = 12,         // "OR" or "or"
    AND_NOTIN = 13,  // "AND_NOTIN" or "and_notin"
    END = 15,        // the end of the text; empty text
};

struct QParserToken {
    QPToken type = QPToken::NONE;
    std::string text;  // the characters the token was made from

    // "Token [<kind>]->" + text + "\n".
    std::string str() const;
};

class QParseException : public std::exception {
public:
    explicit QParseException(std::string message) : m_message(std::move(message)) {}
    // The message becomes message + " at " + position.
    QParseException(const std::string& message, uint32_t position);
    ~QParseException() override;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Parses one query text, once. Not shared between threads.
class QueryParser {
public:
    // Groups may nest this many levels deep; a deeper "(" is refused so that
    // the recursion of group parsing stays bounded on any thread stack.
    static constexpr uint32_t MAX_NESTING_DEPTH = 256;

    explicit QueryParser(std::string query);
    // A parser reads through a view of its own text; it must stay in place.
    QueryParser(const QueryParser&) = delete;
    QueryParser& operator=(const QueryParser&) = delete;

    // Builds the tree of the whole text; the caller passes depth 0 (groups are
    // parsed at their parent's depth plus one). Never returns an empty tree.
    std::unique_ptr<QExpression> QParse(uint32_t depth);

    // The next token; a word ends at a delimiter, which is left to be read next.
    QParserToken GetToken();
    // From just past an opening double quote: the contents, with the position
    // left just past the closing quote.
    std::string GetQuotedString();
    // From just past "{": appends the items, leaving the position just past "}".
    void GetListValues(QListValue& list);
    // From just past "(": the group's inner text, leaving the position on the
    // matching ")".
    std::string GetSubExpr();

private:
    // The parser of a group: reads the group's inner text in place, inside
    // the text of the parser that met the group.
    struct GroupTag {};
    QueryParser(GroupTag, std::string_view groupText);

    std::string_view GroupText();
    std::unique_ptr<QValue> GetValue(const std::string& termName);

    QParserToken m_prevToken;  // the last token the main loop consumed
    std::string m_query;       // owned text; empty for the parser of a group
    std::string_view m_text;   // the text read: m_query, or a group's text
    uint32_t m_pos = 0;        // offset of the next byte to read
    uint32_t m_length;
};

}  // namespace I2
